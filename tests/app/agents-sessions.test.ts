// Four agents and several sessions of each, in the real application with real files: a throw-away
// home holding Claude Code's, Codex's, Gemini CLI's and Cursor's folders; the installed hook
// commands run by sh with each agent's own JSON on standard input; the card's state read over
// DevTools; a restart that refreshes every file; removal from the tray, which gives the users'
// Gemini CLI and Cursor files back byte for byte.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { sleep, waitUntil, type Dirs, type Page } from "./harness.ts";
import { AgentsRun, agentRows, cardView, clickText, makeHome, metrics, readText, runHookWith } from "./agents-support.ts";

const NEW_TOKEN = "9a8b7c6d5e4f30211f2e3d4c5b6a7980";

// The users' own files, as the agents write them.
const USER_GEMINI = JSON.stringify(
  {
    theme: "Dracula",
    hooks: {
      disabled: ["secret-scanner"],
      AfterAgent: [{ hooks: [{ name: "chime", type: "command", command: "paplay ~/done.ogg", timeout: 2000 }] }],
    },
    general: { preferredEditor: "vim" },
  },
  null,
  2,
);
const USER_CURSOR = JSON.stringify(
  { version: 1, hooks: { afterFileEdit: [{ command: "./hooks/format.sh" }], stop: [{ command: "./hooks/audit.sh", loop_limit: 3 }] } },
  null,
  2,
);

const files = (dirs: Dirs) => ({
  claude: join(dirs.home, ".claude", "settings.json"),
  codex: join(dirs.home, ".codex", "hooks.json"),
  gemini: join(dirs.home, ".gemini", "settings.json"),
  cursor: join(dirs.home, ".cursor", "hooks.json"),
});
type AgentId = keyof ReturnType<typeof files>;

/**
 * Our command for an event, in either layout (groups holding entries, or Cursor's bare entries);
 * where we hook one event in several groups (Claude Code's notifications), the group whose matcher
 * names `kind`.
 */
function ourCommand(path: string, event: string, kind?: string): string {
  const all: Array<{ matcher?: string; command?: string; hooks?: Array<{ command?: string }> }> =
    JSON.parse(readText(path) ?? "{}").hooks?.[event] ?? [];
  const list = kind === undefined ? all : all.filter((item) => item.matcher?.split("|").includes(kind));
  const commands = list.flatMap((item) => (item.hooks ? item.hooks.map((e) => e.command) : [item.command]));
  const ours = commands.filter((c) => c?.includes("ambly-games"));
  if (ours.length !== 1) throw new Error(`expected one entry of ours for ${event} in ${path}, found ${ours.length}`);
  return ours[0]!;
}

// What each agent hands its hooks on standard input (abridged only where the listener never looks).
const home = "/home/ann/src";
function input(agent: AgentId, event: string, session: string, project: string): string {
  const cwd = `${home}/${project}`;
  switch (agent) {
    case "claude":
      return JSON.stringify({
        session_id: session,
        transcript_path: `/home/ann/.claude/projects/-home-ann-src-${project}/${session}.jsonl`,
        cwd,
        permission_mode: "default",
        hook_event_name: event,
        ...(event === "UserPromptSubmit" ? { prompt: `Make the ${project} tests pass. ${"Be thorough. ".repeat(400)}` } : {}),
        ...(event === "PermissionRequest" ? { tool_name: "Bash", tool_input: { command: "npm test", description: "Run the tests" } } : {}),
        ...(event === "Notification"
          ? { message: "Claude needs your permission to use Bash", notification_type: "permission_prompt" }
          : {}),
        ...(event === "Stop" ? { stop_hook_active: false } : {}),
      });
    case "codex":
      return JSON.stringify({ session_id: session, transcript_path: null, cwd, hook_event_name: event, model: "gpt-5-codex", turn_id: "t1" });
    case "gemini":
      return JSON.stringify({
        session_id: session,
        transcript_path: `/home/ann/.gemini/tmp/${session}.json`,
        cwd,
        hook_event_name: event,
        timestamp: "2026-12-15T21:00:00.000Z",
        ...(event === "BeforeAgent" ? { prompt: "Write the docs" } : {}),
        ...(event === "AfterAgent" ? { prompt: "Write the docs", prompt_response: "Done.", stop_hook_active: false } : {}),
        ...(event === "Notification"
          ? { notification_type: "ToolPermission", message: "Allow run_shell_command?", details: { tool: "run_shell_command" } }
          : {}),
      });
    case "cursor":
      return JSON.stringify({
        conversation_id: session,
        generation_id: `${session}-g1`,
        model: "claude-4.5-sonnet",
        hook_event_name: event,
        cursor_version: "2.0.77",
        workspace_roots: [cwd],
        user_email: "ann@example.com",
        ...(event === "beforeSubmitPrompt" ? { prompt: "Fix the layout", attachments: [] } : { status: "completed", loop_count: 0 }),
      });
  }
}

