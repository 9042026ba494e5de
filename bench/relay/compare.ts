// Compares relays under the same load, one after the other in one run, and prints a table:
// memory per idle connection, relay CPU time per forwarded message, p50/p99 latency at a set rate
// (20k messages/s), and the most connections held. The plain Node relay (bench/relay/node-relay.mjs)
// is always the first column; every other relay is checked against the goals (at most half of its
// memory per connection, at most a third of its CPU per message, p99 at most 10 ms).
//
//   node --import tsx bench/relay/compare.ts [RELAY_BINARY] [--two-nodes] [--relay 'LABEL=COMMAND'] [--quick] [--rate N] [--procs P] [--rounds N] [--pin]
//     [--loadgen PATH] [--floor PATH | --no-floor] [--forwarding] [--ceiling N]
//
// The floor: a bare one-thread epoll forwarder (bench/relay/bare_forwarder.cpp, target
// ambly-bare-forwarder; found like the load generator, or given with --floor PATH) is measured in
// every run as the second column, and each RELAY_BINARY twice, through each of its socket paths
// (AMBLY_RELAY_IO=io_uring and =epoll); the table gives each relay's CPU per forwarded message
// against the floor's (goal at most 1.1×). --forwarding measures only the rate phase (no idle
// memory, no most-connections phase), which keeps a run to a few minutes. --ceiling N adds, for the
// floor and each relay, a phase at N msg/s offered (beyond what one core forwards): the messages
// delivered per second, the relay's share of a CPU meanwhile, and from the two the messages per
// second at one full core.
//
// Memory per idle connection: the relay processes' resident memory (VmRSS, summed) with N idle
// clients connected and listed after their "hello", less the same before they came, over N.
// CPU per message: the relay processes' user + system time (/proc/PID/stat) over the measured
// window, over the messages delivered in it; the load generators' own time is shown the same way.
// The rate phase is driven by P generator processes that start sending together; their latency
// histograms are merged for p50/p99.
//
// The load generator is the C++ one (bench/relay/loadgen.cpp, target ambly-relay-loadgen) when it is
// built: it is looked up next to RELAY_BINARY and in the build tree's bench/ folder (RELAY_BINARY
// being build/src/relay/ambly-relay), or given with --loadgen PATH. One process of it keeps up
// with 20k messages/s (P defaults to 1). Without it, or with --loadgen bench/relay/load.ts, the Node
// generator runs (P defaults to 3, 1 with --quick, so that it is not what limits the rate); the run
// says which one it uses.
//
// RELAY_BINARY runs as `RELAY_BINARY --address 127.0.0.1 --port {port} --data-dir {data} --config {conf}`
// with "max_connections = 30000" in {conf}. --two-nodes adds a column for each RELAY_BINARY run as two
// processes sharing presence through a redis-server of their own (loopback, no persistence); the
// load generator spreads clients over both in turn, so every office spans the two nodes, and the
// figures count the Redis server's memory and CPU with the relay's.
// --relay gives any command line: {port} is a free loopback port, {data} a fresh folder for the
// process and {conf} an empty file in it; several processes (a relay on several nodes) are separated by ' ;; ', where {port0},
// {port1}, … name each process's port, and a process written with a leading '@' (a Redis server)
// is measured with the relay but gets no clients. Each relay process runs with `ulimit -n 20000`.
// Loopback only; every phase is bounded in time.
import { statSync } from "node:fs";
import { cpus, loadavg } from "node:os";
import { basename, dirname, join, resolve } from "node:path";
import { Load, ROOT, RunningRelay, pin, pinned, sleep, type Generator, type RelaySpec } from "./processes.ts";

const LOAD_TS = join(ROOT, "bench/relay/load.ts");
const LOADGEN_NAME = "ambly-relay-loadgen";
const FLOOR_NAME = "ambly-bare-forwarder";
const FLOOR_LABEL = "bare forwarder";
const FLOOR_GOAL = 1.1; // a relay's CPU per forwarded message at most this many times the floor's
const GOAL_RATE = 20000; // messages/s at which the latency goal is set

