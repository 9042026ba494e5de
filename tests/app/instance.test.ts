// Start-up: single instance, deep links, developer mode, clean exit on signals, saved position.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { AMBLY_BIN, APP_ID, Dirs, startApp, sleep, waitUntil } from "./harness.ts";

describe("single instance and deep links", () => {
  test("a later start hands its link to the running instance and exits 0; other argument lists change nothing", async () => {
    const first = await startApp();
    try {
      const page = await first.page();
      await page.recordEvents("deep-link");
      assert.equal(await page.evaluate("window.amblyHost.currentLinks()"), null);

      const t0 = Date.now();
      const second = await startApp({ dirs: first.dirs, args: ["ambly://join/abcd"], devtools: false });
      assert.deepEqual(await second.exited, { code: 0, signal: null });
      const handOverMs = Date.now() - t0;
      await page.waitFor("window.__events.length === 1");
      assert.deepEqual(await page.events(), [{ event: "deep-link", payload: ["ambly://join/abcd"] }]);
      assert.deepEqual(await page.evaluate("window.amblyHost.currentLinks()"), ["ambly://join/abcd"]);
      assert.ok(handOverMs < 5000, `second start took ${handOverMs} ms`);

      for (const args of [[], ["ambly://join/one", "ambly://join/two"], ["https://example.com/join/x"]]) {
        const later = await startApp({ dirs: first.dirs, args, devtools: false });
        assert.deepEqual(await later.exited, { code: 0, signal: null }, JSON.stringify(args));
      }
      await sleep(300);
      assert.equal((await page.events()).length, 1, "no further event");
      assert.deepEqual(await page.evaluate("window.amblyHost.currentLinks()"), ["ambly://join/abcd"]);
      assert.equal(await page.evaluate("document.visibilityState"), "hidden", "nothing was shown");
    } finally {
      await first.dispose();
    }
  });

  test("AMBLY_DEV set to the empty value runs a second instance fully; the start link is current", async () => {
    const first = await startApp();
    try {
      await first.page();
      const dev = await startApp({ dirs: first.dirs, env: { AMBLY_DEV: "" }, args: ["ambly://join/dev1"] });
      const page = await dev.page();
      assert.deepEqual(await page.evaluate("window.amblyHost.currentLinks()"), ["ambly://join/dev1"]);
      assert.equal((await page.invoke("show_popup")).ok, true);
      assert.equal(dev.hasExited, false);
      assert.deepEqual(await dev.stop(), { code: 0, signal: null });

      // Start-up registered the link scheme for this user.
      const entry = readFileSync(join(first.dirs.root, "data/applications", `${APP_ID}.desktop`), "utf8");
      assert.match(entry, /^MimeType=x-scheme-handler\/ambly;$/m);
      assert.match(entry, new RegExp(`^Exec="${AMBLY_BIN.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}" %u$`, "m"));
      await waitUntil(() => {
        const list = join(first.dirs.root, "config/mimeapps.list");
        return existsSync(list) && readFileSync(list, "utf8").includes(`x-scheme-handler/ambly=${APP_ID}.desktop`);
      }, "xdg-mime to record the handler");
      assert.equal(first.hasExited, false);
    } finally {
      await first.dispose();
    }
  });
});

describe("lifecycle", () => {
  test("SIGTERM and SIGINT end with status 0 and keep what the page just stored", async () => {
    const dirs = new Dirs();
    try {
      for (const signal of ["SIGTERM", "SIGINT"] as const) {
        const app = await startApp({ dirs });
        const page = await app.page();
        await page.evaluate(`localStorage.setItem("ambly.probe", ${JSON.stringify(signal)}), true`);
        assert.deepEqual(await app.stop(signal), { code: 0, signal: null });
        const again = await startApp({ dirs });
        const p2 = await again.page();
        assert.equal(await p2.evaluate(`localStorage.getItem("ambly.probe")`), signal);
        await again.stop();
      }
    } finally {
      dirs.remove();
    }
  });

  test("a saved position is used at show; an unreadable one is ignored", async () => {
    const dirs = new Dirs();
    try {
      mkdirSync(dirs.dataDir, { recursive: true });
      const cases: [string, [number, number]][] = [
        ['{"x":-40,"y":12.75}', [-40, 13]],
        ['{"x":"12","y":3}', [190, 0]],
      ];
      for (const [text, expected] of cases) {
        writeFileSync(dirs.dataFile("popup_pos.json"), text);
        const app = await startApp({ dirs });
        const page = await app.page();
        await page.invoke("show_popup");
        await page.waitFor("document.visibilityState === 'visible'");
        assert.deepEqual(await page.evaluate("[window.screenX, window.screenY]"), expected, text);
        await page.invoke("hide_popup");
        assert.equal(dirs.readData("popup_pos.json"), text.startsWith('{"x":-40') ? '{"x":-40.0,"y":12.75}' : text);
        await app.stop();
      }
    } finally {
      dirs.remove();
    }
  });
});
