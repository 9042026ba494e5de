// The product's page (ui/main.ts, its real start-up, transports and card) over a scripted host, built
// with and without a relay. With none chosen, the page must open no connection at all beyond its
// own origin, and the card must leave out what a relay would serve.
import { after, describe, test } from "node:test";
import assert from "node:assert/strict";
import { join, resolve } from "node:path";
import type { Page } from "playwright-core";
import { startRig, TEST_RELAY, type Rig } from "./harness.ts";

const MAIN = resolve(import.meta.dirname, "../../ui/main.ts");
const rigs: Rig[] = [];
after(async () => {
  for (const r of rigs) await r.close();
});

/**
 * A host for the page, installed before its script runs: fixed answers, events raised by the test.
 * Plain script text, since it runs in the page before anything is bundled there.
 */
const INSTALL_HOST = `
  const listeners = {};
  const answers = {
    hook_token: "0123456789abcdef0123456789abcdef",
    host_os: "linux",
    lan_start: ["18c2f1a2b3c4d5e6f4d2", "Jane"],
    detect_agents: [],
    read_clipboard: "ambly://join/k7m2qx",
  };
  window.hostCommands = [];
  window.amblyTestHost = {
    invoke(command) {
      window.hostCommands.push(command);
      return Promise.resolve(command in answers ? answers[command] : null);
    },
    listen(event, cb) {
      (listeners[event] = listeners[event] || []).push(cb);
      return () => {};
    },
    currentLinks: () => Promise.resolve(null),
    onLinks: () => () => {},
    startDrag() {},
  };
  window.emitHost = (event, payload) => (listeners[event] || []).forEach((cb) => cb(payload));
`;

interface Seen {
  page: Page;
  outside: string[];
  sockets: string[];
  blocked: string[];
}

async function openPage(rig: Rig): Promise<Seen> {
  const ctx = await rig.browser.newContext({ viewport: { width: 420, height: 720 }, reducedMotion: "reduce" });
  const page = await ctx.newPage();
  const seen: Seen = { page, outside: [], sockets: [], blocked: [] };
  page.on("request", (r) => {
    if (!r.url().startsWith(rig.url)) seen.outside.push(r.url());
  });
  page.on("websocket", (ws) => seen.sockets.push(ws.url()));
  page.on("console", (m) => {
    if (/Content Security Policy/i.test(m.text())) seen.blocked.push(m.text());
  });
  await page.addInitScript({ content: INSTALL_HOST });
  page.on("pageerror", (e) => seen.blocked.push(`page error: ${e}`));
  await page.goto(rig.url);
  await page.waitForSelector("#app .card", { state: "attached" });
  return seen;
}

describe("the product page, with and without a relay", () => {
  for (const relay of ["", TEST_RELAY]) {
    const on = relay !== "";
    test(on ? `with a relay (${relay}): it connects and offers everything` : "with no relay: nothing leaves the page, and the card says so where it matters", async () => {
      const rig = await startRig(MAIN, relay);
      rigs.push(rig);
      const { page, outside, sockets, blocked } = await openPage(rig);
      const emit = (event: string, payload: unknown) =>
        page.evaluate(([e, p]) => (window as unknown as { emitHost: (e: string, p: unknown) => void }).emitHost(e, p), [event, payload] as const);
      // First run: with a relay the invitation in the clipboard is offered; without one it is not.
      if (on) {
        await page.waitForSelector(".card .lead");
        assert.equal(await page.locator(".card .lead").textContent(), "Join office K7M2QX?");
        await page.getByRole("button", { name: "Not now" }).click();
      }
      // Then the setup screen, since no agent has hooks yet.
      await page.waitForFunction(() => document.querySelector(".card header .title")?.textContent === "Ambly");
      await page.getByRole("button", { name: "Close" }).click();
      await emit("tray", "play");
      await page.waitForSelector(".card .tile");
      const titles = await page.locator(".card header button").evaluateAll((b) => b.map((x) => x.getAttribute("title")));
      assert.deepEqual(titles, on ? ["Send feedback", "Invite a colleague", "Close"] : ["Close"]);
      assert.equal(await page.locator(".card .nearby-ask").count(), on ? 1 : 0);
      await page.getByRole("button", { name: "Tic-tac-toe" }).click();
      await page.waitForSelector(".card .ttt-cell", { timeout: 5000 });
      await emit("tray", "nearby");
      // A game is on: the tray's nearby item waits; leave the game and ask again.
      await page.getByRole("button", { name: "Back to games" }).click();
      await emit("tray", "nearby");
      if (on) assert.equal(await page.locator(".card header .title").textContent(), "Nearby play");
      else assert.equal(await page.locator(".card .pill-text").textContent(), "Nearby play needs a relay: add the line relay = wss://HOST to ambly.conf, then start Ambly again.");
      await page.waitForTimeout(300);
      if (on) {
        assert.deepEqual([...new Set(sockets)], [`${TEST_RELAY}/ws`]);
      } else {
        assert.deepEqual(sockets, [], "no WebSocket");
        assert.deepEqual(outside, [], "no request beyond the page's own files");
        assert.deepEqual(blocked, [], "nothing even tried and was blocked by the policy");
      }
      const commands = await page.evaluate(() => (window as unknown as { hostCommands: string[] }).hostCommands);
      assert.ok(commands.includes("lan_start"), "players are still looked for on the LAN");
      await page.context().close();
    });
  }
});

