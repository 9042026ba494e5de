// A hostile neighbour on the test LAN (tests/lan/netns.sh runs this inside the first namespace):
// Alice's app runs there with the desktop's usual limit of 1,024 open files, Bob's in the second
// namespace, and the neighbour's sockets and announcements come from the second namespace too.
// Throughout, the page must answer a LAN command within 1 s, and the process's descriptors,
// threads and memory are read from /proc.
import { spawn, type ChildProcess } from "node:child_process";
import { readdirSync, readFileSync, readlinkSync } from "node:fs";
import { connect } from "node:net";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { freePort, run, sleep, startApp, waitUntil, type App, type Page } from "../app/harness.ts";

const NS_A = process.env.AMBLY_NS_A;
const NS_B = process.env.AMBLY_NS_B;
const BUS_A = process.env.AMBLY_NS_A_BUS;
const BUS_B = process.env.AMBLY_NS_B_BUS;
const ADDR_A = process.env.AMBLY_NS_A_ADDR;
const ADDR_B = process.env.AMBLY_NS_B_ADDR;
const RESTART = process.env.AMBLY_NS_AVAHI_RESTART;
const ANNOUNCER = process.env.LAN_ANNOUNCER ?? join(import.meta.dirname, "../../build/tests/lan_announcer");
const skip = !NS_A || !NS_B || !RESTART ? "run through tests/lan/netns.sh" : false;
// An address on the test LAN that nobody has: connections to it stay unanswered.
const NOWHERE = ADDR_A ? ADDR_A.replace(/\.\d+$/, ".99") : "";

interface Player {
  app: App;
  page: Page;
  id: string;
  hookPort: number;
}

async function startPlayer(ns: string, user: string, prefix: string[]): Promise<Player> {
  const inA = ns === NS_A;
  const hookPort = await freePort();
  const app = await startApp({
    startUp: true,
    prefix,
    devtoolsHost: inA ? "127.0.0.1" : ADDR_B,
    env: { USER: user, AMBLY_DEV: "", AMBLY_PORT: String(hookPort), DBUS_SYSTEM_BUS_ADDRESS: inA ? BUS_A : BUS_B },
  });
  const page = await app.page(30_000);
  await page.recordEvents("lan-peers", "lan-inbound", "lan-closed");
  const started = await page.invoke("lan_start");
  assert.ok(started.ok, `lan_start failed in ${ns}: ${started.error}`);
  const [id] = started.value as [string, string];
  return { app, page, id, hookPort };
}

async function lastRoster(p: Player): Promise<Array<{ id: string; name: string }>> {
  const events = await p.page.events();
  const rosters = events.filter((e) => e.event === "lan-peers");
  return (rosters.at(-1)?.payload as Array<{ id: string; name: string }>) ?? [];
}

async function inbound(p: Player): Promise<Array<{ conn: string; peer: string }>> {
  return (await p.page.events()).filter((e) => e.event === "lan-inbound").map((e) => e.payload as { conn: string; peer: string });
}

/** The process's open descriptors, threads and resident memory, from /proc. */
function usage(pid: number) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  const field = (name: string) => Number(new RegExp(`^${name}:\\s+(\\d+)`, "m").exec(status)?.[1] ?? NaN);
  return { fds: readdirSync(`/proc/${pid}/fd`).length, threads: field("Threads"), rssMiB: Math.round(field("VmRSS") / 1024) };
}

/** The port of the process's LAN listener: its listening socket on every IPv4 interface. */
function lanPort(pid: number): number {
  const inodes = new Set<string>();
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (m) inodes.add(m[1]!);
    } catch { /* closed meanwhile */ }
  }
  for (const line of readFileSync(`/proc/${pid}/net/tcp`, "utf8").split("\n").slice(1)) {
    const f = line.trim().split(/\s+/);
    if (f.length > 9 && f[3] === "0A" && f[1]!.startsWith("00000000:") && inodes.has(f[9]!)) return parseInt(f[1]!.split(":")[1]!, 16);
  }
  throw new Error("no LAN listener");
}

/** Connections of this namespace still trying to reach `address` (SYN-SENT), from /proc. */
function connectingTo(address: string): number {
  const hex = address.split(".").map(Number).reverse().map((b) => b.toString(16).padStart(2, "0")).join("").toUpperCase();
  return readFileSync("/proc/self/net/tcp", "utf8").split("\n").slice(1)
    .filter((l) => { const f = l.trim().split(/\s+/); return f[3] === "02" && f[2]?.startsWith(`${hex}:`); }).length;
}

