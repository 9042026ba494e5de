// Timer accuracy in the hidden popup: the card's 160 ms and 3000 ms waits run while it is hidden.
// Prints the measured delays of chained timeouts (Chromium aligns hidden pages' timers to whole
// seconds unless the host starts it with --disable-background-timer-throttling). The real page runs
// its start-up (which shows the setup on a first run); the popup is then hidden.
//   node --import tsx bench/hidden-timers.ts
import { startApp } from "../tests/app/harness.ts";

const app = await startApp({ startUp: true });
try {
  const page = await app.page(30_000);
  await page.waitFor("document.querySelector('#app')?.childElementCount > 0", 15_000);
  await page.invoke("hide_popup");
  await page.waitFor("document.visibilityState === 'hidden'");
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