describe("what was wrong with the relay setting", () => {
  test("the card shows each problem whole, with the file and the line, once it is not in use, and keeps it", async () => {
    const rig = await startRig(MAIN, "");
    rigs.push(rig);
    const problems = [
      '/home/jane/.config/app.ambly.desktop/ambly.conf, line 1: unknown setting "relais" ignored (Ambly reads only "relay")',
      '/home/jane/.config/app.ambly.desktop/ambly.conf, line 2: relay "<b>relay.example.com</b>" refused (write wss://host, ws://host:port, https://host or none); no relay is used',
    ];
    const ctx = await rig.browser.newContext({ viewport: { width: 420, height: 720 }, reducedMotion: "reduce" });
    const page = await ctx.newPage();
    // The host serves index.html with the problems in a meta tag, as relay_setting.cpp writes it.
    await page.route(rig.url, async (route) => {
      const response = await route.fetch();
      const attr = JSON.stringify(problems).replace(/&/g, "&amp;").replace(/"/g, "&quot;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
      const body = (await response.text()).replace("<script", `<meta name="ambly-settings-problems" content="${attr}" />\n<script`);
      await route.fulfill({ response, body });
    });
    await page.addInitScript({ content: INSTALL_HOST });
    await page.addInitScript(() => {
      const seen: string[] = [];
      (window as unknown as { seenTexts: string[] }).seenTexts = seen;
      new MutationObserver(() => {
        const t = document.querySelector(".card")?.textContent ?? "";
        if (t && seen[seen.length - 1] !== t) seen.push(t);
      }).observe(document, { subtree: true, childList: true, characterData: true });
    });
    await page.goto(rig.url);
    // First the setup screen (no agent has hooks yet): the notices wait until it is closed.
    await page.waitForFunction(() => document.querySelector(".card header .title")?.textContent === "Ambly");
    await page.waitForTimeout(700);
    const texts = () => page.evaluate(() => (window as unknown as { seenTexts: string[] }).seenTexts);
    assert.ok(!(await texts()).some((t) => t.includes("relais")), "nothing over the setup screen");
    await page.getByRole("button", { name: "Close" }).click();
    for (const problem of problems) {
      await page.waitForFunction((p) => document.querySelector(".card")?.textContent?.includes(p), problem, { timeout: 20_000 });
    }
    // Both whole on the game menu at once, as text, and still there after the time a notice had.
    assert.deepEqual(await page.locator(".card .settings-problem").allTextContents(), problems);
    assert.equal(await page.locator(".card .settings-problem b").count(), 0, "the text is shown as text");
    await page.waitForTimeout(3000);
    assert.equal(await page.locator(".card .settings-problem").count(), 2, "it stays");
    await ctx.close();
  });
});