interface Settings {
  idleClients: number;
  rateClients: number;
  rate: number;
  warmup: number;
  seconds: number;
  maxClients: number; // spread over two load processes so the relay's own limit is what binds
  office: number;
  rateProcs: number; // load generator processes sharing the rate phase (each its own offices)
  rounds: number; // every relay measured this many times, in turn; the table gives medians
  forwardingOnly: boolean; // the rate phase only
  ceilingRate: number; // msg/s offered in the ceiling phase; 0: none
}
const FULL: Settings = { idleClients: 10000, rateClients: 2000, rate: 20000, warmup: 3, seconds: 10, maxClients: 20000, office: 10, rateProcs: 3, rounds: 1, forwardingOnly: false, ceilingRate: 0 };
const QUICK: Settings = { idleClients: 2000, rateClients: 500, rate: 5000, warmup: 1, seconds: 4, maxClients: 3000, office: 10, rateProcs: 1, rounds: 1, forwardingOnly: false, ceilingRate: 0 };


interface Figures {
  memPerConnKiB?: number;
  idleListed?: number;
  cpuUsPerMsg?: number;
  p50?: number;
  p99?: number;
  achievedRate?: number;
  delivered?: string;
  mostHeld?: number;
  maxRssMiB?: number;
  loadAtRate?: number;
  genCpuUsPerMsg?: number;
  ceilingDelivered?: number; // msg/s delivered in the ceiling phase
  ceilingCpuShare?: number; // the relay's CPU seconds per second meanwhile
  notes: string[];
}


function parseArgs(argv: string[]): { relays: RelaySpec[]; settings: Settings; generator: Generator } {
  const relays: RelaySpec[] = [
    { label: "node ws", command: `${process.execPath} ${join(ROOT, "bench/relay/node-relay.mjs")} --address 127.0.0.1 --port {port}` },
  ];
  let settings = FULL;
  let twoNodes = false;
  let procs: number | undefined;
  let loadgen: string | undefined;
  let rounds = 1;
  let floor: string | undefined;
  let noFloor = false;
  let forwardingOnly = false;
  let ceilingRate = 0;
  const binaries: string[] = [];
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === "--quick") settings = { ...QUICK };
    else if (a === "--two-nodes") twoNodes = true;
    else if (a === "--rate") settings = { ...settings, rate: Number(argv[++i]) };
    else if (a === "--procs") procs = Math.max(1, Math.min(8, Math.floor(Number(argv[++i])) || 1));
    else if (a === "--loadgen") loadgen = argv[++i];
    else if (a === "--floor") floor = argv[++i];
    else if (a === "--no-floor") noFloor = true;
    else if (a === "--forwarding") forwardingOnly = true;
    else if (a === "--ceiling") ceilingRate = Math.max(0, Number(argv[++i]) || 0);
    else if (a === "--pin") {
      const n = cpus().length;
      if (n < 2) throw new Error("--pin needs two CPUs");
      pin({ relay: "taskset -c 0 ", load: `taskset -c 1-${n - 1} ` });
    } else if (a === "--rounds") rounds = Math.max(1, Math.min(9, Math.floor(Number(argv[++i])) || 1));
    else if (a === "--relay") {
      const spec = argv[++i] ?? "";
      const eq = spec.indexOf("=");
      if (eq <= 0) throw new Error("--relay takes LABEL=COMMAND");
      relays.push({ label: spec.slice(0, eq), command: spec.slice(eq + 1) });
    } else if (!a.startsWith("--")) {
      // The relay's own connection cap goes above the open-files limit, so that, as for the Node
      // relay, the machine's limit is what the "most connections" figure meets.
      for (const io of ["io_uring", "epoll"])
        relays.push({
          label: `${basename(a)} (${io})`,
          command: `env AMBLY_RELAY_IO=${io} ${resolve(a)} --address 127.0.0.1 --port {port} --data-dir {data} --config {conf}`,
          conf: "max_connections = 30000\n",
        });
      binaries.push(resolve(a));
    } else throw new Error(`unknown option ${a}`);
  }
  if (twoNodes && binaries.length === 0) throw new Error("--two-nodes needs a RELAY_BINARY");
  if (twoNodes)
    for (const bin of binaries) {
      const node = (k: number) =>
        `${bin} --address 127.0.0.1 --port {port${k}} --data-dir {data} --config {conf} --redis redis://127.0.0.1:{port0}`;
      relays.push({
        label: `${basename(bin)} ×2 + Redis`,
        command: [`@redis-server --port {port0} --bind 127.0.0.1 --save '' --appendonly no --dir {data}`, node(1), node(2)].join(" ;; "),
        conf: "max_connections = 30000\n",
      });
    }
  const generator = findGenerator(loadgen, binaries);
  if (!noFloor) {
    const path = floor !== undefined ? resolve(floor) : findBeside(FLOOR_NAME, binaries);
    if (path === undefined || !isFile(path))
      throw new Error(`${FLOOR_NAME} not found${path ? ` at ${path}` : ""}; build it with \`cmake --build build --target ${FLOOR_NAME}\`, give --floor PATH, or --no-floor`);
    relays.splice(1, 0, { label: FLOOR_LABEL, command: `${path} --address 127.0.0.1 --port {port}` });
  }
  // One C++ generator process keeps up with the whole rate; the Node one needs several.
  settings = { ...settings, rounds, forwardingOnly, ceilingRate, rateProcs: procs ?? (generator.kind === "c++" ? 1 : settings.rateProcs) };
  return { relays, settings, generator };
}

