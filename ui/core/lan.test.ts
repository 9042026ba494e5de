import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { LanTransport } from "./lan.ts";
import { hostLan } from "../app/host-lan.ts";
import { settle } from "../testing/fake-timers.ts";
import { FakeHost } from "../testing/fake-host.ts";

/** A host whose LAN commands are recorded with their arguments (or fail, when listed). */
function setup() {
  const host = new FakeHost();
  const calls: [string, unknown][] = [];
  const failing = new Set<string>();
  for (const c of ["lan_connect", "lan_send", "lan_close"]) {
    host.handlers.set(c, (args) => {
      calls.push([c, args]);
      if (failing.has(c)) throw "not started";
    });
  }
  const lan = new LanTransport(hostLan(host));
  return { host, lan, calls, failing };
}

describe("LAN transport", () => {
  test("outbound links are j0, j1, … and carry one JSON line per message until closed", () => {
    const { calls, lan } = setup();
    const a = lan.connect("bob");
    const b = lan.connect("carol");
    a.send({ t: "challenge", game: "rps", seed: 7, yourSeat: 1, name: "Ada\nLovelace" });
    a.close();
    a.close();
    a.send({ t: "start" });
    b.send({ t: "cancel" });
    assert.deepEqual(calls, [
      ["lan_connect", { conn: "j0", peerId: "bob" }],
      ["lan_connect", { conn: "j1", peerId: "carol" }],
      ["lan_send", { conn: "j0", line: '{"t":"challenge","game":"rps","seed":7,"yourSeat":1,"name":"Ada\\nLovelace"}' }],
      ["lan_close", { conn: "j0" }],
      ["lan_send", { conn: "j1", line: '{"t":"cancel"}' }],
    ]);
    assert.ok(!calls.some(([, args]) => String((args as { line?: string }).line ?? "").includes("\n")));
  });

  test("failing commands are absorbed", async () => {
    const { failing, lan } = setup();
    failing.add("lan_connect").add("lan_send");
    const link = lan.connect("bob");
    link.send({ t: "start" });
    await settle();
    assert.equal(link.closed, false);
  });

  test("roster from lan-peers, in list order, tiers dropped, malformed entries skipped", () => {
    const { host, lan } = setup();
    let changes = 0;
    lan.onPeersChanged(() => changes++);
    host.emit("lan-peers", [{ id: "b", name: "Bob", tier: 5 }, { id: "a", name: "Ann" }, { name: "NoId" }, 3]);
    assert.deepEqual(lan.peers(), [
      { id: "b", name: "Bob" },
      { id: "a", name: "Ann" },
    ]);
    host.emit("lan-peers", "garbage");
    host.emit("lan-peers", []);
    assert.deepEqual(lan.peers(), []);
    assert.equal(changes, 2);
  });

  test("inbound links are named from the roster, get their lines parsed, and close once", () => {
    const { host, lan } = setup();
    host.emit("lan-peers", [{ id: "bob", name: "Bob" }]);
    const seen: string[] = [];
    lan.onInbound((peer, link) => {
      seen.push(`in ${peer.id} ${peer.name} ${link.conn}`);
      link.onMessage((m) => seen.push(`${link.conn} ${JSON.stringify(m)}`));
      link.onClose(() => seen.push(`${link.conn} closed`));
    });
    host.emit("lan-inbound", { conn: "in0", peer: "bob" });
    host.emit("lan-inbound", { conn: "in1", peer: "stranger" });
    host.emit("lan-line", { conn: "in0", line: '{"t":"challenge","game":"chess"}' });
    host.emit("lan-line", { conn: "in0", line: "not json" });
    host.emit("lan-line", { conn: "in0", line: "[1]" });
    host.emit("lan-line", { conn: "in1", line: '{"t":"start"}' });
    host.emit("lan-line", { conn: "in9", line: '{"t":"start"}' });
    host.emit("lan-closed", { conn: "in0" });
    host.emit("lan-closed", { conn: "in0" });
    host.emit("lan-line", { conn: "in0", line: '{"t":"late"}' });
    assert.deepEqual(seen, [
      "in bob Bob in0",
      "in stranger Player in1",
      'in0 {"t":"challenge","offer":null,"ask":false}',
      'in1 {"t":"start"}',
      "in0 closed",
    ]);
    assert.deepEqual([...lan.links.keys()], ["in1"]);
  });

  test("closing the transport closes every link through the host", () => {
    const { host, lan, calls } = setup();
    const closed: string[] = [];
    lan.connect("bob").onClose(() => closed.push("j0"));
    host.emit("lan-inbound", { conn: "in0", peer: "bob" });
    lan.close();
    assert.deepEqual(closed, ["j0"]);
    assert.deepEqual(
      calls.filter(([c]) => c === "lan_close"),
      [
        ["lan_close", { conn: "j0" }],
        ["lan_close", { conn: "in0" }],
      ],
    );
    assert.equal(lan.links.size, 0);
  });
});
