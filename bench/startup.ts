// Cold start of the process: from exec of `ambly` to the page's load reaching the host (the page's
// first answer from the host over the web channel, stamped by the page itself), median of 5 runs,
// offscreen. The runs share one set of folders, as a user's starts do; a first, uncounted run
// makes them (web storage, desktop entry).
//   node --import tsx bench/startup.ts [runs]
import { cpus, loadavg } from "node:os";
import { Dirs, startApp } from "../tests/app/harness.ts";
import { cpuMs, processTree } from "./proc-tree.ts";

const runs = Number(process.argv[2] ?? 5);
const dirs = new Dirs();
const times: number[] = [];
const cpu: number[] = [];
try {
  for (let i = 0; i <= runs; i++) {
    const t0 = Date.now();
    const app = await startApp({ dirs });
    try {
      const page = await app.page(30_000);
      const readyAt = await page.evaluate<number>("window.amblyHostReadyAt");
      if (i > 0) {
        times.push(readyAt - t0);
        cpu.push(cpuMs(processTree(app.pid)));
      }
    } finally {
      await app.stop();
    }
  }
} finally {
  dirs.remove();
}
times.sort((a, b) => a - b);
const median = times[Math.floor(times.length / 2)];
console.log(`start-up to page ready at the host: median ${median} ms over ${runs} runs (all: ${times.join(", ")} ms)`);
cpu.sort((a, b) => a - b);
console.log(`CPU time of the process tree at ready (a little after): median ${cpu[Math.floor(cpu.length / 2)]} ms`);
console.log(`machine: ${cpus().length} cores, load average ${loadavg().map((l) => l.toFixed(1)).join(" ")}`);
