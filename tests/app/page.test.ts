// The real page in the real binary: its own origin serves the chess script (which no first screen
// waits for) under the page's content policy, and a chess game plays with it.
import assert from "node:assert/strict";
import { after, describe, test } from "node:test";
import { freePort, startApp, type App } from "./harness.ts";
import { HOOK_REPLY, rawCall } from "./hook_call.ts";

const SQUARES = `[...document.querySelectorAll(".card .chess-board .sq")]`;
/** The black pieces' home ranks, as the board shows them. */
const BLACK_RANKS = `${SQUARES}.filter((q) => /[78]$/.test(q.dataset.sq)).map((q) => q.textContent || "-").join("")`;

describe("the page", () => {
  let app: App | undefined;
  after(() => app?.dispose());

  test("a chess game (developer route) shows its board; the user plays e4 and the bot answers", async () => {
    const port = await freePort();
    app = await startApp({ startUp: true, env: { AMBLY_PORT: String(port), AMBLY_DEV: "" } });
    const page = await app.page();
    // The page listens for "dev-start" from the moment its card is made; an earlier one is lost.
    await page.waitFor(`document.querySelector(".card") !== null`);
    assert.equal(await rawCall(port, "GET /dev/start/chess HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), HOOK_REPLY);
    await page.waitFor(`${SQUARES}.length === 64 && ${SQUARES}.filter((q) => q.textContent).length === 32`, 10_000);
    const home = await page.evaluate<string>(BLACK_RANKS);
    assert.equal(home, "♜♞♝♛♚♝♞♜♟♟♟♟♟♟♟♟");
    // Against a bot the user plays white.
    await page.waitFor(`!document.querySelector('.card .sq[data-sq="e2"]').disabled`);
    await page.click('.card .sq[data-sq="e2"]');
    await page.click('.card .sq[data-sq="e4"]');
    await page.waitFor(`document.querySelector('.card .sq[data-sq="e4"]').textContent === "♙"`);
    await page.waitFor(`${BLACK_RANKS} !== ${JSON.stringify(home)}`, 10_000);
  });
});
