// LAN play between two real instances on a private virtual LAN (two network namespaces, each with
// its own avahi-daemon; see tests/lan/netns.sh, which runs this file inside the first one):
//   - discovery: B's `lan_start` → B in A's page roster, next to Avahi's own publish → resolve
//     (avahi-publish in B's namespace, avahi-browse in A's) measured in the same run;
//   - line latency page A → page B over one link, p50/p99, lines sent one at a time.
// Both pages stamp times as timeOrigin + performance.now(), which share the system clock.
//   tests/lan/netns.sh run node --import tsx bench/lan.ts [runs=5] [lines=1000]
import { spawn } from "node:child_process";
import { performance } from "node:perf_hooks";
import { sleep, startApp, waitUntil, type App, type Page } from "../tests/app/harness.ts";

const runs = Math.max(1, Number(process.argv[2] ?? 5));
const lines = Math.max(1000, Number(process.argv[3] ?? 1000));
const { AMBLY_NS_B: NS_B, AMBLY_NS_A_BUS: BUS_A, AMBLY_NS_B_BUS: BUS_B, AMBLY_NS_B_ADDR: ADDR_B } = process.env;
if (!NS_B || !BUS_A || !BUS_B || !ADDR_B) {
  console.error("run through tests/lan/netns.sh: tests/lan/netns.sh run node --import tsx bench/lan.ts");
  process.exit(2);
}
const SERVICE = "_ambly-games._tcp";
const now = () => performance.timeOrigin + performance.now();
const median = (v: number[]) => [...v].sort((a, b) => a - b)[Math.floor((v.length - 1) / 2)]!;
const percentile = (sorted: number[], p: number) => sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)]!;
const fmt = (v: number) => v.toFixed(1);

async function startA(): Promise<{ app: App; page: Page }> {
  const app = await startApp({ env: { USER: "alice", DBUS_SYSTEM_BUS_ADDRESS: BUS_A } });
  const page = await app.page(30_000);
  await page.evaluate(`(() => {
    window.__peers = [];
    window.amblyHost.listen("lan-peers", (p) => window.__peers.push({ at: performance.timeOrigin + performance.now(), ids: p.map((e) => e.id) }));
    return true;
  })()`);
  const r = await page.invoke("lan_start");
  if (!r.ok) throw new Error(`lan_start in A: ${r.error}`);
  return { app, page };
}

async function startB(): Promise<{ app: App; page: Page }> {
  const app = await startApp({
    prefix: ["ip", "netns", "exec", NS_B!],
    devtoolsHost: ADDR_B,
    env: { USER: "bob", DBUS_SYSTEM_BUS_ADDRESS: BUS_B },
  });
  return { app, page: await app.page(30_000) };
}

/** When A's page first listed `id` (or stopped listing it), in page time. */
async function rosterChange(page: Page, id: string, present: boolean, after: number): Promise<number> {
  return (await waitUntil(
    () =>
      page.evaluate<number | null>(
        `(window.__peers.find((e) => e.at >= ${after} && e.ids.includes(${JSON.stringify(id)}) === ${present}) ?? {}).at ?? null`,
      ),
    `${id} ${present ? "in" : "out of"} A's roster`,
    20_000,
    10,
  ))!;
}

/** avahi-browse in this namespace, every line stamped on arrival. */
function browse() {
  const seen: Array<{ at: number; line: string }> = [];
  const child = spawn("stdbuf", ["-oL", "avahi-browse", "-rp", "-k", SERVICE], { stdio: ["ignore", "pipe", "ignore"] });
  let rest = "";
  child.stdout.on("data", (d) => {
    const at = now();
    rest += d;
    const parts = rest.split("\n");
    rest = parts.pop()!;
    for (const line of parts) seen.push({ at, line });
  });
  return { seen, stop: () => child.kill("SIGTERM") };
}

