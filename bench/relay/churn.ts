// What a big office costs the relay: players joining it and leaving again, and one socket renaming
// itself over and over, against relays given on the command line and the plain Node relay
// (bench/relay/node-relay.mjs), each measured right after the other with the same load.
//
//   node --import tsx bench/relay/churn.ts RELAY_BINARY [MORE_BINARIES…] [--sizes 200,1000,5000]
//     [--rates 50,1000] [--events 400] [--rounds 1] [--pin] [--busy] [--loadgen PATH] [--no-node]
//
// churn, per office size N and rate: N idle players in one office, then others join it and leave
// again at that many events/s, --events events or two seconds' worth, whichever is more (fewer for
// the Node relay in large offices, which sends every member a whole list per event: the table says
// how many). Two rates by default, because a relay that sleeps between events pays for each wake-up
// too: at 50/s every event finds the process idle and its caches cold (on a virtual machine also
// the CPU's exit from idle), at 1,000/s much less so. --busy keeps every CPU busy with a spinner
// at the lowest priority, so that no event finds a CPU idle. Figures: the relay's CPU per join or
// leave (scheduler time of all its threads between the generator's "steady" and "measured" lines,
// over the events), the same less what the relay spent over an idle window of the same length just
// before (the office's keep-alive, which it pays with or without the events), the "peers" frames
// the idle players got per event, and each newcomer's wait
// from its "hello" to its first "peers" (p50, p99). Each relay given on the command line gets a
// second row, "listing only": the same joins and leaves as "hello"s on sockets opened beforehand
// (each joiner alone in an office of its own, moving into the big office and back), so the figure
// is the relay's listing work (reading the "hello", the lists, the answer) without the TCP
// connection, the WebSocket upgrade and the close that the first row includes.
// names: an office of 300, one of whose first players sends 200 name-change hellos at once, while a
// pair in another office forwards to each other at 50/s (about 2 ms of the relay's CPU a second). Figures: the relay's CPU for the burst,
// the office's "peers" frames, whether the sender was cut off, and the pair's delay during it.
// Loopback only; each phase is bounded in time. The machine may be shared: run --rounds 2 or more
// (relays alternate their order each round) and compare relays within a round.
import { basename, join, resolve, dirname } from "node:path";
import { cpus, loadavg } from "node:os";
import { statSync } from "node:fs";
import { spawn, type ChildProcess } from "node:child_process";
import { Load, ROOT, RunningRelay, pin, sleep, type Generator, type RelaySpec } from "./processes.ts";

interface Args {
  relays: RelaySpec[];
  sizes: number[];
  rates: number[];
  events: number;
  rounds: number;
  loadgen: string;
  busy: boolean;
}

function parseArgs(argv: string[]): Args {
  const relays: RelaySpec[] = [];
  let sizes = [200, 1000, 5000];
  let rates = [50, 1000];
  let events = 400;
  let rounds = 1;
  let loadgen: string | undefined;
  let node = true;
  let busy = false;
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i]!;
    if (a === "--sizes") sizes = argv[++i]!.split(",").map((x) => Math.max(2, Math.min(20000, Math.floor(Number(x)))));
    else if (a === "--rate" || a === "--rates")
      rates = argv[++i]!.split(",").map((x) => Math.max(1, Math.min(1000, Number(x) || 50)));
    else if (a === "--events") events = Math.max(2, Math.min(100000, Math.floor(Number(argv[++i]))));
    else if (a === "--rounds") rounds = Math.max(1, Math.min(9, Math.floor(Number(argv[++i])) || 1));
    else if (a === "--loadgen") loadgen = resolve(argv[++i]!);
    else if (a === "--no-node") node = false;
    else if (a === "--busy") busy = true;
    else if (a === "--pin") {
      const n = cpus().length;
      if (n < 2) throw new Error("--pin needs two CPUs");
      pin({ relay: "taskset -c 0 ", load: `taskset -c 1-${n - 1} ` });
    } else if (!a.startsWith("--")) {
      relays.push({
        label: relays.some((r) => r.label === basename(a)) ? a : basename(a),
        command: `${resolve(a)} --address 127.0.0.1 --port {port} --data-dir {data} --config {conf}`,
        conf: "max_connections = 30000\n",
      });
      loadgen ??= join(dirname(resolve(a)), "../../bench/ambly-relay-loadgen");
    } else throw new Error(`unknown option ${a}`);
  }
  if (relays.length === 0) throw new Error("give at least one relay binary");
  if (node)
    relays.push({ label: "node ws", command: `${process.execPath} ${join(ROOT, "bench/relay/node-relay.mjs")} --address 127.0.0.1 --port {port}` });
  statSync(loadgen!);
  return { relays, sizes, rates, events, rounds, loadgen: loadgen!, busy };
}

/** The events the Node relay gets in an office of `size`: every event sends each member the whole office. */
function nodeEvents(size: number, events: number): number {
  return Math.max(2, Math.min(events, Math.floor(400_000 / (size * size / 100))));
}

/**
 * Runs the generator in `mode` against a fresh relay; the relay's CPU between "steady" and
 * "measured", and (churn) its CPU over the idle window before, scaled to the same length.
 */