function isFile(path: string): boolean {
  try {
    return statSync(path).isFile();
  } catch {
    return false;
  }
}

/** A bench program next to a relay binary or in the build tree's bench/ folder. */
function findBeside(name: string, binaries: string[]): string | undefined {
  return binaries.flatMap((b) => [join(dirname(b), name), resolve(dirname(b), "../../bench", name)]).find(isFile);
}

/** --loadgen PATH (a .ts file runs under Node), else the C++ generator if it is built, else load.ts. */
function findGenerator(given: string | undefined, binaries: string[]): Generator {
  if (given !== undefined) {
    const path = resolve(given);
    if (!isFile(path)) throw new Error(`--loadgen: no such file ${path}`);
    return path.endsWith(".ts")
      ? { kind: "node", path, why: "--loadgen" }
      : { kind: "c++", path, why: "--loadgen" };
  }
  const candidates = binaries.flatMap((b) => [join(dirname(b), LOADGEN_NAME), resolve(dirname(b), "../../bench", LOADGEN_NAME)]);
  const found = candidates.find(isFile);
  if (found) return { kind: "c++", path: found, why: "found next to the relay binary" };
  const where = candidates.length ? `not found at ${[...new Set(candidates)].join(" or ")}` : "no RELAY_BINARY to look beside";
  return {
    kind: "node",
    path: LOAD_TS,
    why: `${LOADGEN_NAME} ${where}; build it with \`cmake --build build --target ${LOADGEN_NAME}\` or give --loadgen PATH`,
  };
}

function describe(g: Generator, s: Settings): string {
  const what = g.kind === "c++" ? `C++ ${g.path}` : `Node ${g.path}`;
  const onCpus = pinned() ? "; relays pinned to CPU 0, generators to the others" : "";
  return `load generator: ${what}, ${s.rateProcs} rate process(es) (${g.why})${onCpus}`;
}

interface RatePhase {
  cpuUsPerMsg?: number;
  genCpuUsPerMsg?: number;
  p50?: number;
  p99?: number;
  achievedRate?: number;
  delivered?: string;
  deliveredPerSecond?: number;
  cpuShare?: number; // relay CPU seconds per wall second over the window
  loadAtRate?: number;
  notes: string[];
}