/** While a trial runs: a LAN command through the page every 200 ms, and /proc read with it. */
class Watch {
  worstMs = 0;
  most = { fds: 0, threads: 0, rssMiB: 0 };
  private running = true;
  private loop: Promise<void>;
  constructor(private p: Player) {
    this.loop = (async () => {
      while (this.running) {
        const t0 = Date.now();
        const r = await Promise.race([p.page.invoke("lan_send", { conn: "probe", line: "x" }), sleep(20_000).then(() => null)]);
        this.worstMs = Math.max(this.worstMs, Date.now() - t0);
        if (!r?.ok) throw new Error("the page did not answer");
        const u = usage(p.app.pid);
        for (const k of ["fds", "threads", "rssMiB"] as const) this.most[k] = Math.max(this.most[k], u[k]);
        await sleep(200);
      }
    })();
  }
  async stop() {
    this.running = false;
    await this.loop;
    return this;
  }
}

function peerTool(...args: string[]) {
  return run("ip", ["netns", "exec", NS_B!, "node", "--import", "tsx", "tests/lan/peer-tool.ts", ...args], undefined, 120_000);
}

function announce(prefix: string, count: number, port: number, address?: string): ChildProcess {
  const args = ["netns", "exec", NS_B!, "env", `DBUS_SYSTEM_BUS_ADDRESS=${BUS_B}`, ANNOUNCER, prefix, String(count), String(port)];
  if (address) args.push(address);
  const child = spawn("ip", args, { stdio: ["ignore", "pipe", "pipe"] });
  child.stderr!.on("data", (d) => process.stderr.write(`[announcer] ${d}`));
  return child;
}

async function stopChild(child: ChildProcess) {
  if (child.exitCode !== null) return;
  const gone = new Promise((r) => child.once("exit", r));
  process.kill(child.pid!, "SIGTERM");
  if (await Promise.race([gone.then(() => true), sleep(5000).then(() => false)])) return;
  process.kill(child.pid!, "SIGKILL");
  await gone;
}

let alice: Player | undefined;
let bob: Player | undefined;
let port = 0;
let base = { fds: 0, threads: 0, rssMiB: 0 };
let neighbour: ChildProcess | undefined;

before(async () => {
  if (skip) return;
  // The desktop's usual open-file limit; `exec` keeps the pid the harness knows.
  alice = await startPlayer(NS_A!, "alice", ["sh", "-c", 'ulimit -n 1024 && exec "$0" "$@"']);
  assert.match(readFileSync(`/proc/${alice.app.pid}/limits`, "utf8"), /Max open files\s+1024\s/);
  bob = await startPlayer(NS_B!, "bob", ["ip", "netns", "exec", NS_B!]);
  port = lanPort(alice.app.pid);
  // The neighbour is listed as a player of its own, at its own address: it may call.
  neighbour = announce("evil", 1, 9);
  await waitUntil(async () => {
    const r = await lastRoster(alice!);
    return r.some((e) => e.id === "evil") && r.some((e) => e.id === bob!.id);
  }, "the neighbour and Bob in Alice's roster", 30_000);
  await sleep(1000);
  base = usage(alice.app.pid);
  console.log(`Alice at rest: ${JSON.stringify(base)}`);
});

after(async () => {
  if (neighbour) await stopChild(neighbour);
  await alice?.app.dispose();
  await bob?.app.dispose();
});

test("1,500 callers that say hello and stay: links capped, one I/O thread, the page answers", { skip }, async () => {
  const watch = new Watch(alice!);
  const r = await peerTool("callers", ADDR_A!, String(port), "evil", "1500", "8");
  await watch.stop();
  const result = JSON.parse(r.stdout);
  console.log(`callers: ${r.stdout.trim()}; worst answer ${watch.worstMs} ms; most ${JSON.stringify(watch.most)}`);
  assert.ok(result.connected >= 1000, "the neighbour got its connections through");
  assert.ok(result.stillOpen <= 32, `at most 32 links stay open (${result.stillOpen})`);
  assert.ok((await inbound(alice!)).length <= 32);
  assert.ok(watch.most.fds - base.fds <= 60, `descriptors ${base.fds} -> ${watch.most.fds}`);
  assert.ok(watch.most.threads - base.threads <= 4, `threads ${base.threads} -> ${watch.most.threads}`);
  assert.ok(watch.worstMs < 1000, `the page answered within ${watch.worstMs} ms`);
  await waitUntil(() => usage(alice!.app.pid).fds <= base.fds + 8, "descriptors back after the callers left", 15_000);
});

test("a line flood is slowed, then cut; memory stays bounded", { skip }, async () => {
  const watch = new Watch(alice!);
  const r = await peerTool("flood", ADDR_A!, String(port), "evil", "12");
  await watch.stop();
  const result = JSON.parse(r.stdout);
  console.log(`flood: ${r.stdout.trim()}; worst answer ${watch.worstMs} ms; most ${JSON.stringify(watch.most)} (at rest ${base.rssMiB} MiB)`);
  assert.ok(result.connected);
  assert.ok(result.cutAfterMs !== null && result.cutAfterMs < 8000, `cut after ${result.cutAfterMs} ms`);
  assert.ok(watch.most.rssMiB - base.rssMiB < 64, `memory ${base.rssMiB} -> ${watch.most.rssMiB} MiB`);
  assert.ok(watch.worstMs < 1000, `the page answered within ${watch.worstMs} ms`);
});

