// Two relay clients and their matchmakers over real WebSockets, through a minimal relay on a
// loopback port: the framing, the hello, the roster and forwarding as a relay service sees them.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { WebSocket, WebSocketServer } from "ws";
import { RelayClient, type SocketFactory } from "./relay.ts";
import { Matchmaker, type PeerMatch } from "./matchmaker.ts";
import { realTimers } from "./timers.ts";

/** Lists the players of one office to each other and forwards "fwd" frames, nothing more. */
function startRelay(): Promise<{ server: WebSocketServer; url: string; frames: unknown[] }> {
  const server = new WebSocketServer({ host: "127.0.0.1", port: 0 });
  const frames: unknown[] = [];
  const clients = new Map<WebSocket, { id: string; name: string; office: string }>();
  const publish = () => {
    for (const [ws, me] of clients) {
      const peers = [...clients.values()].filter((c) => c.office === me.office && c.id !== me.id).map(({ id, name }) => ({ id, name, tier: 1 }));
      ws.send(JSON.stringify({ t: "peers", peers, where: "Loopback" }));
    }
  };
  server.on("connection", (ws) => {
    ws.on("message", (raw) => {
      const msg = JSON.parse(String(raw));
      frames.push(msg);
      if (msg.t === "hello") {
        clients.set(ws, { id: msg.id, name: msg.name, office: msg.office });
        publish();
      } else if (msg.t === "fwd") {
        const from = clients.get(ws);
        for (const [other, c] of clients) {
          if (c.id === msg.to && from) other.send(JSON.stringify({ t: "fwd", from: from.id, cid: msg.cid, data: msg.data }));
        }
      }
    });
    ws.on("close", () => {
      clients.delete(ws);
      publish();
    });
  });
  return new Promise((resolve) =>
    server.on("listening", () => {
      const { port } = server.address() as { port: number };
      resolve({ server, url: `ws://127.0.0.1:${port}/ws`, frames });
    }),
  );
}

function until(check: () => boolean, ms = 3000): Promise<void> {
  const start = Date.now();
  return new Promise((resolve, reject) => {
    const poll = () => {
      if (check()) resolve();
      else if (Date.now() - start > ms) reject(new Error("timed out"));
      else setTimeout(poll, 5);
    };
    poll();
  });
}

let relay: Awaited<ReturnType<typeof startRelay>>;
before(async () => {
  relay = await startRelay();
});
after(() => relay.server.close());

test("two players in one office find each other through a relay on a loopback port", async () => {
  const make = (id: string, name: string) => {
    const client = new RelayClient({
      url: relay.url,
      me: { id, name, office: "K7M2QX", nearby: false },
      WebSocket: WebSocket as unknown as SocketFactory,
      timers: realTimers,
    });
    const incoming: PeerMatch[] = [];
    const mm = new Matchmaker({ transports: [client], me: { id, name }, isAvailable: () => true, onIncoming: (m) => incoming.push(m) });
    return { client, mm, incoming };
  };
  const ann = make("ann-1", "Ann");
  const bob = make("bob-2", "Bob");
  try {
    await until(() => ann.client.peers().length === 1 && bob.client.peers().length === 1);
    assert.equal(ann.client.where, "Loopback");
    assert.deepEqual((relay.frames[0] as { t: string }).t, "hello");

    const found = await ann.mm.find("tictactoe", AbortSignal.timeout(3000));
    assert.ok(found);
    await until(() => bob.incoming.length === 1);
    const theirs = bob.incoming[0]!;
    assert.deepEqual([found.id, found.via, found.game], ["bob-2", "relay", "tictactoe"]);
    assert.deepEqual([theirs.id, theirs.peer.name, theirs.game, theirs.seed], ["ann-1", "Ann", "tictactoe", found.seed]);
    assert.equal(found.mySeat + theirs.mySeat, 1);

    const got: unknown[] = [];
    theirs.link.onMessage((m) => got.push(m));
    found.link.send({ t: "move", move: 4 });
    await until(() => got.length === 1);
    assert.deepEqual(got, [{ t: "move", move: 4 }]);

    // Bob leaves: the relay's new roster ends Ann's link to him.
    let closed = false;
    found.link.onClose(() => (closed = true));
    bob.client.close();
    await until(() => closed);
    assert.deepEqual(ann.client.peers(), []);
  } finally {
    ann.client.close();
    bob.client.close();
  }
});
