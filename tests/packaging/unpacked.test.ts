// The app as packaged: the binary unpacked from the .deb into a scratch root, started headless with
// no build tree in reach. Run by tests/packaging/check-packages.sh with
//   AMBLY_PKG_BIN   the unpacked binary (<root>/usr/bin/ambly)
//   AMBLY_PKG_ROOT  the scratch root
//   AMBLY_BIN       the build tree's binary (the harness's default)
import assert from "node:assert/strict";
import { existsSync, readFileSync, readlinkSync, realpathSync } from "node:fs";
import { join } from "node:path";
import { after, describe, test } from "node:test";
import { clickText, clickWhenSteady } from "../app/agents-support.ts";
import { AMBLY_BIN, APP_ID, Dirs, freePort, run, startApp, waitUntil, type App } from "../app/harness.ts";
import { hookRequest, rawCall } from "../app/hook_call.ts";
import { processTree } from "../../bench/proc-tree.ts";

const pkgBin = process.env.AMBLY_PKG_BIN;
const pkgRoot = process.env.AMBLY_PKG_ROOT;
if (!pkgBin || !pkgRoot) throw new Error("AMBLY_PKG_BIN and AMBLY_PKG_ROOT must name the unpacked package");

const entryName = `${APP_ID}.desktop`;

describe("the packaged binary, unpacked", () => {
  const dirs = new Dirs();
  const handlerEntry = join(dirs.root, "data", "applications", entryName);
  let app: App | undefined;
  after(async () => {
    await app?.stop();
    if (process.exitCode === undefined || process.exitCode === 0) dirs.remove();
  });

  test("a build tree registers itself per user; the packaged binary removes that entry and writes none", async () => {
    const dev = await startApp({ bin: AMBLY_BIN, dirs });
    try {
      await dev.page();
      await waitUntil(() => existsSync(handlerEntry), "the build tree's per-user handler entry");
      assert.ok(readFileSync(handlerEntry, "utf8").includes(`Exec="${realpathSync(AMBLY_BIN)}" %u\n`));
    } finally {
      await dev.stop();
    }

    const port = await freePort();
    app = await startApp({ bin: pkgBin, dirs, startUp: true, env: { AMBLY_PORT: String(port) } });
    const page = await app.page();
    await waitUntil(() => !existsSync(handlerEntry), "the stale per-user handler entry to be removed");

    // The page and its assets come from the binary itself: the card runs and a bot game starts.
    const token = await waitUntil(() => dirs.readData("hook_token"), "the hook token");
    await rawCall(port, hookRequest({ state: "busy", src: "claude", token: token!, host: `127.0.0.1:${port}` }));
    await page.waitFor(`document.visibilityState === "visible" && document.querySelector(".card .pill")`, 10_000);
    await clickWhenSteady(page, ".card .pill .pill-text");
    await page.waitFor(`document.querySelector(".card .tile")`);
    await clickText(page, "Tic-tac-toe");
    await page.waitFor(`document.querySelector(".card .ttt-board")`, 10_000);
    assert.equal(existsSync(handlerEntry), false, "the packaged binary writes no per-user entry");
    // The engine's processes run the engine program of the package, found from the binary's folder.
    const engine = realpathSync(join(pkgRoot, "usr", "libexec", "ambly", "ambly-webengine"));
    const children = processTree(app.pid).filter((pid) => pid !== app!.pid);
    assert.ok(children.length >= 2, "a zygote and a renderer");
    for (const pid of children) assert.equal(readlinkSync(`/proc/${pid}/exe`), engine);
  });

  test("--autostart off hides the packaged autostart entry for this user; on brings it back", async () => {
    const override = join(dirs.root, "config", "autostart", entryName);
    const env = { ...process.env, ...dirs.env(), XDG_CONFIG_DIRS: join(pkgRoot, "etc", "xdg") };
    assert.ok(existsSync(join(pkgRoot, "etc", "xdg", "autostart", entryName)), "the package's autostart entry");

    const off = await run(pkgBin, ["--autostart", "off"], env);
    assert.equal(off.code, 0, off.stderr);
    assert.match(readFileSync(override, "utf8"), /^Hidden=true$/m);

    const on = await run(pkgBin, ["--autostart", "on"], env);
    assert.equal(on.code, 0, on.stderr);
    assert.match(on.stdout, /will start at login/);
    assert.equal(existsSync(override), false);

    const bad = await run(pkgBin, ["--autostart", "maybe"], env);
    assert.equal(bad.code, 2);
    assert.match(bad.stderr, /usage: ambly --autostart on\|off/);
  });
});
