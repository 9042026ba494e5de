import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { AgentHooks, refreshStaleHooks, removeAllHooks } from "./agent-hooks.ts";
import { FakeAgentFiles } from "../testing/fake-agent-files.ts";
import { parseJson, type JsonObject } from "./ordered-json.ts";
import { agentTable } from "./hook-entries.ts";

const TOKEN = "0123456789abcdef0123456789abcdef";
const OLD = "ffffffffffffffffffffffffffffffff";
const USER = '{\n  "hooks": {\n    "Stop": [{"hooks": [{"type": "command", "command": "say done"}]}]\n  },\n  "2": 1\n}\n';

function withAgents(): FakeAgentFiles {
  const fs = new FakeAgentFiles();
  fs.folders.add("claude");
  fs.folders.add("codex");
  return fs;
}

describe("AgentHooks", () => {
  test("status reads every file before any answer is needed and reports table order", async () => {
    const fs = withAgents();
    fs.folders.delete("claude");
    fs.folders.add("cursor");
    fs.files.set("claude", '{"x":"ambly-games"}');
    const hooks = new AgentHooks(fs.invoke, TOKEN, "linux");
    const records = await hooks.status();
    assert.deepEqual(fs.calls, [
      "detect_agents",
      "read_agent_file claude",
      "read_agent_file codex",
      "read_agent_file gemini",
      "read_agent_file cursor",
      "hook_listener_problem",
    ]);
    assert.deepEqual(records, [
      { id: "claude", label: "Claude Code", detected: false, installed: true, afterEnable: null },
      {
        id: "codex",
        label: "Codex",
        detected: true,
        installed: false,
        afterEnable: "Codex asks you to approve new hooks once: type /hooks in Codex and trust Ambly.",
      },
      {
        id: "gemini",
        label: "Gemini CLI",
        detected: false,
        installed: false,
        afterEnable: "Gemini CLI reads hooks when it starts: restart it, and keep its hooks on (hooksConfig.enabled in ~/.gemini/settings.json, or /settings).",
      },
      { id: "cursor", label: "Cursor", detected: true, installed: false, afterEnable: null },
    ]);
  });

  test("enable connects Gemini CLI and Cursor in their own files and shapes", async () => {
    const fs = new FakeAgentFiles();
    fs.folders.add("gemini");
    fs.folders.add("cursor");
    const gemini = '{\n  "hooks": {\n    "disabled": ["scanner"]\n  }\n}';
    fs.files.set("gemini", gemini);
    const records = await new AgentHooks(fs.invoke, TOKEN, "linux").enable();
    assert.deepEqual(records.map((r) => [r.id, r.installed, r.error]), [
      ["claude", false, undefined],
      ["codex", false, undefined],
      ["gemini", true, undefined],
      ["cursor", true, undefined],
    ]);
    assert.deepEqual(fs.writes(), ["write_agent_file gemini", "write_agent_file cursor"]);
    assert.equal(fs.backups.get("gemini"), gemini);
    const g = JSON.parse(fs.files.get("gemini")!);
    assert.deepEqual(Object.keys(g.hooks), ["disabled", "BeforeAgent", "AfterAgent", "Notification", "BeforeModel", "AfterTool"]);
    assert.equal(g.hooks.AfterAgent[0].hooks[0].timeout, 5000, "milliseconds");
    const c = JSON.parse(fs.files.get("cursor")!);
    assert.equal(c.version, 1);
    assert.deepEqual(Object.keys(c.hooks), ["beforeSubmitPrompt", "stop"]);
    assert.match(c.hooks.beforeSubmitPrompt[0].command, /; echo '\{"continue": true\}'$/);
    assert.deepEqual(await removeAllHooks(fs.invoke), {
      done: true,
      text: "Removed Ambly's hooks from Gemini CLI and Cursor.",
    });
    assert.equal(fs.files.get("gemini"), '{\n  "hooks": {\n    "disabled": [\n      "scanner"\n    ]\n  }\n}');
    assert.equal(fs.files.get("cursor"), '{\n  "version": 1\n}');
  });

  test("status fails as a whole when detection or a read fails", async () => {
    for (const spoil of [(fs: FakeAgentFiles) => (fs.failDetect = true), (fs: FakeAgentFiles) => fs.failRead.add("codex")]) {
      const fs = withAgents();
      spoil(fs);
      await assert.rejects(new AgentHooks(fs.invoke, TOKEN, "linux").status());
    }
  });

  test("enable installs found agents, keeps the user's groups first and backs the file up once", async () => {
    const fs = withAgents();
    fs.files.set("claude", USER);
    const records = await new AgentHooks(fs.invoke, TOKEN, "linux").enable();
    assert.deepEqual(
      records.map((r) => [r.id, r.installed, r.error]),
      [
        ["claude", true, undefined],
        ["codex", true, undefined],
        ["gemini", false, undefined],
        ["cursor", false, undefined],
      ],
    );
    assert.equal(fs.backups.get("claude"), USER);
    assert.equal(fs.backups.has("codex"), false, "no file, no backup");
    const claude = JSON.parse(fs.files.get("claude")!);
    assert.deepEqual((parseJson(fs.files.get("claude")!) as JsonObject).keys(), ["hooks", "2"]);
    assert.equal(claude.hooks.Stop[0].hooks[0].command, "say done");
    assert.match(claude.hooks.Stop[1].hooks[0].command, /k=0123456789abcdef0123456789abcdef"/);
    assert.deepEqual(Object.keys(JSON.parse(fs.files.get("codex")!).hooks), ["UserPromptSubmit", "Stop", "Interrupt", "PermissionRequest"]);
  });

  test("enable leaves agents that are absent or already connected (even under an old token)", async () => {
    const fs = withAgents();
    fs.folders.delete("codex");
    const stale = `{"hooks":{"Stop":[{"hooks":[{"command":"curl ?tag=ambly-games&k=${OLD}"}]}]}}`;
    fs.files.set("claude", stale);
    const records = await new AgentHooks(fs.invoke, TOKEN, "linux").enable();
    assert.deepEqual(fs.writes(), []);
    assert.deepEqual(records.map((r) => [r.installed, r.error]), [[true, undefined], [false, undefined], [false, undefined], [false, undefined]]);
  });

  test("a file that cannot be edited shows the error on its row; the other agent goes on", async () => {
    const PROBLEM = "/home/u/.claude/settings.json: parse error at line 1, column 11: syntax error";
    const faults: Array<[string, (fs: FakeAgentFiles) => void, string, string]> = [
      ["not JSON", (fs) => (fs.files.set("claude", '{"hooks": {'), fs.problems.set("claude", PROBLEM)),
        "Can't read its settings file", `Claude Code: ${PROBLEM}`],
      ["an array", (fs) => fs.files.set("claude", "[1, 2]"),
        "Can't read its settings file", "Claude Code: its settings are not a JSON object"],
      ["wrong hooks", (fs) => fs.files.set("claude", '{"hooks": {"Stop": "say done"}}'),
        "Couldn't update its settings file", "Claude Code: its settings file is not shaped as hooks need: hooks.Stop is not a list"],
      ["write refused", (fs) => (fs.files.set("claude", USER), fs.failWrite.add("claude")),
        "Couldn't update its settings file", "Claude Code: disk full"],
    ];
    for (const [name, spoil, error, detail] of faults) {
      const fs = withAgents();
      spoil(fs);
      const before = fs.files.get("claude");
      const records = await new AgentHooks(fs.invoke, TOKEN, "linux").enable();
      assert.equal(records[0]!.detail, detail, name);
      assert.deepEqual(records.map((r) => [r.installed, r.error]), [
        [false, error],
        [true, undefined],
        [false, undefined],
        [false, undefined],
      ], name);
      assert.equal(fs.files.get("claude"), before, name);
      assert.equal(fs.backups.has("claude"), false, name);
    }
  });
});

describe("start-up refresh and uninstall", () => {
  test("refresh rewrites stale entries only, detected or not, and skips a file it cannot edit", async () => {
    const fs = new FakeAgentFiles();
    const hooks = new AgentHooks(fs.invoke, OLD, "linux");
    fs.folders.add("claude");
    fs.folders.add("codex");
    fs.files.set("claude", USER);
    await hooks.enable();
    fs.folders.clear();
    const broken = '{"hooks": {"Stop": [{"hooks": [{"command": "ambly-games"}]}], "x": 1}}';
    fs.files.set("claude", broken);
    fs.calls.length = 0;
    await refreshStaleHooks(fs.invoke, TOKEN, "linux");
    assert.equal(fs.files.get("claude"), broken);
    const codex = JSON.parse(fs.files.get("codex")!);
    for (const event of ["UserPromptSubmit", "Stop", "Interrupt", "PermissionRequest"]) {
      assert.equal(codex.hooks[event].length, 1, event);
      assert.ok(codex.hooks[event][0].hooks[0].command.includes(`k=${TOKEN}`));
    }
    fs.calls.length = 0;
    await refreshStaleHooks(fs.invoke, TOKEN, "linux");
    assert.deepEqual(fs.writes(), [], "current entries are not rewritten");
  });

  test("refresh adds the groups an older install lacks, under a current token too", async () => {
    const fs = withAgents();
    fs.files.set("claude", USER);
    await new AgentHooks(fs.invoke, TOKEN, "linux").enable();
    // As an install from before the Notification event was hooked left it.
    const older = JSON.parse(fs.files.get("claude")!);
    delete older.hooks.Notification;
    fs.files.set("claude", JSON.stringify(older, null, 2));
    const codex = fs.files.get("codex");
    fs.calls.length = 0;
    await refreshStaleHooks(fs.invoke, TOKEN, "linux");
    assert.deepEqual(fs.writes(), ["write_agent_file claude"]);
    const claude = JSON.parse(fs.files.get("claude")!);
    assert.deepEqual(Object.keys(claude.hooks), ["Stop", "UserPromptSubmit", "StopFailure", "PermissionRequest", "PostToolUse", "Notification"]);
    assert.equal(claude.hooks.Stop[0].hooks[0].command, "say done");
    for (const [event, groups] of [["UserPromptSubmit", 1], ["Stop", 1], ["Notification", 2]] as const) {
      assert.equal(claude.hooks[event].filter((g: { hooks: Array<{ command: string }> }) => g.hooks[0]!.command.includes("ambly-games")).length, groups, event);
    }
    assert.match(claude.hooks.Notification[0].hooks[0].command, /\/agent\/attention\?src=claude&/);
    assert.match(claude.hooks.Notification[1].hooks[0].command, /\/agent\/waiting\?src=claude&/);
    assert.equal(fs.files.get("codex"), codex);
  });

  test("refresh rewrites an older install's commands, which passed no input on, under the current token", async () => {
    const fs = withAgents();
    fs.files.set("claude", USER);
    await new AgentHooks(fs.invoke, TOKEN, "linux").enable();
    const current = fs.files.get("claude")!;
    fs.files.set("claude", current.replaceAll(" -H 'Expect:' --data-binary @-", ""));
    fs.calls.length = 0;
    await refreshStaleHooks(fs.invoke, TOKEN, "linux");
    assert.deepEqual(fs.writes(), ["write_agent_file claude"]);
    assert.equal(fs.files.get("claude"), current);
  });

  test("refresh moves curl's entries to the hook program and says once that Codex must trust them again", async () => {
    const fs = withAgents();
    fs.files.set("claude", USER);
    await new AgentHooks(fs.invoke, TOKEN, "linux").enable();
    assert.match(fs.files.get("codex")!, /curl -s/);
    fs.program = "/usr/bin/ambly-hook";
    fs.calls.length = 0;
    const outcome = await refreshStaleHooks(fs.invoke, TOKEN, "linux");
    assert.deepEqual(outcome.rewritten, ["claude", "codex"]);
    assert.deepEqual(outcome.notices, [agentTable.find((a) => a.id === "codex")!.afterRewrite]);
    assert.match(outcome.notices[0]!, /\/hooks/);
    for (const id of ["claude", "codex"]) {
      const text = fs.files.get(id)!;
      assert.doesNotMatch(text, /curl/, id);
      assert.match(text, /'\/usr\/bin\/ambly-hook' 'http:\/\/127\.0\.0\.1:47821\/agent\/busy\?src=\w+&tag=ambly-games&k=0123/, id);
    }
    assert.equal(JSON.parse(fs.files.get("claude")!).hooks.Stop[0].hooks[0].command, "say done", "the user's group stays");
    // Codex's entries carry its 3 s time-out (it clamps Interrupt and SessionEnd past that).
    const codex = JSON.parse(fs.files.get("codex")!);
    assert.deepEqual(Object.values(codex.hooks).map((groups) => (groups as Array<{ hooks: Array<{ timeout: number }> }>)[0]!.hooks[0]!.timeout), [3, 3, 3, 3]);
    // Nothing stale: nothing written, nothing to tell.
    fs.calls.length = 0;
    assert.deepEqual(await refreshStaleHooks(fs.invoke, TOKEN, "linux"), { rewritten: [], notices: [] });
    assert.deepEqual(fs.writes(), []);
    // A host without the program (an older one, Windows): curl's form again, and Codex is told again.
    fs.program = null;
    assert.deepEqual((await refreshStaleHooks(fs.invoke, TOKEN, "linux")).notices.length, 1);
  });

  test("uninstall removes our groups from every file and leaves the user's", async () => {
    const fs = withAgents();
    fs.files.set("claude", USER);
    await new AgentHooks(fs.invoke, TOKEN, "linux").enable();
    fs.files.set("other", "untouched");
    assert.deepEqual(await removeAllHooks(fs.invoke), {
      done: true,
      text: "Removed Ambly's hooks from Claude Code and Codex.",
    });
    assert.deepEqual(JSON.parse(fs.files.get("claude")!), JSON.parse(USER));
    assert.equal(fs.files.get("codex"), "{}");
  });

  test("uninstall stops at a file it cannot edit, leaving later agents connected", async () => {
    const fs = withAgents();
    await new AgentHooks(fs.invoke, TOKEN, "linux").enable();
    const broken = '[{"command": "ambly-games"}]';
    fs.files.set("claude", broken);
    const codex = fs.files.get("codex");
    assert.deepEqual(await removeAllHooks(fs.invoke), {
      done: false,
      text: "Couldn't remove Ambly's hooks from Claude Code: its settings file is not shaped as hooks need: settings are not a JSON object",
    });
    assert.equal(fs.files.get("claude"), broken);
    assert.equal(fs.files.get("codex"), codex);
  });
});

describe("what the user is told", () => {
  const TRUNCATED = '{\n  "hooks": {\n    "Stop": [{"hooks": [{"type": "command", "command": "curl ambly-games';
  const WHERE = "/home/u/.codex/hooks.json: parse error at line 3, column 76: syntax error while parsing value - invalid string: missing closing quote; last read: '\"curl ambly-games'";

  test("a file that holds our hooks but is not JSON is not connected, and removal says why it stopped", async () => {
    const fs = withAgents();
    await new AgentHooks(fs.invoke, TOKEN, "linux").enable();
    fs.files.set("codex", TRUNCATED);
    fs.problems.set("codex", WHERE);
    const records = await new AgentHooks(fs.invoke, TOKEN, "linux").status();
    assert.deepEqual(records.slice(0, 2).map((r) => [r.installed, r.error, r.detail]), [
      [true, undefined, undefined],
      [false, "Can't read its settings file", `Codex: ${WHERE}`],
    ]);
    assert.deepEqual(await removeAllHooks(fs.invoke), {
      done: false,
      text: `Removed Ambly's hooks from Claude Code. Couldn't remove Ambly's hooks from Codex: ${WHERE}`,
    });
    assert.equal(fs.files.get("codex"), TRUNCATED);
  });

  test("nothing to remove is said so", async () => {
    const fs = withAgents();
    fs.files.set("claude", USER);
    assert.deepEqual(await removeAllHooks(fs.invoke), {
      done: true,
      text: "No agent had Ambly's hooks: nothing was changed.",
    });
    assert.equal(fs.files.get("claude"), USER);
  });

  test("a hook port in use turns every connected row into the reason agents cannot reach Ambly", async () => {
    const fs = withAgents();
    fs.folders.add("cursor");
    await new AgentHooks(fs.invoke, TOKEN, "linux").enable();
    fs.files.delete("cursor");
    fs.portProblem = "Agents can't reach Ambly: another program is using port 47823. Close it and restart Ambly.";
    const records = await new AgentHooks(fs.invoke, TOKEN, "linux").status();
    assert.deepEqual(records.map((r) => [r.id, r.error, r.detail]), [
      ["claude", "Can't reach Ambly", fs.portProblem],
      ["codex", "Can't reach Ambly", fs.portProblem],
      ["gemini", undefined, undefined],
      ["cursor", undefined, undefined],
    ]);
  });
});

describe("Gemini CLI's switches", () => {
  /** Gemini's settings with our entries, then `edit` applied to the parsed file. */
  async function geminiRow(edit: (settings: Record<string, any>) => void) {
    const fs = new FakeAgentFiles();
    fs.folders.add("gemini");
    await new AgentHooks(fs.invoke, TOKEN, "linux").enable();
    const settings = JSON.parse(fs.files.get("gemini")!);
    edit(settings);
    fs.files.set("gemini", JSON.stringify(settings, null, 2));
    const records = await new AgentHooks(fs.invoke, TOKEN, "linux").status();
    return records.find((r) => r.id === "gemini")!;
  }

  test("a row whose hooks Gemini will not run says so, which setting, and how to switch them on", async () => {
    const file = "~/.gemini/settings.json";
    const cases: Array<[string, (s: Record<string, any>) => void, RegExp | null]> = [
      ["nothing set", () => {}, null],
      ["switched on", (s) => (s.hooksConfig = { enabled: true, disabled: ["scanner"] }), null],
      ["hooksConfig.enabled false", (s) => (s.hooksConfig = { enabled: false }), /hooksConfig\.enabled is false in ~\/\.gemini\/settings\.json\. To switch them on, set it to true, then restart Gemini CLI\./],
      // The newest setting decides: an older one that says off no longer matters once it is there.
      ["newest wins", (s) => ((s.hooksConfig = { enabled: true }), (s.tools = { enableHooks: false })), null],
      ["older tools.enableHooks", (s) => (s.tools = { enableHooks: false }), /tools\.enableHooks is false .* set hooksConfig\.enabled to true/],
      ["older hooks.enabled", (s) => (s.hooks.enabled = false), /hooks\.enabled is false .* set hooksConfig\.enabled to true/],
      ["one of ours disabled by name", (s) => (s.hooksConfig = { disabled: ["other", "ambly-busy"] }), /hooksConfig\.disabled in ~\/\.gemini\/settings\.json lists ambly-busy\. To switch them on, take them out/],
      ["older list", (s) => (s.hooks.disabled = ["ambly-idle"]), /hooks\.disabled .* lists ambly-idle/],
      ["a user's hook disabled", (s) => (s.hooksConfig = { disabled: ["scanner", "ambly"] }), null],
    ];
    for (const [what, edit, expected] of cases) {
      const row = await geminiRow(edit);
      assert.equal(row.installed, true, what);
      if (expected === null) {
        assert.equal(row.error, undefined, what);
        continue;
      }
      assert.equal(row.error, "Hooks switched off", what);
      assert.match(row.detail!, /^Gemini CLI /, what);
      assert.match(row.detail!, expected, what);
      assert.ok(row.detail!.includes(file), what);
    }
  });

  test("a command listed as disabled counts as ours only when it is one of our entries", async () => {
    const row = await geminiRow((s) => (s.hooksConfig = { disabled: [s.hooks.AfterAgent[0].hooks[0].command] }));
    assert.equal(row.error, "Hooks switched off");
    assert.match(row.detail!, /lists Ambly's command/);
  });

  test("the setup text names the current setting", () => {
    const gemini = agentTable.find((a) => a.id === "gemini")!;
    assert.match(gemini.afterEnable!, /hooksConfig\.enabled/);
  });
});