async function run(spec: RelaySpec, gen: Generator, args: string[], ms: number): Promise<{ done: any; cpuNs: number; idleNs: number }> {
  const relay = await RunningRelay.start(spec);
  try {
    const load = new Load(gen, ["--url", relay.urls(), ...args]);
    let idleNs = NaN;
    let first = await load.on(args.includes("churn") ? "quiet" : "steady", ms);
    if (first.event === "quiet") {
      const [cpu0, t0] = [relay.cpuNs(), performance.now()];
      first = await load.on("steady", ms);
      const [cpu1, t1] = [relay.cpuNs(), performance.now()];
      idleNs = (cpu1 - cpu0) / (t1 - t0);  // per millisecond, scaled below
    }
    const steady = first;
    if (steady.event === "done") return { done: steady, cpuNs: NaN, idleNs };
    const [before, t2] = [relay.cpuNs(), performance.now()];
    const measured = await load.on("measured", ms);
    const [after, t3] = [relay.cpuNs(), performance.now()];
    const done = await load.finish(15000);
    if (measured.event === "done") return { done: measured, cpuNs: NaN, idleNs };
    return { done, cpuNs: after - before, idleNs: idleNs * (t3 - t2) };
  } finally {
    await relay.stop();
  }
}

const fmt = (v: number | undefined, digits: number) => (v === undefined || !Number.isFinite(v) ? "—" : v.toFixed(digits));

async function main() {
  const a = parseArgs(process.argv.slice(2));
  const gen: Generator = { kind: "c++", path: a.loadgen, why: "churn" };
  console.log(`# relay churn: ${a.relays.map((r) => r.label).join(" vs ")}; load ${a.loadgen}; ${cpus().length} CPUs, load ${loadavg()[0]!.toFixed(1)}${a.busy ? "; every CPU kept busy at nice 19" : ""}`);
  // Ended with the benchmark, by their ids (the exit below comes on success and on failure).
  const spinners: ChildProcess[] = a.busy
    ? cpus().map(() => spawn("nice", ["-n", "19", "sh", "-c", "while :; do :; done"], { stdio: "ignore" }))
    : [];
  process.once("exit", () => spinners.forEach((p) => p.kill("SIGKILL")));
  for (let round = 0; round < a.rounds; round++) {
    const order = round % 2 === 0 ? a.relays : [...a.relays].reverse();
    for (const [size, rate] of a.sizes.flatMap((size) => a.rates.map((rate) => [size, rate] as const))) {
      console.log(`\n## churn, office of ${size}, ${rate} events/s (round ${round + 1})`);
      console.log("| relay | events | CPU per join or leave (µs) | less the idle office's (µs) | peers frames per event | first peers p50 (ms) | p99 (ms) |");
      console.log("|---|---|---|---|---|---|---|");
      for (const spec of order) {
        const node = spec.label === "node ws";
        // At least two seconds of events at any rate.
        const events = node ? nodeEvents(size, a.events) : Math.max(a.events, Math.round(rate * 2));
        for (const listingOnly of node ? [false] : [false, true]) {
          const { done, cpuNs, idleNs } = await run(spec, gen, ["--mode", "churn", "--clients", String(size), "--office", String(size),
            "--rate", String(rate), "--events", String(events), "--tag", "C", "--deadline", "300",
            ...(listingOnly ? ["--switch"] : [])], 320_000);
          const label = listingOnly ? `${spec.label}, listing only` : spec.label;
          if (done.error) {
            console.log(`| ${label} | error: ${done.error} |`);
            continue;
          }
          console.log(`| ${label} | ${done.events} | ${fmt(cpuNs / 1000 / done.events, 1)} | ${fmt((cpuNs - idleNs) / 1000 / done.events, 1)} | ${fmt(done.peersPerEvent, 1)} | ${fmt(done.firstPeersP50, 2)} | ${fmt(done.firstPeersP99, 2)} |`);
          await sleep(500);
        }
      }
    }
    console.log(`\n## names: 200 name-change hellos from one socket in an office of 300 (round ${round + 1})`);
    console.log("| relay | CPU for the burst (ms) | office peers frames | sender cut off | pair delay before p50 (ms) | during p99 (ms) | during max (ms) |");
    console.log("|---|---|---|---|---|---|---|");
    for (const spec of order) {
      const { done, cpuNs } = await run(spec, gen, ["--mode", "names", "--clients", "300", "--office", "300", "--rate", "50",
        "--hellos", "200", "--seconds", "2", "--warmup", "1", "--tag", "N", "--deadline", "120"], 150_000);
      if (done.error) {
        console.log(`| ${spec.label} | error: ${done.error} |`);
        continue;
      }
      console.log(`| ${spec.label} | ${fmt(cpuNs / 1e6, 1)} | ${done.officePeersFrames} | ${done.flooderClosed ? "yes" : "no"} | ${fmt(done.pairBeforeP50, 2)} | ${fmt(done.pairDuringP99, 2)} | ${fmt(done.pairDuringMax, 2)} |`);
      await sleep(500);
    }
  }
  console.log(`\nload average at the end: ${loadavg().map((x) => x.toFixed(1)).join(" ")}`);
}

// The generators' time limits are timers still pending: end when the table is out.
main().then(
  () => process.exit(0),
  (e) => {
    console.error(e instanceof Error ? e.message : e);
    process.exit(1);
  },
);
