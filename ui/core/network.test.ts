import { beforeEach, test } from "node:test";
import assert from "node:assert/strict";
import { wireNetwork } from "./network.ts";
import { hostLan } from "../app/host-lan.ts";
import type { PeerMatch } from "./matchmaker.ts";
import type { KeyValueStore } from "./offices.ts";
import { RELAY_WS_URL } from "../config.ts";
import { FakeHost } from "../testing/fake-host.ts";
import { FakeSocket } from "../testing/fake-websocket.ts";
import { FakeTimers, settle } from "../testing/fake-timers.ts";

function store(entries: Record<string, string>): KeyValueStore {
  const data = new Map(Object.entries(entries));
  return { getItem: (k) => data.get(k) ?? null, setItem: (k, v) => void data.set(k, v) };
}

beforeEach(() => FakeSocket.reset());

test("one identity from lan_start serves both transports; LAN first, relay second; the card hears incoming matches", async () => {
  const host = new FakeHost();
  const lanCalls: unknown[] = [];
  host.handlers.set("lan_start", () => {
    // The host's browse thread may publish a roster before the command's answer arrives.
    host.emit("lan-peers", [{ id: "bob", name: "Bob" }]);
    return ["18c2f1a2b3c4d5e6f4d2", "Jane"];
  });
  for (const c of ["lan_connect", "lan_send", "lan_close"]) host.handlers.set(c, (args) => void lanCalls.push([c, args]));
  const incoming: PeerMatch[] = [];
  const timers = new FakeTimers();
  const net = await wireNetwork(
    hostLan(host),
    { isAvailable: () => true, onIncoming: (m) => incoming.push(m) },
    { WebSocket: FakeSocket, timers, store: store({ "ambly.office": "K7M2QX", "ambly.nearby": "on", "ambly.secret": "5e".repeat(32) }) },
  );
  assert.deepEqual(net.me, { id: "18c2f1a2b3c4d5e6f4d2", name: "Jane" });
  assert.deepEqual(net.lan.peers(), [{ id: "bob", name: "Bob" }]);
  const ws = FakeSocket.last;
  assert.equal(ws.url, RELAY_WS_URL);
  ws.accept();
  assert.deepEqual(ws.sent, [
    { t: "hello", id: "18c2f1a2b3c4d5e6f4d2", name: "Jane", office: "K7M2QX", nearby: true, secret: "5e".repeat(32) },
  ]);

  // Bob is on both transports: the search reaches him over the LAN only.
  ws.receive({ t: "peers", peers: [{ id: "bob", name: "Bob" }] });
  ws.sent = [];
  const stop = new AbortController();
  void net.matchmaker.find("rps", stop.signal);
  await settle();
  assert.deepEqual(
    lanCalls.map((c) => (c as [string])[0]),
    ["lan_connect", "lan_send"],
  );
  assert.deepEqual(ws.sent, []);
  stop.abort();

  ws.receive({ t: "fwd", from: "bob", cid: "k1", data: { t: "challenge", game: "chess", seed: 5, yourSeat: 0, name: "B" } });
  ws.receive({ t: "fwd", from: "bob", cid: "k1", data: { t: "start" } });
  assert.equal(incoming.length, 1);
  assert.deepEqual(
    { via: incoming[0]!.via, game: incoming[0]!.game, mySeat: incoming[0]!.mySeat, name: incoming[0]!.peer.name },
    { via: "relay", game: "chess", mySeat: 0, name: "Bob" },
  );
});

test("a failing lan_start gives a random UUID and the name Player; no storage gives a fresh office", async () => {
  for (const answer of [() => Promise.reject("mDNS unavailable"), () => ["", "x"], () => null]) {
    FakeSocket.reset();
    const host = new FakeHost();
    host.handlers.set("lan_start", answer as never);
    const net = await wireNetwork(
      hostLan(host),
      { isAvailable: () => false, onIncoming: () => {} },
      { WebSocket: FakeSocket, timers: new FakeTimers(), store: null },
    );
    assert.match(net.me.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.equal(net.me.name, "Player");
    FakeSocket.last.accept();
    const hello = FakeSocket.last.sent[0] as Record<string, unknown>;
    assert.equal(hello.id, net.me.id);
    assert.equal(hello.nearby, false);
    assert.match(String(hello.office), /^[A-Z2-9]{6}$/);
  }
});

test("a failing lan_start takes the account's name and id from player_identity, for the relay too", async () => {
  FakeSocket.reset();
  const host = new FakeHost();
  host.handlers.set("lan_start", (() => Promise.reject("Daemon not running")) as never);
  host.handlers.set("player_identity", () => ["18c2f1a2b3c4d5e6f4d2", "Jane"]);
  const net = await wireNetwork(
    hostLan(host),
    { isAvailable: () => false, onIncoming: () => {} },
    { WebSocket: FakeSocket, timers: new FakeTimers(), store: null },
  );
  assert.deepEqual(net.me, { id: "18c2f1a2b3c4d5e6f4d2", name: "Jane" });
  FakeSocket.last.accept();
  const hello = FakeSocket.last.sent[0] as Record<string, unknown>;
  assert.deepEqual([hello.id, hello.name], ["18c2f1a2b3c4d5e6f4d2", "Jane"]);
});

test("with no relay chosen, no relay client is made and no socket opened: players come from the LAN alone", async () => {
  const host = new FakeHost();
  host.handlers.set("lan_start", () => {
    host.emit("lan-peers", [{ id: "bob", name: "Bob" }]);
    return ["18c2f1a2b3c4d5e6f4d2", "Jane"];
  });
  const lanCalls: string[] = [];
  for (const c of ["lan_connect", "lan_send", "lan_close"]) host.handlers.set(c, () => void lanCalls.push(c));
  const timers = new FakeTimers();
  const net = await wireNetwork(
    hostLan(host),
    { isAvailable: () => true, onIncoming: () => {} },
    { WebSocket: FakeSocket, timers, store: store({ "ambly.office": "K7M2QX", "ambly.nearby": "on" }), url: "" },
  );
  assert.equal(net.relay, null);
  const stop = new AbortController();
  void net.matchmaker.find("rps", stop.signal);
  await settle();
  await timers.advance(60_000);
  assert.deepEqual(lanCalls.slice(0, 2), ["lan_connect", "lan_send"], "the search still reaches the LAN");
  assert.equal(FakeSocket.made.length, 0, "no socket was ever opened");
  stop.abort();
});
