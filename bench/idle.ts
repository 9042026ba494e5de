// Idle cost with the popup hidden: summed PSS of the whole process tree and its context switches
// per second over a 20 s window, offscreen, without the DevTools server.
//   node --import tsx bench/idle.ts [settle_seconds] [window_seconds]
import { sleep, startApp } from "../tests/app/harness.ts";
import { readFileSync } from "node:fs";
import { processTree, pssKb, switchesBetween, switchesByThread } from "./proc-tree.ts";

const settle = Number(process.argv[2] ?? 8);
const windowS = Number(process.argv[3] ?? 20);
const app = await startApp({ devtools: false });
try {
  await sleep(settle * 1000);
  const before = switchesByThread(processTree(app.pid));
  await sleep(windowS * 1000);
  const tree = processTree(app.pid);
  const after = switchesByThread(tree);
  const pss = pssKb(tree);
  const threads = after.size;
  console.log(
    `idle (popup hidden, ${tree.length} processes, ${threads} threads): ` +
      `PSS ${(pss / 1024).toFixed(1)} MB, ${(switchesBetween(before, after) / windowS).toFixed(2)} context switches/s over ${windowS} s`,
  );
  // The busiest threads, to see who wakes up.
  const busiest = [...after]
    .map(([tid, n]) => [tid, n - (before.get(tid) ?? 0)] as const)
    .filter(([, n]) => n > 0)
    .sort((a, b) => b[1] - a[1])
    .slice(0, 6)
    .map(([tid, n]) => {
      let name = "?";
      try {
        name = readFileSync(`/proc/${tid.replace("/", "/task/")}/comm`, "utf8").trim();
      } catch { /* gone */ }
      return `${name} ${n}`;
    });
  console.log(`busiest threads (switches in the window): ${busiest.join(", ")}`);
} finally {
  await app.dispose();
}