/** `clients` generator clients forward at `rate` msg/s through `relay` for the measured window. */
async function ratePhase(relay: RunningRelay, s: Settings, gen: Generator, rate: number, what: string): Promise<RatePhase> {
  const f: RatePhase = { notes: [] };
  const procs = Math.max(1, Math.min(s.rateProcs, Math.floor(s.rateClients / s.office)));
  const perProc = Math.floor(s.rateClients / procs / s.office) * s.office;
  const rates = Array.from({ length: procs }, (_, k) => new Load(gen, ["--url", relay.urls(), "--mode", "rate",
    "--clients", String(perProc), "--office", String(s.office), "--rate", String(rate / procs), "--warmup", String(s.warmup),
    "--seconds", String(s.seconds), "--tag", `R${k}`, "--deadline", "120", "--sync"]));
  const listed = await Promise.all(rates.map((g) => g.on("listed", 130000)));
  f.loadAtRate = loadavg()[0];
  const bad = listed.find((e) => e.event !== "listed");
  if (bad) f.notes.push(`${what}: ${bad.error ?? "a generator ended early"}`);
  else {
    // Every generator starts its schedule at once; the CPU is read when all have passed warm-up
    // and again when all have finished the measured window.
    for (const g of rates) g.child.stdin!.write("go\n");
    const steady = await Promise.all(rates.map((g) => g.on("steady", 30000)));
    const cpu0 = relay.cpuSeconds();
    const wall0 = performance.now();
    const genCpu0 = rates.reduce((a, g) => a + g.cpuSeconds(), 0);
    const measured = await Promise.all(rates.map((g) => g.on("measured", (s.seconds + 30) * 1000)));
    const cpu1 = relay.cpuSeconds();
    const wall1 = performance.now();
    const genCpu1 = rates.reduce((a, g) => a + g.cpuSeconds(), 0);
    const dones = await Promise.all(rates.map((g) => g.finish(30000)));
    const failed = [...steady, ...measured, ...dones].find((e) => e.error);
    if (failed) f.notes.push(`${what}: ${failed.error}`);
    else {
      const sum = (key: string) => dones.reduce((a, d) => a + (d[key] ?? 0), 0);
      const received = sum("receivedWindow");
      const hist = mergeHistograms(dones.map((d) => d.hist ?? []));
      f.p50 = quantile(hist, 0.5);
      f.p99 = quantile(hist, 0.99);
      f.achievedRate = sum("rate");
      f.delivered = `${received}/${sum("sentWindow")}`;
      f.deliveredPerSecond = received / s.seconds;
      f.cpuShare = (cpu1 - cpu0) / ((wall1 - wall0) / 1000);
      if (received > 0) f.cpuUsPerMsg = ((cpu1 - cpu0) * 1e6) / received;
      if (received > 0) f.genCpuUsPerMsg = ((genCpu1 - genCpu0) * 1e6) / received;
      const skipped = sum("skippedBehindSchedule");
      if (skipped > 0) f.notes.push(`${what}: load generators fell behind by ${skipped} messages`);
    }
  }
  await Promise.all(rates.map((g) => g.finish(30000)));
  return f;
}

