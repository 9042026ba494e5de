// Load generator for a relay: many WebSocket clients in offices on loopback, each "hello"-ing into its
// office and, in the rate mode, forwarding to an office peer at a set rate with the send time inside
// the message, so the latency is measured end to end (one process sends and receives, one clock).
// Everything is bounded in count and time. Reports JSON lines on standard output:
//   {"event":"ready",...}    idle/max: the connections are open (idle then waits for stdin to end)
//   {"event":"steady"}       rate: the measured window starts (the driver samples the relay's CPU)
//   {"event":"measured"}     rate: the measured window ends
//   {"event":"done",...}     the figures
// Usage:
//   node --import tsx bench/relay/load.ts --url ws://127.0.0.1:PORT/ws[,ws://…] --mode idle|rate|max
//     [--clients N] [--office K] [--rate MSGS_PER_S] [--warmup S] [--seconds S] [--tag X]
//     [--sources M] [--deadline S] [--sync]
// --sync (rate mode): once every client is listed, report {"event":"listed"} and start sending only
// when a line "go" arrives on standard input, so that several generator processes share one window.
// The rate mode reports its latencies also as a histogram ("hist": [[upper bound in µs, count], …],
// 1 µs wide up to 1 ms, then 1 % wide) that the driver merges over processes.
// Clients connect from M loopback source addresses (default 500), as players come from many
// addresses: a relay's per-address limits then meet a realistic spread rather than one address.
import { createHash, randomBytes } from "node:crypto";
import { connect, type Socket } from "node:net";
import { createInterface } from "node:readline";
import { performance } from "node:perf_hooks";
import WebSocket from "ws";

interface Options {
  urls: string[];
  mode: "idle" | "rate" | "max";
  clients: number;
  office: number;
  rate: number;
  warmup: number;
  seconds: number;
  tag: string;
  sources: number;
  deadline: number;
  sync: boolean;
}

function parseOptions(argv: string[]): Options {
  const get = (name: string, fallback: string): string => {
    const i = argv.indexOf(`--${name}`);
    return i >= 0 && i + 1 < argv.length ? argv[i + 1] : fallback;
  };
  const num = (name: string, fallback: number, max: number): number => {
    const v = Number(get(name, String(fallback)));
    if (!Number.isFinite(v) || v < 0 || v > max) throw new Error(`--${name} must be a number from 0 to ${max}`);
    return v;
  };
  const mode = get("mode", "rate");
  if (mode !== "idle" && mode !== "rate" && mode !== "max") throw new Error("--mode is idle, rate or max");
  const urls = get("url", "").split(",").filter(Boolean);
  for (const u of urls) {
    const host = new URL(u).hostname;
    // Loopback only: this tool never loads a relay elsewhere.
    if (host !== "127.0.0.1" && host !== "localhost" && host !== "[::1]") throw new Error(`not a loopback relay: ${u}`);
  }
  if (urls.length === 0) throw new Error("--url is required");
  return {
    urls,
    mode,
    clients: Math.floor(num("clients", 1000, 30000)),
    office: Math.max(2, Math.floor(num("office", 10, 1000))),
    rate: num("rate", 20000, 200000),
    warmup: num("warmup", 3, 60),
    seconds: num("seconds", 10, 120),
    tag: get("tag", "a").replace(/[^A-Z0-9]/gi, "").toUpperCase().slice(0, 2) || "A",
    sources: Math.max(1, Math.floor(num("sources", 500, 60000))),
    deadline: num("deadline", 120, 600),
    sync: argv.includes("--sync"),
  };
}

/**
 * A bare WebSocket client for the rate mode, so that the load generator's own cost per message
 * stays small next to the relay's: frames are built and read by hand, client frames carry an
 * all-zero mask (legal, and no copy to mask), and a forwarded message's send time is read
 * without parsing the whole frame. It answers pings and closes like any client.
 */
