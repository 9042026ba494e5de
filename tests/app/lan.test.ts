// The real application where no Avahi daemon can be reached (the harness gives every app a system
// bus address that leads nowhere): `lan_start` fails with Avahi's own text, a later call tries again,
// and the other LAN commands quietly do nothing.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { startApp, type App, type Page } from "./harness.ts";

let app: App;
let page: Page;

before(async () => {
  app = await startApp();
  page = await app.page();
});

after(async () => {
  await app.dispose();
});

test("without an Avahi daemon lan_start fails with a clear text, every time", async () => {
  await page.recordEvents("lan-peers", "lan-inbound", "lan-line", "lan-closed");
  for (let i = 0; i < 2; i++) {
    const r = await page.invoke("lan_start");
    assert.deepEqual(r, { ok: false, error: "Daemon not running" });
  }
  for (const [command, args] of [
    ["lan_connect", { conn: "j0", peerId: "someone" }],
    ["lan_send", { conn: "j0", line: "hi" }],
    ["lan_close", { conn: "j0" }],
  ] as const) {
    assert.deepEqual(await page.invoke(command, args), { ok: true, value: null }, command);
  }
  assert.deepEqual(await page.events(), []);
  // A wrongly named argument is refused before the command runs.
  const bad = await page.invoke("lan_connect", { conn: "j1", peer_id: "x" });
  assert.equal(bad.ok, false);
  assert.match(String(bad.error), /peerId/);
});