async function measure(spec: RelaySpec, s: Settings, gen: Generator): Promise<Figures> {
  const f: Figures = { notes: [] };
  const o = String(s.office);

  // Memory per idle connection and CPU per forwarded message, on one relay process set.
  let relay = await RunningRelay.start(spec);
  try {
    if (!s.forwardingOnly) {
      const before = relay.rssKiB();
      const idle = new Load(gen, ["--url", relay.urls(), "--mode", "idle", "--clients", String(s.idleClients), "--office", o, "--tag", "I", "--deadline", "180"]);
      const ready = await idle.on("ready", 200000);
      if (ready.event === "ready") {
        await sleep(3000);
        const after = relay.rssKiB();
        f.idleListed = ready.listed;
        if (ready.listed > 0) f.memPerConnKiB = (after - before) / ready.listed;
        if (ready.listed < s.idleClients) f.notes.push(`idle: ${ready.listed} of ${s.idleClients} listed`);
      } else f.notes.push(`idle: ${ready.error}`);
      await idle.finish(30000);
      await sleep(2000);
    }

    const r = await ratePhase(relay, s, gen, s.rate, "rate");
    Object.assign(f, { cpuUsPerMsg: r.cpuUsPerMsg, genCpuUsPerMsg: r.genCpuUsPerMsg, p50: r.p50, p99: r.p99,
      achievedRate: r.achievedRate, delivered: r.delivered, loadAtRate: r.loadAtRate });
    f.notes.push(...r.notes);
    if (s.ceilingRate > 0) {
      await sleep(1000);
      const c = await ratePhase(relay, s, gen, s.ceilingRate, "ceiling");
      f.ceilingDelivered = c.deliveredPerSecond;
      f.ceilingCpuShare = c.cpuShare;
      f.notes.push(...c.notes.filter((n) => !n.includes("fell behind")));
    }
    if (!relay.alive()) f.notes.push("relay exited during the run");
  } finally {
    await relay.stop();
  }
  if (s.forwardingOnly) return f;

  // Most connections held: two generators so that the relay's own open-files limit binds first.
  relay = await RunningRelay.start(spec);
  try {
    const half = Math.ceil(s.maxClients / 2);
    const gens = ["A", "B"].map((tag) => new Load(gen, ["--url", relay.urls(), "--mode", "max", "--clients", String(half), "--office", o, "--tag", tag, "--deadline", "240"]));
    const readies = await Promise.all(gens.map((g) => g.on("ready", 260000)));
    await sleep(3000);
    f.maxRssMiB = relay.rssKiB() / 1024;
    const dones = await Promise.all(gens.map((g) => g.finish(60000)));
    let held = 0;
    for (let k = 0; k < gens.length; k++) {
      if (readies[k].event !== "ready") f.notes.push(`max: ${readies[k].error}`);
      else held += Math.min(readies[k].listed, dones[k].stillOpen ?? 0);
    }
    f.mostHeld = held;
    if (!relay.alive()) f.notes.push("relay exited while holding connections");
  } finally {
    await relay.stop();
  }
  return f;
}

/** Each figure's median over rounds (of the rounds that have it); every round's notes. */
function medians(rounds: Figures[]): Figures {
  if (rounds.length === 1) return rounds[0];
  const median = (key: keyof Figures): number | undefined => {
    const v = rounds.map((f) => f[key]).filter((x): x is number => typeof x === "number").sort((a, b) => a - b);
    if (v.length === 0) return undefined;
    const mid = Math.floor(v.length / 2);
    return v.length % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
  };
  const out: Figures = { notes: rounds.flatMap((f, i) => f.notes.map((n) => `round ${i + 1}: ${n}`)) };
  for (const key of ["memPerConnKiB", "idleListed", "cpuUsPerMsg", "genCpuUsPerMsg", "p50", "p99", "achievedRate", "mostHeld", "maxRssMiB", "loadAtRate", "ceilingDelivered", "ceilingCpuShare"] as const)
    (out as any)[key] = median(key);
  out.delivered = rounds.map((f) => f.delivered ?? "—").join(", ");
  return out;
}

/** Sums [upper bound µs, count] histograms. */
function mergeHistograms(hists: Array<Array<[number, number]>>): Array<[number, number]> {
  const m = new Map<number, number>();
  for (const h of hists) for (const [b, n] of h) m.set(b, (m.get(b) ?? 0) + n);
  return [...m.entries()].sort((a, b) => a[0] - b[0]);
}

/** The q-quantile of a histogram, in ms (the bucket's upper bound). */
function quantile(hist: Array<[number, number]>, q: number): number | undefined {
  const total = hist.reduce((a, [, n]) => a + n, 0);
  if (total === 0) return undefined;
  const rank = Math.min(total - 1, Math.floor(q * total));
  let seen = 0;
  for (const [b, n] of hist) {
    seen += n;
    if (seen > rank) return b / 1000;
  }
  return hist[hist.length - 1][0] / 1000;
}