const a = await startA();
const results = { ambly: [] as number[], avahi: [] as number[] };
try {
  // Discovery through Ambly: a fresh B each run (its identity is made once per process).
  for (let i = 0; i < runs; i++) {
    const b = await startB();
    const { t0, id } = await b.page.evaluate<{ t0: number; id: string }>(`(async () => {
      const t0 = performance.timeOrigin + performance.now();
      const pair = await window.amblyHost.invoke("lan_start");
      return { t0, id: pair[0] };
    })()`);
    const t1 = await rosterChange(a.page, id, true, t0);
    results.ambly.push(t1 - t0);
    const t2 = now();
    await b.app.dispose();
    await rosterChange(a.page, id, false, t2);
  }

  // Avahi's own: avahi-publish in B's namespace, avahi-browse here.
  const watcher = browse();
  await sleep(1500);
  for (let i = 0; i < runs; i++) {
    const name = `bench-${process.pid}-${i}`;
    const t0 = now();
    const pub = spawn("ip", ["netns", "exec", NS_B!, "env", `DBUS_SYSTEM_BUS_ADDRESS=${BUS_B}`, "avahi-publish", "-s", name, SERVICE, "4000", `id=${name}`, "name=Bench"], {
      stdio: "ignore",
    });
    const hit = await waitUntil(() => watcher.seen.find((s) => s.line.startsWith("=;") && s.line.includes(`;${name};`)), "avahi-browse resolving", 20_000, 5);
    results.avahi.push(hit!.at - t0);
    pub.kill("SIGTERM");
    await waitUntil(() => watcher.seen.some((s) => s.line.startsWith("-;") && s.line.includes(`;${name};`)), "removal", 20_000, 20);
  }
  watcher.stop();

  // Line latency over one link, A's page → B's page.
  const b = await startB();
  const id = (await b.page.invoke("lan_start")).value as [string, string];
  await rosterChange(a.page, id[0], true, 0);
  await b.page.evaluate(`(() => {
    window.__lat = [];
    window.amblyHost.listen("lan-line", (p) => window.__lat.push(performance.timeOrigin + performance.now() - JSON.parse(p.line).t));
    return true;
  })()`);
  await a.page.invoke("lan_connect", { conn: "j0", peerId: id[0] });
  const total = lines + 20;  // the first 20 warm the path and are not counted
  await a.page.evaluate(`(async () => {
    for (let i = 0; i < ${total}; i++) {
      await window.amblyHost.invoke("lan_send", { conn: "j0", line: JSON.stringify({ i, t: performance.timeOrigin + performance.now() }) });
      await new Promise((r) => setTimeout(r, 2));
    }
    return true;
  })()`);
  await b.page.waitFor(`window.__lat.length >= ${total}`, 30_000);
  const lat = (await b.page.evaluate<number[]>("window.__lat")).slice(20).sort((x, y) => x - y);
  await b.app.dispose();

  const am = median(results.ambly);
  const av = median(results.avahi);
  console.log(`discovery over ${runs} runs (ms): Ambly lan_start → in the other page's roster: median ${fmt(am)} ` +
    `(min ${fmt(Math.min(...results.ambly))}, max ${fmt(Math.max(...results.ambly))})`);
  console.log(`                               Avahi's own avahi-publish → avahi-browse resolved: median ${fmt(av)} ` +
    `(min ${fmt(Math.min(...results.avahi))}, max ${fmt(Math.max(...results.avahi))})`);
  console.log(`                               Ambly − Avahi's own (medians): ${fmt(am - av)} ms (goal: at most +100 ms)`);
  console.log(`line latency page A → page B over ${lat.length} lines (ms): p50 ${fmt(percentile(lat, 50))}, ` +
    `p90 ${fmt(percentile(lat, 90))}, p99 ${fmt(percentile(lat, 99))}, max ${fmt(lat.at(-1)!)} (goal: p99 ≤ 5 ms)`);
} finally {
  await a.app.dispose();
}
