// Commands, argument errors and events through the real bridge of the real binary.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { startApp, type App, type Page } from "./harness.ts";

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
});