function fmt(v: number | undefined, digits: number): string {
  return v === undefined || !Number.isFinite(v) ? "—" : v.toFixed(digits);
}

function table(relays: RelaySpec[], figs: Figures[], s: Settings, gen: Generator): string {
  const base = figs[0];
  const floorAt = relays.findIndex((r) => r.label === FLOOR_LABEL);
  const floor = floorAt >= 0 ? figs[floorAt] : undefined;
  // The latency goal is set at 20k messages/s: a run at a lower rate (or one that did not reach
  // the rate it asked for) does not meet it, whatever its p99.
  const atGoalRate = (f: Figures) => f.achievedRate !== undefined && f.achievedRate >= 0.95 * GOAL_RATE;
  const rows: Array<[string, (f: Figures) => string, (f: Figures) => string]> = [
    [`memory per idle connection (KiB; RSS delta over ${s.idleClients} after hello)`, (f) => fmt(f.memPerConnKiB, 1),
      (f) => ratioGoal(f.memPerConnKiB, base.memPerConnKiB, 1 / 2, "½")],
    ["relay CPU per forwarded message (µs; utime+stime / delivered)", (f) => fmt(f.cpuUsPerMsg, 2),
      (f) => ratioGoal(f.cpuUsPerMsg, base.cpuUsPerMsg, 1 / 3, "⅓")],
    ...(floor ? [[`CPU per message against the ${FLOOR_LABEL} (goal ≤ ${FLOOR_GOAL}×)`,
      (f: Figures) => floorRatio(f.cpuUsPerMsg, floor.cpuUsPerMsg), () => ""] as [string, (f: Figures) => string, (f: Figures) => string]] : []),
    [`p50 latency at ${s.rate / 1000}k msg/s (ms)`, (f) => fmt(f.p50, 2), () => ""],
    [`p99 latency at ${s.rate / 1000}k msg/s (ms)`, (f) => fmt(f.p99, 2),
      (f) => f.p99 === undefined ? "goal ≤ 10 ms at 20k msg/s: —"
        : !atGoalRate(f) ? `goal ≤ 10 ms at 20k msg/s: not judged (ran at ${fmt(f.achievedRate, 0)} msg/s)`
        : `goal ≤ 10 ms at 20k msg/s: ${f.p99 <= 10 ? "met" : "missed"}`],
    ["load average (1 min) at the rate phase", (f) => fmt(f.loadAtRate, 2), () => ""],
    [`load generator CPU per message (µs; ${gen.kind === "c++" ? "C++" : "Node"}, sends and receives it)`, (f) => fmt(f.genCpuUsPerMsg, 2), () => ""],
    ["rate achieved (msg/s)", (f) => fmt(f.achievedRate, 0), () => ""],
    ["delivered in window", (f) => f.delivered ?? "—", () => ""],
    [`most connections held (of ${s.maxClients})`, (f) => fmt(f.mostHeld, 0), () => ""],
    ["relay RSS at most connections (MiB)", (f) => fmt(f.maxRssMiB, 1), () => ""],
  ];
  if (s.ceilingRate > 0)
    rows.push(
      [`ceiling phase: delivered msg/s with ${s.ceilingRate / 1000}k offered`, (f) => fmt(f.ceilingDelivered, 0), () => ""],
      ["ceiling phase: relay CPU (cores busy)", (f) => fmt(f.ceilingCpuShare, 2), () => ""],
      ["ceiling: msg/s at one full core (delivered / cores busy)", (f) => fmt(oneCore(f), 0), () => ""],
      [`ceiling as a share of the ${FLOOR_LABEL}'s`, (f) => {
        const mine = oneCore(f), theirs = floor ? oneCore(floor) : undefined;
        return mine !== undefined && theirs ? `${(mine / theirs).toFixed(2)}×` : "—";
      }, () => ""],
    );
  const head = ["figure", ...relays.map((r) => r.label), ...relays.slice(1).map((r) => `goal (${r.label})`)];
  const lines = [describe(gen, s), "", `| ${head.join(" | ")} |`, `|${head.map(() => "---").join("|")}|`];
  for (const [name, cell, check] of rows) {
    lines.push(`| ${[name, ...figs.map(cell), ...figs.slice(1).map(check)].join(" | ")} |`);
  }
  return lines.join("\n");
}

