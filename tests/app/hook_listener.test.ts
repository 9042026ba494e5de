// The hook listener inside the real binary: agent hooks reach the page as "agent" events through the
// real bridge, with the stored token; anything else gets the same reply and raises nothing.
import assert from "node:assert/strict";
import { createServer, type Server } from "node:net";
import { after, before, describe, test } from "node:test";
import { freePort, startApp, waitUntil, type App, type Page } from "./harness.ts";
import { HOOK_REPLY, hookRequest, rawCall } from "./hook_call.ts";

describe("hook listener", () => {
  let app: App;
  let page: Page;
  let port: number;
  let token: string;
  before(async () => {
    port = await freePort();
    app = await startApp({ env: { AMBLY_PORT: String(port) } });
    page = await app.page();
    await page.recordEvents("agent", "dev-start");
    token = (await page.invoke("hook_token")).value as string;
  });
  after(() => app.dispose());

  test("the listener holds the token stored in the data folder", async () => {
    assert.match(token, /^[0-9a-f]{32}$/);
    assert.equal(app.dirs.readData("hook_token"), token);
  });

  test("a busy hook with the stored token raises agent busy for claude in the page", async () => {
    assert.equal(await rawCall(port, hookRequest({ state: "busy", src: "claude", token })), HOOK_REPLY);
    await waitUntil(async () => (await page.events()).length >= 1, "the agent event");
    assert.deepEqual(await page.events(), [{ event: "agent", payload: { state: "busy", source: "claude", session: "", project: "" } }]);
  });

  test("wrong token, foreign Host, GET and the developer route raise nothing", async () => {
    const before = (await page.events()).length;
    const refused = [
      hookRequest({ state: "busy", src: "claude", token: token.replace(/.$/, (c) => (c === "0" ? "1" : "0")) }),
      hookRequest({ state: "busy", src: "claude", token, host: "evil.example" }),
      hookRequest({ state: "busy", src: "claude", token, method: "GET" }),
      "GET /dev/start/chess HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
    ];
    for (const request of refused) assert.equal(await rawCall(port, request), HOOK_REPLY);
    // Events from the listener arrive in order, so once this one is in, none of the others came.
    await rawCall(port, hookRequest({ state: "idle", src: "codex", token }));
    await waitUntil(async () => (await page.events()).length > before, "the idle event");
    assert.deepEqual((await page.events()).slice(before), [{ event: "agent", payload: { state: "idle", source: "codex", session: "", project: "" } }]);
  });
});

describe("hook listener start-up", () => {
  let holder: Server | undefined;
  let app: App | undefined;
  after(async () => {
    await app?.dispose();
    holder?.close();
  });

  test("a busy port is reported on standard error and to the page, and the rest of the app runs on", async () => {
    holder = createServer();
    const port = await new Promise<number>((resolve) =>
      holder!.listen(0, "127.0.0.1", () => resolve((holder!.address() as { port: number }).port)),
    );
    // No runtime folder: the port is then the hooks' only way in (with one, they use its socket).
    app = await startApp({ env: { AMBLY_PORT: String(port), XDG_RUNTIME_DIR: undefined } });
    const page = await app.page();
    await waitUntil(() => app!.stderr.includes("agent hooks disabled"), "the port-busy line");
    assert.ok(app.stderr.includes(`ambly: port ${port} busy, agent hooks disabled\n`), app.stderr);
    assert.equal(
      (await page.invoke("hook_listener_problem")).value,
      `Agents can't reach Ambly: another program is using port ${port}. Close it and restart Ambly.`,
    );
    assert.equal((await page.invoke("host_os")).value, "linux");
  });

  test("developer mode opens the developer route", async () => {
    await app?.dispose();
    const port = await freePort();
    app = await startApp({ env: { AMBLY_PORT: String(port), AMBLY_DEV: "" } });
    const page = await app.page();
    await page.recordEvents("agent", "dev-start");
    assert.equal(await rawCall(port, "GET /dev/start/tictactoe HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), HOOK_REPLY);
    await waitUntil(async () => (await page.events()).length >= 1, "the dev-start event");
    assert.deepEqual(await page.events(), [{ event: "dev-start", payload: "tictactoe" }]);
  });
});
