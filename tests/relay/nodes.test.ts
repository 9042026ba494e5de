// Several relay processes sharing presence through a real redis-server (loopback, no persistence,
// a throw-away folder, ended by pid): players on different nodes are listed to each other, play
// through both nodes with their order kept, leave; "fwd" stays between listed players; one socket
// per id holds across nodes; a killed node's players vanish from the others; and when Redis goes
// away (or freezes) and comes back the nodes carry on alone and then find each other again.
import assert from "node:assert/strict";
import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import net from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { connect, player, sleep, startRelay, waitUntil, type Client, type Relay } from "./relay-harness.ts";

const haveRedis = spawnSync("redis-server", ["--version"], { encoding: "utf8" }).status === 0;
const SKIP = !haveRedis && "redis-server is not installed (scripts/bootstrap.sh --test installs it)";

async function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const port = (s.address() as net.AddressInfo).port;
      s.close(() => resolve(port));
    });
  });
}

/** PING over a plain socket: true once the server answers PONG. */
function pings(port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const s = net.connect(port, "127.0.0.1");
    const done = (ok: boolean) => {
      s.destroy();
      resolve(ok);
    };
    s.setTimeout(1000, () => done(false));
    s.once("error", () => done(false));
    s.once("connect", () => s.write("PING\r\n"));
    s.once("data", (d) => done(d.toString().startsWith("+PONG")));
  });
}