test("a hello with a listed player's id from another address is closed without an event", { skip }, async () => {
  const before = (await inbound(alice!)).length;
  // From Alice's own machine, i.e. not from Bob's address.
  const closed = await new Promise<boolean>((resolve) => {
    const s = connect({ host: ADDR_A, port }, () => s.write(JSON.stringify({ hello: bob!.id }) + "\n" + `{"t":"cancel"}\n`));
    const timer = setTimeout(() => { s.destroy(); resolve(false); }, 5000);
    s.on("error", () => {});
    s.once("close", () => { clearTimeout(timer); resolve(true); });
  });
  assert.ok(closed, "the spoofed caller is closed");
  // And an id nobody listed, from the neighbour's machine.
  const r = JSON.parse((await peerTool("callers", ADDR_A!, String(port), "mallory", "1", "2")).stdout);
  assert.equal(r.closedByPeer, 1);
  await sleep(300);
  assert.equal((await inbound(alice!)).length, before, "no lan-inbound for either");
});

test("1,200 announced players at an address that leads nowhere: a bounded roster, a few attempts at a time", { skip }, async () => {
  const watch = new Watch(alice!);
  const crowd = announce("crowd", 1200, 9, NOWHERE);
  try {
    await waitUntil(async () => (await lastRoster(alice!)).length >= 64, "the roster filled", 60_000);
    await sleep(3000);
    const listed = (await lastRoster(alice!)).length;
    assert.ok(listed <= 64, `roster of ${listed}`);
    // A search challenges every listed player.
    await run("ip", ["netns", "exec", NS_A!, "curl", "-s", "-m", "5", `http://127.0.0.1:${alice!.hookPort}/dev/start/tictactoe`]);
    let most = 0;
    for (let i = 0; i < 80; i++) {
      most = Math.max(most, connectingTo(NOWHERE));
      await sleep(50);
    }
    await watch.stop();
    console.log(`announcements: roster ${listed}, at most ${most} attempts at once; worst answer ${watch.worstMs} ms; most ${JSON.stringify(watch.most)}`);
    assert.ok(most >= 1, "the search did try them");
    assert.ok(most <= 4, `${most} connection attempts at once`);
    assert.ok(watch.worstMs < 1000, `the page answered within ${watch.worstMs} ms`);
  } finally {
    await watch.stop();
    await stopChild(crowd);
  }
  // The crowd leaves: its goodbyes empty the rosters of it again, Bob's too (the next trial watches
  // Alice come and go in his).
  for (const p of [alice!, bob!])
    await waitUntil(async () => !(await lastRoster(p)).some((e) => e.id.startsWith("crowd")), "the crowd gone from the rosters", 30_000);
});

test("Avahi restarts: Alice registers and browses again without a restart of her own", { skip }, async () => {
  const a = alice!;
  const b = bob!;
  const r = await run(RESTART!, [NS_A!], undefined, 30_000);
  assert.equal(r.code, 0, r.stderr);
  const t0 = Date.now();
  // Alice has registered again when her machine's new daemon, which started knowing nothing, lists
  // her service. Bob's roster need not show her gone meanwhile: a goodbye followed within a second
  // by her new announcement never leaves his daemon's cache (RFC 6762, 10.1).
  await waitUntil(async () => {
    const browse = await run("ip", ["netns", "exec", NS_A!, "env", `DBUS_SYSTEM_BUS_ADDRESS=${BUS_A}`,
      "avahi-browse", "--terminate", "--parsable", "--no-db-lookup", "_ambly-games._tcp"], undefined, 10_000);
    return browse.stdout.split("\n").some((l) => l.startsWith("+;") && l.split(";")[3]?.includes(a.id));
  }, "Alice's service on her new daemon", 30_000);
  await waitUntil(async () => (await lastRoster(b)).some((e) => e.id === a.id), "Alice in Bob's roster", 30_000);
  // Alice browses again: Bob is listed, and so is a player who turns up only now.
  const newcomer = announce("newcomer", 1, 9);
  try {
    await waitUntil(async () => {
      const list = await lastRoster(a);
      return list.some((e) => e.id === b.id) && list.some((e) => e.id === "newcomer");
    }, "Bob and a newcomer in Alice's roster", 30_000);
  } finally {
    await stopChild(newcomer);
  }
  console.log(`after the daemon's restart both sides recovered within ${Date.now() - t0} ms`);
});
