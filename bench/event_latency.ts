// Latency from a hook POST leaving the client to the "agent" event arriving in the page of the real
// application (offscreen, the real page after its start-up). Both ends stamp times as timeOrigin + performance.now(), which share the
// system clock, so the difference spans the two processes.
//   node --import tsx bench/event_latency.ts [count]      (AMBLY_BIN: the binary; default build/)
import { connect } from "node:net";
import { performance } from "node:perf_hooks";
import { freePort, startApp } from "../tests/app/harness.ts";
import { hookRequest } from "../tests/app/hook_call.ts";

const count = Math.max(1000, Number(process.argv[2] ?? 1000));
// Pause between requests (ms). Agents post a few hooks a minute, so a gap measures latency; 0 sends
// the next request as soon as the last reply closes and measures the pipeline under saturation.
const gapMs = Math.max(0, Number(process.argv[3] ?? 0));
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

function post(port: number, request: string): Promise<number> {
  return new Promise((resolve, reject) => {
    const sentAt = performance.timeOrigin + performance.now();
    const socket = connect({ host: "127.0.0.1", port });
    socket.setNoDelay(true);
    const timer = setTimeout(() => socket.destroy(new Error("no reply within 2 s")), 2000);
    socket.on("connect", () => socket.write(request));
    socket.on("data", () => {});
    socket.on("error", (e) => {
      clearTimeout(timer);
      reject(e);
    });
    socket.on("close", () => {
      clearTimeout(timer);
      resolve(sentAt);
    });
  });
}

const percentile = (sorted: number[], p: number) => sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];

const port = await freePort();
const app = await startApp({ startUp: true, env: { AMBLY_PORT: String(port) } });
try {
  const page = await app.page(30_000);
  const token = (await page.invoke("hook_token")).value as string;
  await page.evaluate(`(() => {
    window.__arrivals = new Map();
    window.amblyHost.listen("agent", (payload) => window.__arrivals.set(payload, performance.timeOrigin + performance.now()));
    return true;
  })()`);

  // How far the page's clock stands from ours: the page's reading against the midpoint of the
  // shortest of a few DevTools round trips. Printed so a skewed clock cannot pass unnoticed.
  let best = { rtt: Infinity, offset: 0 };
  for (let i = 0; i < 30; i++) {
    const t1 = performance.timeOrigin + performance.now();
    const tp = await page.evaluate<number>("performance.timeOrigin + performance.now()");
    const t2 = performance.timeOrigin + performance.now();
    if (t2 - t1 < best.rtt) best = { rtt: t2 - t1, offset: tp - (t1 + t2) / 2 };
  }

  // A few calls first so that connection set-up paths and the page's listener are warm.
  for (let i = 0; i < 20; i++) await post(port, hookRequest({ state: "idle", src: `warm${i}`, token }));
  const shownBefore = await page.evaluate<string>("document.visibilityState");

  // Busy then idle from the same source: the page's busy merge empties again at once, so the card
  // never opens and its drawing does not compete with the events being timed.
  const sent: number[] = [];
  for (let i = 0; i < count; i++) {
    if (gapMs > 0) await sleep(gapMs);
    sent.push(await post(port, hookRequest({ state: i % 2 ? "idle" : "busy", src: `lat${i >> 1}`, token })));
  }
  const arrivals = await page.evaluate<Record<string, number>>(
    `(async () => { await new Promise((r) => setTimeout(r, 200)); return Object.fromEntries(window.__arrivals); })()`,
  );
  const latencies: number[] = [];
  let missing = 0;
  for (let i = 0; i < count; i++) {
    const at = arrivals[`${i % 2 ? "idle" : "busy"}|lat${i >> 1}`];
    if (at === undefined) missing++;
    else latencies.push(at - sent[i]);
  }
  latencies.sort((a, b) => a - b);
  const mean = latencies.reduce((a, b) => a + b, 0) / latencies.length;
  console.log(`hook POST -> page "agent" event, ${latencies.length} requests (${missing} missing), ${gapMs} ms between requests`);
  console.log(`p50 ${percentile(latencies, 50).toFixed(3)} ms`);
  console.log(`p90 ${percentile(latencies, 90).toFixed(3)} ms`);
  console.log(`p99 ${percentile(latencies, 99).toFixed(3)} ms`);
  console.log(`max ${latencies[latencies.length - 1].toFixed(3)} ms, mean ${mean.toFixed(3)} ms`);
  console.log(`window ${shownBefore} before, ${await page.evaluate<string>("document.visibilityState")} after`);
  console.log(`page clock offset ${best.offset.toFixed(3)} ms (±${(best.rtt / 2).toFixed(3)} ms)`);
  if (missing > 0) process.exitCode = 1;
} finally {
  await app.dispose();
}
