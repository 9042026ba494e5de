// Cold start of the process with the real page: from exec of `ambly` to the page's load reaching the
// host (the page's first answer from the host over the web channel, stamped by the page itself),
// median of N runs, offscreen and on a private X display with a compositor (Xvfb + picom). The page
// runs its whole start-up (hooks, wiring, card). The runs of a mode share one set of folders, as a
// user's starts do; a first, uncounted run makes them (web storage, desktop entry).
//   node --import tsx bench/startup.ts [runs] [--offscreen] [--xvfb]      (both modes by default)
import { cpus, loadavg } from "node:os";
import { Dirs, startApp } from "../tests/app/harness.ts";
import { Desktop, modesFrom } from "./desktop.ts";
import { cpuMs, median, processTree } from "./proc-tree.ts";

const GOAL_MS = 350;
const args = process.argv.slice(2);
const runs = Number(args.find((a) => /^\d+$/.test(a)) ?? 5);
const load = loadavg()[0]!;
const lines: string[] = [];
for (const mode of modesFrom(args)) {
  const dirs = new Dirs();
  const desk = await Desktop.start(mode, dirs);
  const times: number[] = [];
  const cpu: number[] = [];
  const engine: number[] = [];
  const document: number[] = [];
  const channel: number[] = [];
  try {
    for (let i = 0; i <= runs; i++) {
      const opts = desk.options();
      const t0 = Date.now();
      const app = await startApp({ dirs, startUp: true, ...opts });
      try {
        const page = await app.page(30_000);
        const readyAt = await page.evaluate<number>("window.amblyHostReadyAt");
        // Where the time goes: the engine up to the page's navigation, the document and its module
        // script (run before DOMContentLoaded), then the web channel's first answer.
        const [navigationAt, scriptAt] = await page.evaluate<[number, number]>(
          `[performance.timeOrigin, performance.timeOrigin + performance.getEntriesByType("navigation")[0].domContentLoadedEventStart]`,
        );
        if (i > 0) {
          times.push(readyAt - t0);
          engine.push(Math.round(navigationAt - t0));
          document.push(Math.round(scriptAt - navigationAt));
          channel.push(Math.round(readyAt - scriptAt));
          cpu.push(cpuMs(processTree(app.pid)));
        }
      } finally {
        await app.stop();
      }
    }
  } finally {
    await desk.stop();
    dirs.remove();
  }
  const goal = mode === "offscreen" ? `goal ≤ ${GOAL_MS} ms` : "no goal";
  lines.push(
    `${mode.padEnd(9)} page ready at the host: median ${median(times)} ms (${goal}) over ${runs} runs ` +
      `(all: ${times.join(", ")} ms); CPU time of the tree at ready: median ${median(cpu)} ms`,
    `${"".padEnd(9)} medians: exec → the page's navigation ${median(engine)} ms, → document and script run ` +
      `${median(document)} ms, → web channel's first answer ${median(channel)} ms`,
  );
}
for (const l of lines) console.log(l);
console.log(`machine: ${cpus().length} cores, load average at start ${load.toFixed(1)}, at end ${loadavg().map((l) => l.toFixed(1)).join(" ")}`);
