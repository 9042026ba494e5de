// "Show" in the real application on a real X desktop: Xvfb with an EWMH window manager (openbox),
// a terminal (xterm) running a fake agent whose installed hook reports that it needs the user, and
// a second terminal on top of it. Clicking "Show" on the banner must make the agent's terminal the
// active window, as xdotool reads it from the window manager.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { spawn, type ChildProcess } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { Dirs, freePort, run, startApp, startXvfb, waitUntil, type App, type Page } from "./harness.ts";
import { claudeFile, clickText, installedCommand, makeHome } from "./agents-support.ts";

/** The active window's owning process, as xdotool reads it; null when none is active. */
async function activePid(display: string): Promise<number | null> {
  const r = await run("xdotool", ["getactivewindow", "getwindowpid"], { ...process.env, DISPLAY: display });
  const pid = Number.parseInt(r.stdout.trim(), 10);
  return r.code === 0 && Number.isInteger(pid) ? pid : null;
}

describe("Show", () => {
  const dirs = new Dirs();
  const children: ChildProcess[] = [];
  let xvfb: Awaited<ReturnType<typeof startXvfb>>;
  let app: App | undefined;
  let page: Page;
  let port = 0;

  /** Starts `cmd` on the test's display, to be ended by its pid when the test is over. */
  function start(cmd: string, args: string[], env: Record<string, string> = {}): ChildProcess {
    const child = spawn(cmd, args, { env: { ...process.env, DISPLAY: xvfb.display, ...env }, stdio: "ignore" });
    children.push(child);
    return child;
  }

  before(async () => {
    makeHome(dirs);
    xvfb = await startXvfb("1280x800x24");
    const xenv = { ...process.env, DISPLAY: xvfb.display };
    start("openbox", ["--sm-disable"]);
    // The window manager is up once it names itself on the root window.
    await waitUntil(async () => (await run("xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"], xenv)).stdout.includes("window id"), "openbox");
    port = await freePort();
    app = await startApp({ startUp: true, dirs, display: xvfb.display, env: { AMBLY_PORT: String(port) } });
    page = await app.page();
    await page.waitFor(`document.querySelectorAll(".card .agent-row").length === 4`);
    await clickText(page, "Connect");
    await page.waitFor(`[...document.querySelectorAll(".card .agent-row")][0].innerText.includes("Connected")`);
    await clickText(page, "Done");
  });

  after(async () => {
    await app?.stop();
    for (const child of children) if (child.exitCode === null && child.pid) process.kill(child.pid, "SIGKILL");
    await xvfb?.stop();
    if (process.exitCode === undefined || process.exitCode === 0) dirs.remove();
  });

  test("brings the terminal of the agent that needs the user to the front", async () => {
    // The fake agent: asks for a permission through the installed entry, with Claude Code's JSON on
    // standard input, then keeps running as a real agent would. Its entry names the default port; the
    // app listens on a free one (and on its socket in the runtime folder, which the hook tries first).
    const command = installedCommand(claudeFile(dirs), "PermissionRequest").replace("127.0.0.1:47821", `127.0.0.1:${port}`);
    assert.match(command, /ambly-hook'? /, "the entry runs the hook program, which passes the agent's pid");
    const agent = join(dirs.root, "agent.sh");
    writeFileSync(
      agent,
      `printf '%s' '{"session_id":"s-show","cwd":"/home/u/shop","hook_event_name":"PermissionRequest","tool_name":"Bash"}' | sh -c "$AMBLY_TEST_HOOK"\n` +
        `exec sleep 600\n`,
    );
    const agentTerm = start("xterm", ["-title", "agent", "-e", "sh", agent], { ...dirs.env(), AMBLY_TEST_HOOK: command });
    await page.waitFor(`document.querySelector(".attention .show")`, 15_000);
    assert.match(await page.evaluate<string>(`document.querySelector(".attention").innerText`), /Claude Code needs you · shop/);

    // Another terminal opens over it and takes the focus.
    const other = start("xterm", ["-title", "other", "-e", "sleep", "600"]);
    await waitUntil(async () => (await activePid(xvfb.display)) === other.pid, "the other terminal is active");

    await page.click(".attention .show");
    await waitUntil(async () => (await activePid(xvfb.display)) === agentTerm.pid, "the agent's terminal is active", 5000);
    // Found and shown: the banner's line stays as it was.
    assert.match(await page.evaluate<string>(`document.querySelector(".attention").innerText`), /Claude Code needs you · shop/);
  });

  test("a process in no window of the desktop is said to be where it runs instead", async () => {
    // This test runner's own process has no window on the test's display.
    const reply = await page.invoke("show_agent", { pid: process.pid });
    assert.deepEqual(reply, { ok: true, value: { shown: false, where: "" } });
    for (const pid of [0, -1, 1.5, 2 ** 31]) {
      const bad = await page.invoke("show_agent", { pid });
      assert.equal(bad.ok, false, String(pid));
    }
  });
});
