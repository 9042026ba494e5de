// While the popup is hidden the host and its engine processes give back the code pages they ran
// (they stay in the page cache), and the card works as before when it shows again.
import assert from "node:assert/strict";
import { readFileSync, readlinkSync } from "node:fs";
import { dirname, join } from "node:path";
import { after, describe, test } from "node:test";
import { freePort, startApp, waitUntil, type App } from "./harness.ts";
import { playE4AgainstBot } from "./chess-support.ts";
import { processKind, processTree } from "../../bench/proc-tree.ts";

/** Resident kB of a process's executable mappings of the web engine's library. */
function engineCodeKb(pid: number): number {
  let kb = 0;
  let code = false;
  for (const line of readFileSync(`/proc/${pid}/smaps`, "utf8").split("\n")) {
    const head = /^[0-9a-f]+-[0-9a-f]+ (\S+) .*?(\S*)$/.exec(line);
    if (head) {
      code = head[1] === "r-xp" && head[2]!.includes("libQt6WebEngineCore");
      continue;
    }
    const rss = /^Rss:\s+(\d+) kB/.exec(line);
    if (code && rss) kb += Number(rss[1]);
  }
  return kb;
}

describe("memory while the popup is hidden", () => {
  let app: App | undefined;
  after(() => app?.dispose());

  test("the host and the renderer drop their code pages, and a game played afterwards works", async () => {
    const port = await freePort();
    app = await startApp({ startUp: true, env: { AMBLY_PORT: String(port), AMBLY_DEV: "" } });
    const page = await app.page();
    await page.waitFor(`document.querySelector(".card") !== null`);
    const tree = processTree(app.pid);
    const renderer = tree.find((pid) => processKind(pid, app!.pid) === "renderer");
    assert.ok(renderer, "no renderer process");
    // The engine's processes run Ambly's engine program, which the host finds beside itself.
    const engineProgram = join(dirname(readlinkSync(`/proc/${app.pid}/exe`)), "ambly-webengine");
    for (const pid of tree.filter((p) => p !== app!.pid)) assert.equal(readlinkSync(`/proc/${pid}/exe`), engineProgram);

    await page.invoke("hide_popup");
    const before = { host: engineCodeKb(app.pid), renderer: engineCodeKb(renderer) };
    assert.ok(before.host > 10_000 && before.renderer > 10_000, `code resident after start-up: ${JSON.stringify(before)}`);
    // Five seconds after the hide.
    await waitUntil(
      () => engineCodeKb(app!.pid) < before.host / 3 && engineCodeKb(renderer) < before.renderer / 3,
      `code pages given back (before: ${JSON.stringify(before)})`,
      12_000,
      250,
    );

    // The card shows again and a chess game runs on code faulted back in.
    await playE4AgainstBot(page, port);
    assert.equal(await page.evaluate("document.visibilityState"), "visible");
    assert.equal(processTree(app.pid).includes(renderer), true, "the same renderer runs the page");
  });
});
