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
//     [--sources M] [--deadline S]
// Clients connect from M loopback source addresses (default 500), as players come from many
// addresses: a relay's per-address limits then meet a realistic spread rather than one address.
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
  };
}

interface Client {
  index: number;
  id: string;
  office: string;
  target: string;
  ws: WebSocket;
  roster: Set<string>;
  listed: boolean; // got a "peers" since its "hello"
  open: boolean;
  failed: boolean;
}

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
  onFwd: (c: Client, data: { s: number }) => void = () => {};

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
        ws: new WebSocket(o.urls[i % o.urls.length], {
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
        c.ws.on("message", (raw) => {
          let msg: any;
          try {
            msg = JSON.parse(raw.toString());
          } catch {
            return;
          }
          if (msg.t === "fwd") this.onFwd(c, msg.data);
          else if (msg.t === "peers") {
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
  const clients = fleet.clients;
  const total = Math.ceil(o.rate * (o.seconds + 1));
  const lat = new Float64Array(total);
  let nLat = 0;
  let windowStart = Infinity;
  let windowEnd = Infinity;
  let receivedWindow = 0;
  let receivedAll = 0;
  fleet.onFwd = (_c, data) => {
    const now = performance.now();
    receivedAll++;
    const s = data?.s;
    if (typeof s !== "number" || s < windowStart || s >= windowEnd) return;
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
