// Timer accuracy in the hidden popup: the card's 160 ms and 3000 ms waits run while it is hidden.
// Prints the measured delays of chained timeouts (Chromium aligns hidden pages' timers to whole
// seconds unless the host starts it with --disable-background-timer-throttling).
//   node --import tsx bench/hidden-timers.ts
import { startApp } from "../tests/app/harness.ts";

const app = await startApp();
try {
  const page = await app.page();
  const measure = (ms: number, n: number) =>
    page.evaluate<number[]>(`(async () => {
      const out = [];
      for (let i = 0; i < ${n}; i++) {
        const t = performance.now();
        await new Promise((r) => setTimeout(r, ${ms}));
        out.push(Math.round(performance.now() - t));
      }
      return out;
    })()`);
  const state = await page.evaluate("document.visibilityState");
  console.log(`visibility ${state}: setTimeout(160) x5 -> ${(await measure(160, 5)).join(", ")} ms`);
  console.log(`visibility ${state}: setTimeout(3000) x2 -> ${(await measure(3000, 2)).join(", ")} ms`);
  console.log(`visibility ${state}: setTimeout(16) x5 -> ${(await measure(16, 5)).join(", ")} ms`);
} finally {
  await app.dispose();
}
