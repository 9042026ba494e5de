// The real page in the real binary: its own origin serves the chess script (which no first screen
// waits for) under the page's content policy, and a chess game plays with it.
import assert from "node:assert/strict";
import { after, describe, test } from "node:test";
import { freePort, startApp, type App } from "./harness.ts";
import { playE4AgainstBot } from "./chess-support.ts";

describe("the page", () => {
  let app: App | undefined;
  after(() => app?.dispose());

  test("a chess game (developer route) shows its board; the user plays e4 and the bot answers", async () => {
    const port = await freePort();
    app = await startApp({ startUp: true, env: { AMBLY_PORT: String(port), AMBLY_DEV: "" } });
    const page = await app.page();
    // A first start with no agents ends on the setup screen; a game started before it came would be
    // replaced by it.
    await page.waitFor(`document.querySelector(".card .agent-row") !== null`, 20_000);
    // Against a bot the user plays white: black's pieces stand at the top before the move.
    const home = await playE4AgainstBot(page, port);
    assert.equal(home, "♜♞♝♛♚♝♞♜♟♟♟♟♟♟♟♟");
  });
});
