// Commands, argument errors and events through the real bridge of the real binary.
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { release } from "node:os";
import { after, before, describe, test } from "node:test";
import { processTree } from "../../bench/proc-tree.ts";
import { startApp, type App, type Page } from "./harness.ts";

// Custom time slices for ordinary threads came with Linux 6.12; older kernels keep their default.
const [major, minor] = release().split(".").map(Number);
const customSlices = major > 6 || (major === 6 && minor >= 12);

/** Each thread of the processes as "comm: se.slice" (kernels with scheduler statistics only). */
function threadSlices(pids: number[]): string[] {
  const out: string[] = [];
  for (const pid of pids) {
    let tids: string[];
    try {
      tids = readdirSync(`/proc/${pid}/task`);
    } catch {
      continue; // gone
    }
    for (const tid of tids) {
      try {
        const comm = readFileSync(`/proc/${pid}/task/${tid}/comm`, "utf8").trim();
        const slice = /^se\.slice\s*:\s*(\d+)/m.exec(readFileSync(`/proc/${pid}/task/${tid}/sched`, "utf8"));
        if (slice) out.push(`${comm}: ${slice[1]}`);
      } catch {
        /* gone */
      }
    }
  }
  return out;
}

describe("bridge", () => {
  let app: App;
  let page: Page;
  before(async () => {
    app = await startApp();
    page = await app.page();
  });
  after(() => app.dispose());

  test("argument errors name the argument and the command, and the command does not run", async () => {
    assert.equal(await page.evaluate("document.visibilityState"), "hidden", "the window starts hidden");
    const height = () => page.evaluate<number>("window.innerHeight");
    assert.equal(await height(), 120, "the window starts 120 high");

    const cases: [string, Record<string, unknown> | undefined, string][] = [
      ["resize_popup", { height: "120" }, "height"],
      ["resize_popup", {}, "height"],
      ["resize_popup", undefined, "height"],
      ["popup_focusable", {}, "on"],
      ["popup_focusable", { on: 1 }, "on"],
    ];
    for (const [command, args, argument] of cases) {
      const r = await page.invoke(command, args);
      assert.equal(r.ok, false, `${command} ${JSON.stringify(args)}`);
      assert.match(r.error!, new RegExp(`\`${argument}\``));
      assert.match(r.error!, new RegExp(`\`${command}\``));
    }
    assert.equal(await height(), 120, "failed calls left the size alone");

    const unknown = await page.invoke("no_such_command", {});
    assert.equal(unknown.ok, false);
    assert.match(unknown.error!, /unknown command/);
    assert.equal((await page.invoke("Show_popup")).ok, false, "names are case-sensitive");
  });

  test("resize_popup changes innerHeight; extra members are ignored; the width stays 420", async () => {
    await page.invoke("show_popup");
    assert.deepEqual(await page.invoke("resize_popup", { height: 301, width: 999 }), { ok: true, value: null });
    await page.waitFor("window.innerHeight === 301");
    assert.equal(await page.evaluate("window.innerWidth"), 420);
    await page.invoke("resize_popup", { height: 96.9 });
    await page.waitFor("window.innerHeight === 96");
    await page.invoke("resize_popup", { height: -40 });
    await page.waitFor("window.innerHeight === 0");
    await page.invoke("hide_popup");
  });

  test("show and hide change document.visibilityState", async () => {
    await page.waitFor("document.visibilityState === 'hidden'");
    assert.equal((await page.invoke("show_popup")).ok, true);
    await page.waitFor("document.visibilityState === 'visible'");
    // Default place on the offscreen 800-pixel screen: centred at the top.
    assert.deepEqual(await page.evaluate("[window.screenX, window.screenY]"), [190, 0]);
    assert.equal((await page.invoke("hide_popup")).ok, true);
    await page.waitFor("document.visibilityState === 'hidden'");
    assert.equal(app.dirs.readData("popup_pos.json"), null, "no position known: no file");
  });

  test("the page cannot move, resize or close its window by itself", async () => {
    await page.invoke("show_popup");
    await page.waitFor("document.visibilityState === 'visible'");
    const before = await page.evaluate("[window.screenX, window.screenY, innerWidth, innerHeight]");
    await page.evaluate("window.moveTo(5, 5), window.resizeTo(200, 500), window.close(), true");
    await new Promise((r) => setTimeout(r, 300));
    assert.deepEqual(await page.evaluate("[window.screenX, window.screenY, innerWidth, innerHeight]"), before);
    assert.equal(await page.evaluate("document.visibilityState"), "visible");
    assert.equal(app.hasExited, false);
    await page.invoke("hide_popup");
  });

  test("events from several threads arrive complete and in each thread's order", async () => {
    await page.recordEvents("test-seq");
    const threads = 4;
    const count = 500;
    await page.evaluate(`new Promise((r) => window.amblyTestHooks.emitFromThreads(${threads}, ${count}, r))`);
    await page.waitFor(`window.__events.length >= ${threads * count}`);
    const events = await page.events();
    assert.equal(events.length, threads * count);
    const next = new Array(threads).fill(0);
    for (const { payload } of events) {
      const { thread, i } = payload as { thread: number; i: number };
      assert.equal(i, next[thread], `thread ${thread} out of order`);
      next[thread]++;
    }
  });

  test("every thread of the host and its web engine processes runs with the 100 µs time slice", { skip: !customSlices }, async () => {
    await page.invoke("hook_token"); // the page's renderer is up
    const pids = processTree(app.pid);
    assert.ok(pids.length >= 3, `expected the host and its web engine processes, found ${pids.length}`);
    const slices = threadSlices(pids);
    assert.ok(slices.length > 10, "no scheduler statistics in /proc");
    assert.deepEqual(slices.filter((s) => !s.endsWith(": 100000")), []);
  });
});
