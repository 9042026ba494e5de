// Flows that need a real window system: the tray over D-Bus and the user's drag of the card,
// on a private Xvfb with a private session bus.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { Dirs, TrayHost, run, startApp, startSessionBus, startXvfb, waitUntil } from "./harness.ts";

describe("on a desktop", () => {
  let xvfb: Awaited<ReturnType<typeof startXvfb>>;
  let bus: Awaited<ReturnType<typeof startSessionBus>>;
  let tray: TrayHost;
  const dirs = new Dirs();
  before(async () => {
    xvfb = await startXvfb();
    bus = await startSessionBus(dirs.root);
    tray = await TrayHost.start(bus.address);
  });
  after(async () => {
    await tray?.stop();
    await bus?.stop();
    await xvfb?.stop();
    dirs.remove();
  });

  test("a drag recorded while dragging is saved at the next hide and used after a restart", async () => {
    const env = { DBUS_SESSION_BUS_ADDRESS: bus.address };
    const app = await startApp({ dirs, display: xvfb.display, env });
    try {
      const page = await app.page();
      await page.invoke("show_popup");
      await page.waitFor("document.visibilityState === 'visible'");
      assert.deepEqual(await page.evaluate("[window.screenX, window.screenY]"), [750, 0], "centred at the top");

      const xenv = { ...process.env, DISPLAY: xvfb.display };
      const search = await run("xdotool", ["search", "--onlyvisible", "--name", "^Ambly$"], xenv);
      const wid = search.stdout.trim().split("\n")[0]!;
      assert.ok(wid, `window not found: ${search.stderr}`);

      // Moved by the window system while no drag is announced: not remembered.
      await run("xdotool", ["windowmove", wid, "100", "100"], xenv);
      await page.waitFor("window.screenX === 100");
      await page.invoke("hide_popup");
      assert.equal(dirs.readData("popup_pos.json"), null);

      await page.invoke("show_popup");
      await page.invoke("begin_drag");
      await run("xdotool", ["windowmove", wid, "333", "222"], xenv);
      await page.waitFor("window.screenX === 333 && window.screenY === 222");
      await page.invoke("hide_popup");
      assert.equal(dirs.readData("popup_pos.json"), '{"x":333.0,"y":222.0}');
    } finally {
      await app.stop();
    }

    const again = await startApp({ dirs, display: xvfb.display, env });
    try {
      const page = await again.page();
      await page.invoke("show_popup");
      await page.waitFor("document.visibilityState === 'visible'");
      await page.waitFor("window.screenX === 333 && window.screenY === 222");
    } finally {
      await again.stop();
    }
  });

  test("the tray menu holds the five items; each raises tray with its id, quit exits 0", async () => {
    const app = await startApp({ dirs, display: xvfb.display, env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
    try {
      const page = await app.page();
      await page.recordEvents("tray");
      const labels = (await tray.menu()).map((i) => i.label);
      assert.deepEqual(labels, ["Play a game now", "Connect agents\u2026", "Nearby play\u2026", "Remove agent hooks", "Quit Ambly"]);
      for (const label of labels.slice(0, 4)) await tray.click(label);
      await page.waitFor("window.__events.length === 4");
      assert.deepEqual((await page.events()).map((e) => e.payload), ["play", "connect", "nearby", "uninstall"]);
      assert.equal(await page.evaluate("document.visibilityState"), "hidden", "the host does not show the card itself");
      await tray.click("Quit Ambly");
      const exit = await Promise.race([app.exited, waitUntil(() => false, "exit after quit", 10_000)]);
      assert.deepEqual(exit, { code: 0, signal: null });
    } finally {
      await app.stop();
    }
  });
});