/** Messages per second at one full core: delivered over the cores the relay kept busy. */
function oneCore(f: Figures): number | undefined {
  if (f.ceilingDelivered === undefined || !f.ceilingCpuShare) return undefined;
  return f.ceilingDelivered / Math.min(1, f.ceilingCpuShare);
}

/** "1.07×" of the floor; a ratio above the goal says so. */
function floorRatio(v: number | undefined, ref: number | undefined): string {
  if (v === undefined || ref === undefined || !Number.isFinite(v) || !Number.isFinite(ref) || ref <= 0) return "—";
  const r = v / ref;
  return `${r.toFixed(2)}×${r > FLOOR_GOAL ? " (above the goal)" : ""}`;
}

/** "0.42× of Node (goal ≤ ½): met" */
function ratioGoal(v: number | undefined, ref: number | undefined, most: number, text: string): string {
  if (v === undefined || ref === undefined || !Number.isFinite(v) || !Number.isFinite(ref) || ref <= 0)
    return `goal ≤ ${text} of Node: —`;
  const r = v / ref;
  return `${r.toFixed(2)}× of Node (goal ≤ ${text}): ${r <= most ? "met" : "missed"}`;
}

async function main() {
  const { relays, settings, generator } = parseArgs(process.argv.slice(2));
  console.log(`relay comparison, load average ${loadavg().map((x) => x.toFixed(2)).join(" ")}, ` +
    `${settings.idleClients} idle clients, ${settings.rateClients} clients at ${settings.rate} msg/s for ${settings.seconds} s, ` +
    `up to ${settings.maxClients} connections, offices of ${settings.office}`);
  console.log(describe(generator, settings));
  // Rounds alternate the relays, so that a slow spell of the machine falls on all of them.
  const runs: Figures[][] = relays.map(() => []);
  for (let round = 1; round <= settings.rounds; round++) {
    for (const [k, r] of relays.entries()) {
      console.log(`measuring ${r.label}${settings.rounds > 1 ? ` (round ${round} of ${settings.rounds})` : ""} …`);
      runs[k].push(await measure(r, settings, generator));
    }
  }
  const figs = runs.map(medians);
  console.log();
  console.log(table(relays, figs, settings, generator));
  if (settings.rounds > 1) {
    console.log(`\nmedians of ${settings.rounds} rounds; by round:`);
    relays.forEach((r, k) => console.log(`  ${r.label}: CPU per message ${runs[k].map((f) => fmt(f.cpuUsPerMsg, 2)).join(", ")} µs; ` +
      `p99 ${runs[k].map((f) => fmt(f.p99, 2)).join(", ")} ms; memory per connection ${runs[k].map((f) => fmt(f.memPerConnKiB, 1)).join(", ")} KiB`));
    relays.slice(1).forEach((r, j) => console.log(`  ${r.label} CPU against node ws, round by round: ` +
      runs[j + 1].map((f, i) => f.cpuUsPerMsg && runs[0][i].cpuUsPerMsg ? (f.cpuUsPerMsg / runs[0][i].cpuUsPerMsg).toFixed(2) + "×" : "—").join(", ")));
  }
  relays.forEach((r, k) => figs[k].notes.forEach((n) => console.log(`note (${r.label}): ${n}`)));
  console.log(`load average after: ${loadavg().map((x) => x.toFixed(2)).join(" ")}`);
  // The phases' time limits are still pending timers; the figures are out, so end here.
  process.exit(0);
}

main().catch((e) => {
  console.error(e?.stack ?? String(e));
  process.exit(1);
});