class RedisServer {
  child?: ChildProcess;
  output = "";
  constructor(
    readonly port: number,
    readonly dir: string,
  ) {}
  get url() {
    return `redis://127.0.0.1:${this.port}`;
  }
  async start() {
    this.child = spawn(
      "redis-server",
      ["--port", String(this.port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no", "--dir", this.dir],
      { stdio: ["ignore", "pipe", "pipe"] },
    );
    const keep = (d: Buffer) => (this.output = (this.output + d.toString()).slice(-4000));
    this.child.stdout!.on("data", keep);
    this.child.stderr!.on("data", keep);
    await waitUntil(() => pings(this.port), `redis-server on port ${this.port}: ${this.output}`, 10_000, 50);
  }
  /** Ends it by pid (SIGKILL: no goodbye, as a crash). */
  async kill() {
    const child = this.child;
    if (!child || child.exitCode !== null || child.signalCode !== null) return;
    const gone = new Promise((r) => child.once("exit", r));
    child.kill("SIGKILL");
    await gone;
  }
}

const peersOf = (c: Client) => c.peerIds().join();

/** How the relay closed `c`, or a failure after `ms`. */
async function closedWithin(c: Client, ms = 5000) {
  let timer: NodeJS.Timeout | undefined;
  const late = new Promise<never>((_, reject) => (timer = setTimeout(() => reject(new Error(`socket still open after ${ms} ms`)), ms)));
  try {
    return await Promise.race([c.closed, late]);
  } finally {
    clearTimeout(timer);
  }
}

describe("several relay nodes on Redis", { skip: SKIP, timeout: 120_000 }, () => {
  let redis: RedisServer;
  let dir: string;
  let one: Relay;
  let two: Relay;
  const extra: Relay[] = [];

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), "ambly-redis-"));
    redis = new RedisServer(await freePort(), dir);
    await redis.start();
    one = await startRelay({ config: [`redis = ${redis.url}`] });
    two = await startRelay({ config: [`redis = ${redis.url}`] });
    for (const r of [one, two]) await waitUntil(async () => (await r.metric("ambly_relay_nodes")) === 2, "two nodes see each other");
  });
  after(async () => {
    for (const r of [one, two, ...extra]) {
      if (!r) continue;
      await r.stop();
      r.cleanup();
    }
    await redis?.kill();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  test("players on two nodes see each other, play through both in order, and see each other leave", async () => {
    assert.equal(await one.metric("ambly_relay_redis_connected"), 1);
    const a = await player(one, "ga", "GAME01");
    const b = await player(two, "gb", "GAME01");
    await a.until((c) => peersOf(c) === "gb", "a (node 1) sees b (node 2)");
    await b.until((c) => peersOf(c) === "ga", "b (node 2) sees a (node 1)");
    assert.equal(await two.metric("ambly_relay_clients"), 2, "each node counts the players of both");

    // A game: moves both ways, many in flight at once; each side's moves must arrive in order.
    const moves = 200;
    for (let i = 0; i < moves; i++) {
      a.fwd("gb", { move: i, by: "a" }, "game-1");
      b.fwd("ga", { move: i, by: "b" }, "game-1");
    }
    await b.until((c) => c.fwds().length === moves, `${moves} moves at b`);
    await a.until((c) => c.fwds().length === moves, `${moves} moves at a`);
    assert.deepEqual(b.fwds().map((m) => m.data.move), [...Array(moves).keys()]);
    assert.deepEqual(a.fwds().map((m) => m.data.move), [...Array(moves).keys()]);
    assert.ok(b.fwds().every((m) => m.from === "ga" && m.cid === "game-1" && m.data.by === "a"));
    assert.ok(a.fwds().every((m) => m.from === "gb" && m.data.by === "b"));

    b.close();
    await a.until((c) => c.peerIds().length === 0, "a sees b leave");
    a.close();
  });

  test("fwd to a player of another node who is not listed is dropped", async () => {
    const a = await player(one, "ua", "UNLST1");
    const stranger = await player(two, "us", "UNLST2");
    const friend = await player(two, "uf", "UNLST1");
    await a.until((c) => peersOf(c) === "uf", "a sees only its office");
    const before = await one.metric('ambly_relay_drops_total{reason="not_listed"}');
    a.fwd("us", { secret: 1 });
    a.fwd("uf", { hello: 1 });
    await friend.until((c) => c.fwds().length === 1, "the listed player gets its fwd");
    await sleep(200);
    assert.equal(stranger.fwds().length, 0, "nothing reaches the unlisted player");
    assert.equal(await one.metric('ambly_relay_drops_total{reason="not_listed"}'), before + 1);
    for (const c of [a, stranger, friend]) c.close();
  });

  test("one socket per id across nodes: another address is refused, the same address replaces", async () => {
    const first = await player(one, "dup1", "DUPE01", false, "127.0.0.1");
    const watcher = await player(two, "dupw", "DUPE01", false, "127.0.0.1");
    await watcher.until((c) => peersOf(c) === "dup1", "the watcher sees the first socket");

    const other = await connect(two, "127.0.0.2");
    other.hello("dup1", "DUPE01");
    const refused = await closedWithin(other);
    assert.deepEqual(refused, { code: 1008, reason: "this id is already connected from another address" });

    const again = await connect(two, "127.0.0.1");
    again.hello("dup1", "DUPE01");
    const old = await closedWithin(first);
    assert.deepEqual(old, { code: 1008, reason: "replaced by a newer connection of the same player" });
    await again.until((c) => peersOf(c) === "dupw", "the new socket is listed on node 2");
    await sleep(300);
    assert.equal(peersOf(watcher), "dup1", "the player stays listed through the handover");
    watcher.fwd("dup1", { to: "new socket" });
    await again.until((c) => c.fwds().length === 1, "fwd reaches the new socket");
    for (const c of [again, watcher]) c.close();
  });

  test("a killed node's players vanish from the other node within seconds", async () => {
    const three = await startRelay({ config: [`redis = ${redis.url}`] });
    extra.push(three);
    const k = await player(three, "doomed", "KILL01");
    const a = await player(one, "survivor", "KILL01");
    await a.until((c) => peersOf(c) === "doomed", "the survivor sees the doomed node's player");
    void k;
    const owned = () =>
      spawnSync("redis-cli", ["-p", String(redis.port), "HEXISTS", "ambly:owner", "doomed"], { encoding: "utf8" }).stdout.trim();
    assert.equal(owned(), "1", "a live node's id is in the owner hash");
    const t0 = Date.now();
    three.child.kill("SIGKILL");
    await a.until((c) => c.peerIds().length === 0, "the killed node's player is gone", 8000);
    const took = Date.now() - t0;
    console.log(`# a SIGKILLed node's players left the other node's rosters after ${took} ms`);
    assert.ok(took <= 5000, `took ${took} ms`);
    await waitUntil(async () => (await one.metric("ambly_relay_nodes")) === 2, "node 1 counts two nodes again");
    // Its ids are released in Redis too (its key expires, then a live node's periodic clean-up),
    // or the owner hash would keep every id and address a crashed node ever held.
    await waitUntil(async () => owned() === "0", "the killed node's id is released in Redis", 20_000, 250);
    a.close();
  });

  test("without Redis each node serves its own players; when it returns they find each other again", async () => {
    const a = await player(one, "ra", "REDIS1");
    const a2 = await player(one, "ra2", "REDIS1");
    const b = await player(two, "rb", "REDIS1");
    await a.until((c) => peersOf(c) === "ra2,rb", "all three listed");

    await redis.kill();
    await a.until((c) => peersOf(c) === "ra2", "node 1 keeps only its own players", 8000);
    await b.until((c) => c.peerIds().length === 0, "node 2 keeps only its own players", 8000);
    assert.equal(await one.metric("ambly_relay_redis_connected"), 0);
    a.fwd("ra2", { local: true });
    await a2.until((c) => c.fwds().length === 1, "play on one node goes on without Redis");
    const late = await player(two, "rlate", "REDIS1");  // a player arriving while Redis is away
    await b.until((c) => peersOf(c) === "rlate", "node 2 lists its new player locally");

    await redis.start();  // empty, as after a crash without persistence
    await a.until((c) => peersOf(c) === "ra2,rb,rlate", "node 1 sees node 2's players again", 15_000);
    await b.until((c) => peersOf(c) === "ra,ra2,rlate", "node 2 sees node 1's players again", 15_000);
    assert.equal(await two.metric("ambly_relay_redis_connected"), 1);
    b.fwd("ra", { n: 1 });
    await a.until((c) => c.fwds().length === 1 && c.fwds()[0].from === "rb", "fwd crosses nodes again");
    const logs = one.output.join("");
    assert.equal(logs.match(/lost Redis/g)?.length, 1, `the loss is logged once: ${logs}`);
    for (const c of [a, a2, b, late]) c.close();
  });

  test("a Redis that stops answering without closing its connections is noticed and rejoined", async () => {
    const a = await player(one, "fa", "FROZE1");
    const b = await player(two, "fb", "FROZE1");
    await a.until((c) => peersOf(c) === "fb", "a sees b");
    redis.child!.kill("SIGSTOP");  // a partition: sockets stay open, nothing answers
    try {
      // Node 2's heartbeats stop arriving (3 s), then node 1's own stop coming back (5 s).
      await a.until((c) => c.peerIds().length === 0, "node 1 drops node 2's player", 10_000);
      await waitUntil(async () => (await one.metric("ambly_relay_redis_connected")) === 0, "node 1 gives up on the silent Redis", 12_000);
      a.fwd("fb", { during: "freeze" });  // b is not listed to a any more: dropped at node 1
    } finally {
      redis.child!.kill("SIGCONT");
    }
    await a.until((c) => peersOf(c) === "fb", "a sees b again", 15_000);
    await b.until((c) => peersOf(c) === "fa", "b sees a again", 15_000);
    a.fwd("fb", { after: "thaw" });
    await b.until((c) => c.fwds().length === 1, "fwd crosses nodes again");
    assert.deepEqual(b.fwds()[0].data, { after: "thaw" });
    for (const c of [a, b]) c.close();
  });

  test("the password in the URL is never printed", async () => {
    // A server that wants no password refuses AUTH: the relay keeps retrying and says why, masked.
    const relay = await startRelay({ config: [`redis = redis://:hunter2@127.0.0.1:${redis.port}`] });
    extra.push(relay);
    await waitUntil(() => /AUTH/.test(relay.output.join("")), "the refusal is logged");
    const logs = relay.output.join("");
    assert.match(logs, /redis:\/\/:\*\*\*@127\.0\.0\.1/);
    assert.doesNotMatch(logs, /hunter2/);
    assert.equal(await relay.metric("ambly_relay_redis_connected"), 0);
  });
});