const BUSY: Record<AgentId, string> = { claude: "UserPromptSubmit", codex: "UserPromptSubmit", gemini: "BeforeAgent", cursor: "beforeSubmitPrompt" };
const IDLE: Record<AgentId, string> = { claude: "Stop", codex: "Stop", gemini: "AfterAgent", cursor: "stop" };

function banner(page: Page): Promise<string[] | null> {
  return page.evaluate<string[] | null>(`(() => {
    const b = document.querySelector(".card .attention .attention-text");
    if (!b) return null;
    // Each line's words, without its "Show".
    const words = (el) => (el.querySelector(".attention-label") ?? el).textContent;
    const lines = [...b.querySelectorAll(".attention-line")].map(words);
    return lines.length ? lines : [words(b)];
  })()`);
}

describe("four agents, several sessions each, end to end", () => {
  const run = new AgentsRun();
  const dirs = run.dirs;
  const f = files(dirs);

  const hook = async (agent: AgentId, event: string, session: string, project: string) =>
    runHookWith(
      ourCommand(f[agent], event, agent === "claude" && event === "Notification" ? "permission_prompt" : undefined),
      run.port,
      input(agent, event, session, project),
    );

  before(() => {
    makeHome(dirs);
    for (const folder of [".gemini", ".cursor"]) mkdirSync(join(dirs.home, folder), { recursive: true });
    writeFileSync(f.gemini, USER_GEMINI);
    writeFileSync(f.cursor, USER_CURSOR);
  });
  after(() => run.stop());

  test("the setup card finds all four; Connect writes each agent's own entries", async () => {
    await run.start();
    const page = run.page;
    await page.waitFor(`document.querySelectorAll(".card .agent-row").length === 4 && document.visibilityState === "visible"`);
    assert.deepEqual(await agentRows(page), { "Claude Code": "Found", Codex: "Found", "Gemini CLI": "Found", Cursor: "Found" });
    await clickText(page, "Connect");
    await page.waitFor(`[...document.querySelectorAll(".card .agent-row")].every((r) => r.innerText.includes("Connected"))`);
    assert.match((await cardView(page)).text, /Gemini CLI reads hooks when it starts: restart it, and keep its hooks on \(hooksConfig\.enabled/);
    assert.deepEqual(metrics(dirs).filter((r) => r.event === "hooks_installed").map((r) => r.agents), ["claude,codex,gemini,cursor"]);
    assert.equal(readText(`${f.gemini}.ambly-backup`), USER_GEMINI);
    assert.equal(readText(`${f.cursor}.ambly-backup`), USER_CURSOR);
    assert.equal(JSON.parse(readText(f.cursor)!).version, 1);
    for (const [agent, events] of [
      ["claude", ["UserPromptSubmit", "Stop", "Notification", "PermissionRequest"]],
      ["gemini", ["BeforeAgent", "AfterAgent", "Notification"]],
      ["cursor", ["beforeSubmitPrompt", "stop"]],
    ] as const) {
      for (const event of events) {
        const kind = agent === "claude" && event === "Notification" ? "permission_prompt" : undefined;
        // The hook program, which reads the agent's input itself and passes on only the session.
        assert.match(ourCommand(f[agent], event, kind), /ambly-hook'? 'http:\/\/127\.0\.0\.1:47821\/agent\//, `${agent} ${event}`);
      }
    }
    await clickText(page, "Done");
    await page.waitFor(`document.visibilityState === "hidden"`);
  });

  for (const agent of ["claude", "codex", "gemini", "cursor"] as const) {
    test(`${agent}: two overlapping sessions keep the card up until both have stopped`, async () => {
      const page = run.page;
      const printed = await hook(agent, BUSY[agent], `${agent}-s1`, "ambly-server");
      // Cursor sends the prompt only once its hook says so.
      assert.equal(printed, agent === "cursor" ? '{"continue": true}\n' : "");
      await hook(agent, BUSY[agent], `${agent}-s2`, "web-shop");
      await page.waitFor(`document.visibilityState === "visible" && document.querySelector(".card .pill")`, 8000);
      assert.equal(await hook(agent, IDLE[agent], `${agent}-s1`, "ambly-server"), "");
      await sleep(1200);
      const view = await cardView(page);
      assert.equal(view.visible, true, "the second session still works");
      assert.equal(view.pill, true);
      await hook(agent, IDLE[agent], `${agent}-s2`, "web-shop");
      await page.waitFor(`document.visibilityState === "hidden"`, 5000);
    });
  }

  test("a permission wait in one session while the other works: the banner names the project, newest first", async () => {
    const page = run.page;
    await hook("claude", "UserPromptSubmit", "A", "ambly-server");
    await hook("claude", "UserPromptSubmit", "B", "web-shop");
    await page.waitFor(`document.visibilityState === "visible" && document.querySelector(".card .pill")`, 8000);
    const before = metrics(dirs).filter((r) => r.event === "agent_attention").length;
    // One permission dialog, reported by both of Claude Code's hooks for it.
    await hook("claude", "PermissionRequest", "A", "ambly-server");
    await hook("claude", "Notification", "A", "ambly-server");
    await page.waitFor(`document.querySelector(".card .attention")`, 5000);
    assert.deepEqual(await banner(page), ["Claude Code needs you \u00b7 ambly-server"]);
    await hook("gemini", "Notification", "G", "docs");
    await page.waitFor(`document.querySelectorAll(".card .attention-line").length === 2`, 5000);
    assert.deepEqual(await banner(page), ["Gemini CLI needs you \u00b7 docs", "Claude Code needs you \u00b7 ambly-server"]);
    await waitUntil(() => metrics(dirs).filter((r) => r.event === "agent_attention").length === before + 2, "two agent_attention records");
    // The other session ends its turn: the waiting one is untouched and still counts as busy.
    await hook("claude", "Stop", "B", "web-shop");
    await sleep(800);
    assert.deepEqual(await banner(page), ["Gemini CLI needs you \u00b7 docs", "Claude Code needs you \u00b7 ambly-server"]);
    assert.equal((await cardView(page)).visible, true);
    // The user answered in the first session: its next report clears only its line.
    await hook("claude", "UserPromptSubmit", "A", "ambly-server");
    await page.waitFor(`!document.querySelector(".card .attention-line")`, 5000);
    assert.deepEqual(await banner(page), ["Gemini CLI needs you \u00b7 docs"]);
    await hook("gemini", "AfterAgent", "G", "docs");
    await page.waitFor(`!document.querySelector(".card .attention")`, 5000);
    assert.equal((await cardView(page)).visible, true, "session A still works");
    await hook("claude", "Stop", "A", "ambly-server");
    await page.waitFor(`document.visibilityState === "hidden"`, 5000);
    assert.equal(metrics(dirs).filter((r) => r.event === "agent_attention").length, before + 2, "the same wait counted once");
  });

  test("a hook from an older install, without a body, behaves as before: one session per agent", async () => {
    const page = run.page;
    const old = (state: string) =>
      ourCommand(f.codex, state === "busy" ? "UserPromptSubmit" : "Stop").replace(" -H 'Expect:' --data-binary @-", "");
    await runHookWith(old("busy"), run.port, "");
    await hook("codex", "UserPromptSubmit", "new-1", "shop");
    await page.waitFor(`document.visibilityState === "visible"`, 8000);
    await runHookWith(old("idle"), run.port, "");
    await sleep(800);
    assert.equal((await cardView(page)).visible, true, "the session that said who it is still works");
    await hook("codex", "Stop", "new-1", "shop");
    await page.waitFor(`document.visibilityState === "hidden"`, 5000);
  });

  test("a restart under a new token refreshes all four files; the tray's removal gives the users' files back", async () => {
    const oldToken = readText(dirs.dataFile("hook_token"))!.trim();
    await run.restartOnDesktop(NEW_TOKEN);
    const page = run.page;
    for (const agent of ["claude", "codex", "gemini", "cursor"] as const) {
      await waitUntil(() => readText(f[agent])?.includes(`k=${NEW_TOKEN}`), `${agent}'s refreshed entries`);
      assert.ok(!readText(f[agent])!.includes(`k=${oldToken}`), `${agent}: no entry under the old token`);
    }
    // The refreshed Cursor entry still drives the card.
    await hook("cursor", "beforeSubmitPrompt", "c9", "shop");
    await page.waitFor(`document.visibilityState === "visible" && document.querySelector(".card .pill")`, 8000);
    await hook("cursor", "stop", "c9", "shop");

    await run.tray!.click("Remove agent hooks");
    for (const agent of ["claude", "codex", "gemini", "cursor"] as const) {
      await waitUntil(() => !(readText(f[agent]) ?? "").includes("ambly-games"), `${agent}'s entries to go`);
    }
    assert.equal(readText(f.gemini), USER_GEMINI, "Gemini CLI's file byte for byte");
    assert.equal(readText(f.cursor), USER_CURSOR, "Cursor's file byte for byte");
    // Given back exactly, so the backups have nothing left to keep.
    assert.equal(readText(`${f.gemini}.ambly-backup`), null);
    assert.equal(readText(`${f.cursor}.ambly-backup`), null);
  });
});