class RawSocket {
  private sock: Socket;
  private buf: Buffer = Buffer.alloc(0);
  private upgraded = false;
  private fragments: Buffer[] = [];
  private key = randomBytes(16).toString("base64");
  private handlers: Record<string, Array<(...a: any[]) => void>> = {};
  bufferedAmount = 0;

  constructor(url: string, opts: { localAddress: string; handshakeTimeout: number }) {
    const u = new URL(url);
    this.sock = connect({ host: u.hostname, port: Number(u.port), localAddress: opts.localAddress });
    this.sock.setNoDelay(true);
    const timer = setTimeout(() => this.fail(new Error("handshake timed out")), opts.handshakeTimeout);
    this.sock.on("connect", () => {
      this.sock.write(
        `GET ${u.pathname} HTTP/1.1\r\nHost: ${u.host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
          `Sec-WebSocket-Key: ${this.key}\r\nSec-WebSocket-Version: 13\r\n\r\n`,
      );
    });
    this.sock.on("data", (chunk: Buffer) => {
      this.buf = this.buf.length ? Buffer.concat([this.buf, chunk]) : chunk;
      if (!this.upgraded) {
        const end = this.buf.indexOf("\r\n\r\n");
        if (end < 0) return;
        const head = this.buf.toString("latin1", 0, end);
        const accept = createHash("sha1").update(this.key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest("base64");
        clearTimeout(timer);
        if (!/^HTTP\/1\.1 101/.test(head) || !head.toLowerCase().includes(`sec-websocket-accept: ${accept.toLowerCase()}`)) {
          this.fail(new Error(`upgrade refused: ${head.split("\r\n")[0]}`));
          return;
        }
        this.upgraded = true;
        this.buf = this.buf.subarray(end + 4);
        this.emit("open");
      }
      this.frames();
    });
    this.sock.on("error", (e) => this.emit("error", e));
    this.sock.on("close", () => {
      clearTimeout(timer);
      this.emit("close");
    });
  }

  on(event: string, cb: (...a: any[]) => void): this {
    (this.handlers[event] ??= []).push(cb);
    return this;
  }

  private emit(event: string, ...args: any[]): void {
    for (const cb of this.handlers[event] ?? []) cb(...args);
  }

  private fail(e: Error): void {
    this.emit("error", e);
    this.sock.destroy();
  }

  private frames(): void {
    for (;;) {
      const b = this.buf;
      if (b.length < 2) return;
      const fin = (b[0] & 0x80) !== 0;
      const opcode = b[0] & 0x0f;
      let len = b[1] & 0x7f;
      let at = 2;
      if (len === 126) {
        if (b.length < 4) return;
        len = b.readUInt16BE(2);
        at = 4;
      } else if (len === 127) {
        if (b.length < 10) return;
        len = Number(b.readBigUInt64BE(2));
        at = 10;
      }
      if (b[1] & 0x80) at += 4; // servers do not mask; skip a key if one came anyway
      if (b.length < at + len) return;
      const payload = b.subarray(at, at + len);
      this.buf = b.subarray(at + len);
      if (opcode === 0x9) this.frame(0xa, payload);
      else if (opcode === 0x8) {
        this.frame(0x8, payload.subarray(0, 2));
        this.sock.end();
      } else if (opcode === 0x1 || opcode === 0x0) {
        if (!fin || this.fragments.length) {
          this.fragments.push(Buffer.from(payload));
          if (!fin) continue;
          const whole = Buffer.concat(this.fragments);
          this.fragments = [];
          this.emit("message", whole);
        } else this.emit("message", payload);
      }
    }
  }

  private frame(opcode: number, payload: Buffer | string): void {
    const len = typeof payload === "string" ? Buffer.byteLength(payload) : payload.length;
    const head = len < 126 ? 6 : 8;
    const out = Buffer.allocUnsafe(head + len);
    out[0] = 0x80 | opcode;
    if (len < 126) out[1] = 0x80 | len;
    else {
      out[1] = 0x80 | 126;
      out.writeUInt16BE(len, 2);
    }
    out.writeUInt32BE(0, head - 4); // mask key 0: the payload goes as it is
    if (typeof payload === "string") out.write(payload, head);
    else payload.copy(out, head);
    this.sock.write(out);
  }

  send(text: string): void {
    if (this.upgraded && !this.sock.destroyed) this.frame(0x1, text);
  }

  close(): void {
    if (this.upgraded && !this.sock.destroyed) this.frame(0x8, Buffer.from([0x03, 0xe8]));
    this.sock.end();
  }

  terminate(): void {
    this.sock.destroy();
  }
}

interface Client {
  index: number;
  id: string;
  office: string;
  target: string;
  ws: WebSocket | RawSocket;
  roster: Set<string>;
  listed: boolean; // got a "peers" since its "hello"
  open: boolean;
  failed: boolean;
}

const S_KEY = Buffer.from('"s":');
const emit = (o: object) => process.stdout.write(JSON.stringify(o) + "\n");
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/** The k-th loopback source address: 127.10.1.1, 127.10.1.2, … (the whole of 127/8 is loopback). */
function sourceAddress(k: number): string {
  return `127.${10 + Math.floor(k / 62500)}.${(Math.floor(k / 250) % 250) + 1}.${(k % 250) + 1}`;
}

function officeCode(tag: string, n: number): string {
  return `B${tag}${n.toString(36).toUpperCase().padStart(6, "0")}`;
}

class Fleet {
  clients: Client[] = [];
  onFwd: (c: Client, sentAt: number) => void = () => {};

  constructor(private readonly o: Options) {}

  /** Opens `count` clients, `inFlight` handshakes at a time; resolves when all are listed or failed. */
  async open(count: number, deadlineAt: number, stopAfterFailures = Infinity): Promise<void> {
    const o = this.o;
    const inFlight = 200;
    let next = 0;
    let failures = 0;
    const pending = new Set<Promise<void>>();
    const startOne = (i: number): Promise<void> => {
      const officeIndex = Math.floor(i / o.office);
      const first = officeIndex * o.office;
      const size = Math.min(o.office, count - first);
      const peer = first + ((i - first + 1) % size);
      const c: Client = {
        index: i,
        id: `bench-${o.tag}-${i}`,
        office: officeCode(o.tag, officeIndex),
        target: `bench-${o.tag}-${peer}`,
        ws: o.mode === "rate"
          ? new RawSocket(o.urls[i % o.urls.length], { handshakeTimeout: 10000, localAddress: sourceAddress(i % o.sources) })
          : new WebSocket(o.urls[i % o.urls.length], {
              perMessageDeflate: false,
              handshakeTimeout: 10000,
              localAddress: sourceAddress(i % o.sources),
            }),
        roster: new Set(),
        listed: false,
        open: false,
        failed: false,
      };
      this.clients.push(c);
      return new Promise<void>((resolve) => {
        const done = () => resolve();
        c.ws.on("open", () => {
          c.open = true;
          c.ws.send(JSON.stringify({ t: "hello", id: c.id, name: "Bench", office: c.office, nearby: false }));
        });
        c.ws.on("message", (raw: Buffer) => {
          // The forwarded load messages carry "s" (the send time); only they do. Whatever the
          // relay's key order, the number after "s": is the time.
          const at = raw.indexOf(S_KEY);
          if (at >= 0) {
            this.onFwd(c, parseFloat(raw.toString("latin1", at + 4, Math.min(raw.length, at + 40))));
            return;
          }
          let msg: any;
          try {
            msg = JSON.parse(raw.toString());
          } catch {
            return;
          }
          if (msg.t === "peers") {
            c.roster = new Set((msg.peers as Array<{ id: string }>).map((p) => p.id));
            if (!c.listed) {
              c.listed = true;
              done();
            }
          }
        });
        c.ws.on("error", () => {});
        c.ws.on("close", () => {
          if (!c.listed) failures++;
          c.open = false;
          c.failed = true;
          done();
        });
      });
    };
    while (next < count && performance.now() < deadlineAt && failures < stopAfterFailures) {
      if (pending.size >= inFlight) {
        await Promise.race([...pending, sleep(1000)]);
        continue;
      }
      const p = startOne(next++);
      pending.add(p);
      void p.then(() => pending.delete(p));
    }
    while (pending.size > 0 && performance.now() < deadlineAt) await Promise.race([...pending, sleep(200)]);
  }

  listed(): number {
    return this.clients.filter((c) => c.listed && c.open).length;
  }

  openCount(): number {
    return this.clients.filter((c) => c.open).length;
  }

  async closeAll(): Promise<void> {
    for (const c of this.clients) if (c.open) c.ws.close();
    const until = performance.now() + 5000;
    while (this.openCount() > 0 && performance.now() < until) await sleep(50);
    for (const c of this.clients) c.ws.terminate();
  }
}

/** Latencies (ms, sorted) as [upper bound µs, count] pairs: 1 µs buckets to 1 ms, then 1 % wide. */
function histogram(sorted: Float64Array): Array<[number, number]> {
  const out: Array<[number, number]> = [];
  for (const ms of sorted) {
    const us = Math.max(0, ms * 1000);
    const bound = us < 1000 ? Math.ceil(us) : Math.ceil(1000 * Math.pow(1.01, Math.ceil(Math.log(us / 1000) / Math.log(1.01))));
    if (out.length && out[out.length - 1][0] === bound) out[out.length - 1][1]++;
    else out.push([bound, 1]);
  }
  return out;
}

function percentile(sorted: Float64Array, q: number): number {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

async function idle(o: Options, fleet: Fleet, deadlineAt: number) {
  const t0 = performance.now();
  await fleet.open(o.clients, deadlineAt);
  emit({ event: "ready", listed: fleet.listed(), tried: fleet.clients.length, ms: Math.round(performance.now() - t0) });
  // Hold until the driver closes our standard input (or the deadline).
  await Promise.race([new Promise((r) => process.stdin.once("end", r).resume()), sleep(Math.max(0, deadlineAt - performance.now()))]);
  emit({ event: "done", stillOpen: fleet.openCount() });
}

async function max(o: Options, fleet: Fleet, deadlineAt: number) {
  const t0 = performance.now();
  // Keep going past refusals for a while: the relay may be slow to accept near its limit.
  await fleet.open(o.clients, deadlineAt, 300);
  const listed = fleet.listed();
  emit({ event: "ready", listed, tried: fleet.clients.length, ms: Math.round(performance.now() - t0) });
  await Promise.race([new Promise((r) => process.stdin.once("end", r).resume()), sleep(Math.max(0, deadlineAt - performance.now()))]);
  emit({ event: "done", listed, stillOpen: fleet.openCount() });
}

async function rate(o: Options, fleet: Fleet, deadlineAt: number) {
  await fleet.open(o.clients, deadlineAt);
  // Wait until every client sees its target listed, so no message is dropped for being early.
  const ready = () => fleet.clients.every((c) => c.listed && c.open && c.roster.has(c.target));
  while (!ready() && !fleet.clients.some((c) => c.failed) && performance.now() < deadlineAt) await sleep(50);
  if (!ready()) {
    emit({ event: "done", error: "clients not listed to their peers", listed: fleet.listed(), tried: fleet.clients.length });
    return;
  }
  if (o.sync) {
    emit({ event: "listed", clients: fleet.clients.length });
    const go = await Promise.race([
      new Promise<boolean>((r) => createInterface({ input: process.stdin }).once("line", () => r(true))),
      sleep(Math.max(0, deadlineAt - performance.now())).then(() => false),
    ]);
    if (!go) {
      emit({ event: "done", error: "no go from the driver" });
      return;
    }
  }
  const clients = fleet.clients;
  const total = Math.ceil(o.rate * (o.seconds + 1));
  const lat = new Float64Array(total);
  let nLat = 0;
  let windowStart = Infinity;
  let windowEnd = Infinity;
  let receivedWindow = 0;
  let receivedAll = 0;
  fleet.onFwd = (_c, s) => {
    const now = performance.now();
    receivedAll++;
    if (!Number.isFinite(s) || s < windowStart || s >= windowEnd) return;
    receivedWindow++;
    if (nLat < total) lat[nLat++] = now - s;
  };

  const t0 = performance.now();
  const warmEnd = t0 + o.warmup * 1000;
  const sendEnd = warmEnd + o.seconds * 1000;
  let sent = 0;
  let sentWindow = 0;
  let rr = 0;
  let skipped = 0;
  let steadyAnnounced = false;
  const maxBurst = Math.max(1, Math.ceil(o.rate * 0.02));
  await new Promise<void>((resolve) => {
    const tick = () => {
      const now = performance.now();
      if (!steadyAnnounced && now >= warmEnd) {
        steadyAnnounced = true;
        windowStart = now;
        emit({ event: "steady" });
      }
      if (now >= sendEnd || now >= deadlineAt) {
        windowEnd = Math.min(now, sendEnd);
        emit({ event: "measured" });
        clearInterval(timer);
        resolve();
        return;
      }
      // Open loop: the schedule says how many should have gone by now; a stall sends a short burst.
      let due = Math.floor(((now - t0) * o.rate) / 1000) - sent;
      if (due > maxBurst) {
        skipped += due - maxBurst;
        sent += due - maxBurst;
        due = maxBurst;
      }
      for (let k = 0; k < due; k++) {
        const c = clients[rr++ % clients.length];
        sent++;
        if (!c.open) continue;
        const s = performance.now();
        c.ws.send(`{"t":"fwd","to":"${c.target}","cid":"bench","data":{"t":"x","s":${s}}}`);
        if (s >= windowStart) sentWindow++;
      }
    };
    const timer = setInterval(tick, 1);
  });
  // Stragglers: a second at most.
  const until = performance.now() + 1000;
  while (receivedWindow < sentWindow && performance.now() < until) await sleep(20);
  const sorted = lat.slice(0, nLat).sort();
  const seconds = (windowEnd - windowStart) / 1000;
  emit({
    event: "done",
    clients: clients.length,
    seconds: +seconds.toFixed(2),
    sentWindow,
    receivedWindow,
    receivedAll,
    skippedBehindSchedule: skipped,
    rate: Math.round(sentWindow / seconds),
    p50: percentile(sorted, 0.5),
    p90: percentile(sorted, 0.9),
    p99: percentile(sorted, 0.99),
    p999: percentile(sorted, 0.999),
    hist: histogram(sorted),
    max: sorted.length ? sorted[sorted.length - 1] : NaN,
    stillOpen: fleet.openCount(),
  });
}

async function main() {
  const o = parseOptions(process.argv.slice(2));
  const deadlineAt = performance.now() + o.deadline * 1000;
  const fleet = new Fleet(o);
  const hardStop = setTimeout(() => {
    emit({ event: "done", error: "deadline" });
    process.exit(2);
  }, (o.deadline + 15) * 1000);
  try {
    if (o.mode === "idle") await idle(o, fleet, deadlineAt);
    else if (o.mode === "max") await max(o, fleet, deadlineAt);
    else await rate(o, fleet, deadlineAt);
  } finally {
    await fleet.closeAll();
    clearTimeout(hardStop);
  }
  process.exit(0);
}

main().catch((e) => {
  emit({ event: "done", error: String(e?.message ?? e) });
  process.exit(1);
});
