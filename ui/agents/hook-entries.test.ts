import { describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  addHookEntries,
  agentTable,
  formatSettings,
  hasHooks,
  CURSOR_CONTINUE,
  hookEntry,
  hooksCurrent,
  hooksUpToDate,
  parseSettings,
  readAgentTable,
  removeHookEntries,
} from "./hook-entries.ts";
import agentsJson from "../../src/shared/agents.json" with { type: "json" };
import { stringifyJson } from "./ordered-json.ts";

type Agent = (typeof agentTable)[0];
const [claude, codex, gemini, cursor] = agentTable as [Agent, Agent, Agent, Agent];
const TOKEN = "0123456789abcdef0123456789abcdef";
const url = (id: string, state: string, k = TOKEN) =>
  `http://127.0.0.1:47821/agent/${state}?src=${id}&tag=ambly-games&k=${k}`;
const curl = (u: string) => `curl -s -m 1 -X POST -H 'Expect:' --data-binary @- "${u}" >/dev/null 2>&1 || true`;
const ps = (u: string) =>
  "try { [Net.ServicePointManager]::Expect100Continue = $false; " +
  `Invoke-WebRequest -UseBasicParsing -TimeoutSec 1 -Method Post -Body ([Console]::In.ReadToEnd()) -Uri '${u}' | Out-Null } catch {}`;

// The user's own Claude Code settings: integer-like keys, their own hook groups, other members.
const USER_FILE = `{
  "model": "opus",
  "permissions": {"allow": ["Bash(ls)"], "10": "ten", "2": "two"},
  "hooks": {
    "UserPromptSubmit": [{"hooks": [{"type": "command", "command": "echo start"}]}],
    "PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "audit"}]}],
    "Stop": [{"hooks": [{"type": "command", "command": "notify-send done", "timeout": 30}]}]
  },
  "7": true
}`;

describe("hook entries", () => {
  test("each system and agent gets its command form with members in order", () => {
    const cases: Array<[string, string, object]> = [
      ["linux", "claude", { type: "command", command: curl(url("claude", "busy")), timeout: 5 }],
      // Codex caps its Interrupt hooks at 3 s (and logs a clamping warning past it): 3 for all of its entries.
      ["macos", "codex", { type: "command", command: curl(url("codex", "busy")), timeout: 3 }],
      ["windows", "claude", { type: "command", command: ps(url("claude", "busy")), shell: "powershell", timeout: 5 }],
      [
        "windows",
        "codex",
        {
          type: "command",
          command: curl(url("codex", "busy")),
          commandWindows: `powershell -NoProfile -Command "${ps(url("codex", "busy"))}"`,
          timeout: 3,
        },
      ],
    ];
    cases.push(
      ["linux", "gemini", { name: "ambly-busy", type: "command", command: curl(url("gemini", "busy")), timeout: 5000 }],
      ["windows", "gemini", { name: "ambly-busy", type: "command", command: ps(url("gemini", "busy")), timeout: 5000 }],
      ["linux", "cursor", { command: curl(url("cursor", "busy")), timeout: 5 }],
      ["windows", "cursor", { command: `powershell -NoProfile -Command "${ps(url("cursor", "busy"))}"`, timeout: 5 }],
    );
    for (const [os, id, expected] of cases) {
      assert.equal(stringifyJson(hookEntry(id, "busy", TOKEN, os)), JSON.stringify(expected, null, 2), `${os} ${id}`);
    }
    // What an agent must read from the hook is printed after the call, in either form.
    assert.equal(
      hookEntry("cursor", "busy", TOKEN, "linux", CURSOR_CONTINUE).get("command"),
      `${curl(url("cursor", "busy"))}; echo '{"continue": true}'`,
    );
    assert.equal(
      hookEntry("cursor", "busy", TOKEN, "windows", CURSOR_CONTINUE).get("command"),
      `powershell -NoProfile -Command "${ps(url("cursor", "busy"))}; Write-Output ('{' + [char]34 + 'continue' + [char]34 + ': true}')"`,
    );
  });

  test("a token that would break out of the command is never written into one", () => {
    for (const token of ['aaaaaaaaaaaaaaaa$(touch /tmp/x)', 'aaaaaaaaaaaaaaaa"', "aaaaaaaaaaaaaaaa'", "aaaa aaaa aaaa aaaa", "aaaaaaaaaaaaaaaa%PATH%", "aaaaaaaaaaaaaaaa`id`"]) {
      assert.throws(() => addHookEntries(parseSettings(null), claude, token, "linux"), token);
    }
    assert.doesNotThrow(() => addHookEntries(parseSettings(null), claude, "my-own.token_2026+ok", "windows"));
  });

  test("raw-text tests look for the tag and the current token", () => {
    const rows: Array<[string | null, boolean, boolean]> = [
      [null, false, false],
      ["", false, false],
      ['{"a":1}', false, false],
      [`{"c":"${url("claude", "busy")}"}`, true, true],
      [`{"c":"${url("claude", "busy", "ffff")}"}`, true, false],
      [`{"c":"k=${TOKEN}"}`, false, false],
    ];
    for (const [text, has, current] of rows) {
      assert.equal(hasHooks(text), has, String(text));
      assert.equal(hooksCurrent(text, TOKEN), current, String(text));
    }
  });
});

describe("adding and removing entries", () => {
  test("the user's groups stay first and untouched, one group of ours follows per event", () => {
    const before = parseSettings(USER_FILE);
    const snapshot = formatSettings(before);
    const added = addHookEntries(before, codex, TOKEN, "linux");
    assert.equal(formatSettings(before), snapshot, "input was changed");
    const ours = (state: string) => ({ hooks: [{ type: "command", command: curl(url("codex", state)), timeout: 3 }] });
    const text = formatSettings(added);
    assert.ok(!text.endsWith("\n"));
    assert.equal(
      text,
      `{
  "model": "opus",
  "permissions": {
    "allow": [
      "Bash(ls)"
    ],
    "10": "ten",
    "2": "two"
  },
  "hooks": ${JSON.stringify(
    {
      UserPromptSubmit: [{ hooks: [{ type: "command", command: "echo start" }] }, ours("busy")],
      PreToolUse: [{ matcher: "Bash", hooks: [{ type: "command", command: "audit" }] }],
      Stop: [{ hooks: [{ type: "command", command: "notify-send done", timeout: 30 }] }, ours("idle")],
      Interrupt: [ours("idle")],
      PermissionRequest: [ours("attention")],
    },
    null,
    2,
  ).replace(/\n/g, "\n  ")},
  "7": true
}`,
    );
    // Removing again gives back exactly the user's file, reformatted.
    assert.equal(formatSettings(removeHookEntries(added)), snapshot);
  });

  test("each agent gets one group per event row, reporting that row's state", () => {
    // [agent, event, state the command posts, matcher of our group]; an event listed twice gets
    // its groups in this order (Claude's Notification: a permission or a question asked within the
    // turn; idle_prompt, which also ends a turn that an Esc or an error cut short without Stop).
    const rows: Array<[typeof claude, string, string, string | undefined]> = [
      [claude, "UserPromptSubmit", "busy", undefined],
      [claude, "Stop", "idle", undefined],
      [claude, "StopFailure", "idle", undefined],
      [claude, "Notification", "attention", "permission_prompt|elicitation_dialog"],
      [claude, "Notification", "waiting", "idle_prompt"],
      [claude, "PermissionRequest", "attention", undefined],
      [claude, "PostToolUse", "busy", undefined],
      [codex, "UserPromptSubmit", "busy", undefined],
      [codex, "Stop", "idle", undefined],
      [codex, "Interrupt", "idle", undefined],
      [codex, "PermissionRequest", "attention", undefined],
    ];
    const program = "/opt/Ambly's build/ambly-hook";
    for (const agent of [claude, codex]) {
      const hooks = JSON.parse(formatSettings(addHookEntries(parseSettings(null), agent, TOKEN, "linux", program))).hooks;
      const mine = rows.filter(([a]) => a === agent);
      assert.deepEqual(Object.keys(hooks), [...new Set(mine.map(([, event]) => event))], agent.id);
      for (const event of Object.keys(hooks)) {
        const expected = mine
          .filter(([, e]) => e === event)
          .map(([, , state, matcher]) => ({
            ...(matcher ? { matcher } : {}),
            hooks: [{ type: "command", command: `'/opt/Ambly'\\''s build/ambly-hook' '${url(agent.id, state)}' 2>/dev/null || true`, timeout: agent.timeout }],
          }));
        assert.deepEqual(hooks[event], expected, `${agent.id} ${event}`);
        assert.deepEqual(Object.keys(hooks[event][0]), Object.keys(expected[0]!), `${agent.id} ${event} member order`);
      }
    }
    // Up to date only with the program they were written for; curl-era entries are stale.
    const written = addHookEntries(parseSettings(null), claude, TOKEN, "linux", program);
    assert.ok(hooksUpToDate(written, claude, TOKEN, "linux", program));
    assert.ok(!hooksUpToDate(written, claude, TOKEN, "linux", "/usr/bin/ambly-hook"));
    assert.ok(!hooksUpToDate(addHookEntries(parseSettings(null), claude, TOKEN, "linux"), claude, TOKEN, "linux", program));
    // Adding again keeps one group per row, the two Notification groups included.
    const again = JSON.parse(formatSettings(addHookEntries(written, claude, TOKEN, "linux", program))).hooks;
    assert.equal(again.Notification.length, 2);
  });

  test("the user's own Notification groups stay; ours follows them and removal leaves just theirs", () => {
    const userFile = JSON.stringify({
      hooks: {
        Notification: [
          { matcher: "permission_prompt", hooks: [{ type: "command", command: "notify-send 'needs you'" }] },
          { hooks: [{ type: "command", command: "paplay ding.ogg" }] },
        ],
      },
    });
    const added = addHookEntries(parseSettings(userFile), claude, TOKEN, "windows");
    const groups = JSON.parse(formatSettings(added)).hooks.Notification;
    assert.deepEqual(groups.slice(0, 2), JSON.parse(userFile).hooks.Notification);
    assert.equal(groups.length, 4);
    assert.equal(groups[2].hooks[0].command, ps(url("claude", "attention")));
    assert.equal(groups[3].hooks[0].command, ps(url("claude", "waiting")));
    assert.equal(formatSettings(addHookEntries(added, claude, TOKEN, "windows")), formatSettings(added), "no duplicate");
    assert.deepEqual(JSON.parse(formatSettings(removeHookEntries(added))), JSON.parse(userFile));
  });

  test("entries are up to date only when every event holds exactly our current entry", () => {
    const full = addHookEntries(parseSettings(USER_FILE), claude, TOKEN, "linux");
    const without = (event: string) => {
      const copy = parseSettings(formatSettings(full));
      (copy.get("hooks") as ReturnType<typeof parseSettings>).delete(event);
      return copy;
    };
    // An install from before hooks passed their input on: the same events, the old command.
    const oldCommand = parseSettings(formatSettings(full).replaceAll(" -H 'Expect:' --data-binary @-", ""));
    const doubled = parseSettings(formatSettings(full));
    const stop = (doubled.get("hooks") as ReturnType<typeof parseSettings>).get("Stop") as unknown[];
    stop.push(stop[stop.length - 1]);
    const rows: Array<[string, ReturnType<typeof parseSettings>, Agent, string, boolean]> = [
      ["all ours", full, claude, "linux", true],
      ["an older install without PermissionRequest", without("PermissionRequest"), claude, "linux", false],
      ["an older install without Notification", without("Notification"), claude, "linux", false],
      ["an older command that posted no input", oldCommand, claude, "linux", false],
      ["two groups of ours for one event", doubled, claude, "linux", false],
      ["another system's command form", full, claude, "windows", false],
      ["the user's groups only", parseSettings(USER_FILE), claude, "linux", false],
      ["no hooks member", parseSettings('{"a":1}'), claude, "linux", false],
      ["another agent's events", full, codex, "linux", false],
    ];
    for (const [name, settings, agent, os, current] of rows) {
      assert.equal(hooksUpToDate(settings, agent, TOKEN, os), current, name);
    }
    assert.equal(hooksUpToDate(full, claude, "another-token-0000", "linux"), false, "an older token");
  });

  test("adding again replaces our groups instead of duplicating them", () => {
    const once = addHookEntries(parseSettings(USER_FILE), claude, "old-token-old-token", "linux");
    const twice = addHookEntries(once, claude, TOKEN, "linux");
    assert.equal(formatSettings(twice), formatSettings(addHookEntries(parseSettings(USER_FILE), claude, TOKEN, "linux")));
  });

  test("a group that mixes a user entry with ours is dropped whole by add and by remove", () => {
    const mixed = JSON.stringify({
      hooks: {
        Stop: [
          { hooks: [{ type: "command", command: "keep me" }] },
          { hooks: [{ type: "command", command: "mine too" }, { type: "command", command: curl(url("claude", "idle", "x")) }] },
        ],
      },
    });
    const added = JSON.parse(formatSettings(addHookEntries(parseSettings(mixed), claude, TOKEN, "linux")));
    assert.deepEqual(
      added.hooks.Stop.map((g: { hooks: Array<{ command: string }> }) => g.hooks.map((e) => e.command)),
      [["keep me"], [curl(url("claude", "idle"))]],
    );
    const removed = JSON.parse(formatSettings(removeHookEntries(parseSettings(mixed))));
    assert.deepEqual(removed, { hooks: { Stop: [{ hooks: [{ type: "command", command: "keep me" }] }] } });
  });

  test("removal drops emptied event lists, empty ones, and an emptied hooks member", () => {
    const onlyOurs = formatSettings(addHookEntries(parseSettings('{"theme":"dark","hooks":{"Notification":[]}}'), codex, TOKEN, "windows"));
    assert.equal(formatSettings(removeHookEntries(parseSettings(onlyOurs))), '{\n  "theme": "dark"\n}');
    assert.equal(formatSettings(removeHookEntries(parseSettings('{"a":1}'))), '{\n  "a": 1\n}');
  });

  test("a missing or empty file becomes just our hooks", () => {
    for (const text of [null, ""]) {
      const settings = JSON.parse(formatSettings(addHookEntries(parseSettings(text), claude, TOKEN, "linux")));
      assert.deepEqual(Object.keys(settings), ["hooks"]);
      assert.deepEqual(Object.keys(settings.hooks), ["UserPromptSubmit", "Stop", "StopFailure", "Notification", "PermissionRequest", "PostToolUse"]);
    }
  });

  test("a file that is not JSON, or not shaped like hook settings, is refused by both edits", () => {
    const bad = [
      "{",
      "[]",
      '"text"',
      "null",
      '{"hooks":[]}',
      '{"hooks":"x"}',
      '{"hooks":{"Stop":{}}}',
      '{"hooks":{"PreToolUse":[1]}}',
      '{"hooks":{"Stop":[{"matcher":"x"}]}}',
      '{"hooks":{"Stop":[{"hooks":{}}]}}',
      '{"hooks":{"Stop":[{"hooks":["echo"]}]}}',
      '{"hooks":{"Stop":[{"hooks":[{"command":7}]}]}}',
    ];
    for (const text of bad) {
      assert.throws(() => addHookEntries(parseSettings(text), claude, TOKEN, "linux"), text);
      assert.throws(() => removeHookEntries(parseSettings(text)), text);
    }
    // Entries of other kinds, without a command, are the user's business.
    const other = '{"hooks":{"Stop":[{"hooks":[{"type":"prompt","prompt":"check"}]}]}}';
    assert.doesNotThrow(() => addHookEntries(parseSettings(other), claude, TOKEN, "linux"));
  });
});

describe("Gemini CLI and Cursor", () => {
  // The users' own files, as the agents and their users write them (two-space indentation).
  const GEMINI_FILE = JSON.stringify(
    {
      theme: "Dracula",
      general: { preferredEditor: "vim" },
      hooks: {
        disabled: ["secret-scanner"],
        BeforeTool: [{ matcher: "write_file|replace", hooks: [{ name: "secret-scanner", type: "command", command: "~/bin/scan", timeout: 10000 }] }],
        AfterAgent: [{ hooks: [{ name: "chime", type: "command", command: "paplay done.ogg" }] }],
      },
      tools: { enableHooks: true },
    },
    null,
    2,
  );
  const CURSOR_FILE = JSON.stringify(
    {
      version: 1,
      hooks: {
        afterFileEdit: [{ command: "./hooks/format.sh" }],
        stop: [{ command: "./hooks/audit.sh", loop_limit: 3 }],
      },
    },
    null,
    2,
  );

  test("Gemini CLI: one group per event, its settings members kept, a round trip gives back the file byte for byte", () => {
    const added = JSON.parse(formatSettings(addHookEntries(parseSettings(GEMINI_FILE), gemini, TOKEN, "linux")));
    assert.deepEqual(Object.keys(added), ["theme", "general", "hooks", "tools"]);
    assert.deepEqual(Object.keys(added.hooks), ["disabled", "BeforeTool", "AfterAgent", "BeforeAgent", "Notification", "BeforeModel", "AfterTool"]);
    assert.deepEqual(added.hooks.disabled, ["secret-scanner"]);
    const entry = (state: string) => ({ name: `ambly-${state}`, type: "command", command: curl(url("gemini", state)), timeout: 5000 });
    assert.deepEqual(added.hooks.BeforeAgent, [{ hooks: [entry("busy")] }]);
    assert.deepEqual(added.hooks.AfterAgent, [{ hooks: [{ name: "chime", type: "command", command: "paplay done.ogg" }] }, { hooks: [entry("idle")] }]);
    assert.deepEqual(added.hooks.Notification, [{ hooks: [entry("attention")] }]);
    // The heartbeat: a model request and a finished tool (which follows an answered permission) report busy.
    assert.deepEqual(added.hooks.BeforeModel, [{ hooks: [entry("busy")] }]);
    assert.deepEqual(added.hooks.AfterTool, [{ hooks: [entry("busy")] }]);
    const text = formatSettings(addHookEntries(parseSettings(GEMINI_FILE), gemini, TOKEN, "linux"));
    assert.equal(formatSettings(removeHookEntries(parseSettings(text), gemini)), GEMINI_FILE);
    assert.ok(hooksUpToDate(parseSettings(text), gemini, TOKEN, "linux"));
    // Settings members of the wrong kind are a shape we do not know.
    for (const bad of ['{"hooks":{"disabled":"x"}}', '{"hooks":{"enabled":"yes"}}', '{"hooks":{"disabled":[1]}}']) {
      assert.throws(() => addHookEntries(parseSettings(bad), gemini, TOKEN, "linux"), bad);
      assert.throws(() => removeHookEntries(parseSettings(bad), gemini), bad);
    }
    // Only Gemini CLI's hooks hold such settings: Claude Code's file with them is not understood.
    assert.throws(() => addHookEntries(parseSettings(GEMINI_FILE), claude, TOKEN, "linux"));
  });

  test("Cursor: our entries stand in its lists, beforeSubmitPrompt prints what Cursor waits for, round trip byte for byte", () => {
    const added = JSON.parse(formatSettings(addHookEntries(parseSettings(CURSOR_FILE), cursor, TOKEN, "linux")));
    assert.deepEqual(added, {
      version: 1,
      hooks: {
        afterFileEdit: [{ command: "./hooks/format.sh" }],
        stop: [{ command: "./hooks/audit.sh", loop_limit: 3 }, { command: curl(url("cursor", "idle")), timeout: 5 }],
        beforeSubmitPrompt: [{ command: `${curl(url("cursor", "busy"))}; echo '{"continue": true}'`, timeout: 5 }],
      },
    });
    const text = formatSettings(addHookEntries(parseSettings(CURSOR_FILE), cursor, TOKEN, "linux"));
    assert.equal(formatSettings(addHookEntries(parseSettings(text), cursor, TOKEN, "linux")), text, "no duplicate");
    assert.equal(formatSettings(removeHookEntries(parseSettings(text), cursor)), CURSOR_FILE);
    // A new file gets the version Cursor requires, first.
    assert.deepEqual(Object.keys(JSON.parse(formatSettings(addHookEntries(parseSettings(null), cursor, TOKEN, "linux")))), ["version", "hooks"]);
    for (const bad of ['{"version":2,"hooks":{}}', '{"version":"1"}', '{"hooks":{"stop":[1]}}', '{"hooks":{"stop":{"command":"x"}}}', '{"hooks":{"stop":[{"command":false}]}}']) {
      assert.throws(() => addHookEntries(parseSettings(bad), cursor, TOKEN, "linux"), bad);
      assert.throws(() => removeHookEntries(parseSettings(bad), cursor), bad);
    }
  });

  test("the installed commands, run by sh with the agent's input, print exactly what the agent must read", async () => {
    const { spawnSync } = await import("node:child_process");
    const input = JSON.stringify({ conversation_id: "c1", hook_event_name: "beforeSubmitPrompt", workspace_roots: ["/w/shop"], prompt: "hi" });
    const rows: Array<[Agent, number, string]> = [
      [cursor, 0, '{"continue": true}\n'],
      [cursor, 1, ""],
      [gemini, 0, ""],
      [claude, 0, ""],
    ];
    // curl's form, and the hook program's with the program gone (Ambly removed): both succeed silently.
    for (const program of [null, "/nonexistent/ambly's/ambly-hook"]) {
      for (const [agent, index, stdout] of rows) {
        const event = agent.events[index]!;
        // Port 9 (discard) has no listener here: the call fails quickly, silently, and the hook still succeeds.
        const command = String(hookEntry(agent.id, event[1], TOKEN, "linux", event[3], program).get("command")).replace(":47821", ":9");
        const what = `${agent.id} ${event[0]} ${program ?? "curl"}`;
        assert.equal(command.includes("ambly-hook"), program !== null, what);
        const r = spawnSync("sh", ["-c", command], { input, encoding: "utf8", timeout: 10_000 });
        assert.equal(r.status, 0, what);
        assert.equal(r.stdout, stdout, what);
        assert.equal(r.stderr, "", what);
      }
    }
  });
});

describe("the agents' table", () => {
  const good = () => structuredClone(agentsJson) as { agents: Array<Record<string, unknown>> };

  test("the shared table reads whole, every row's entry written for every system", () => {
    assert.deepEqual(
      agentTable.map((a) => [a.id, a.label, `${a.folder}/${a.file}`, a.sessionField, a.folderField]),
      [
        ["claude", "Claude Code", ".claude/settings.json", "session_id", "cwd"],
        ["codex", "Codex", ".codex/hooks.json", "session_id", "cwd"],
        ["gemini", "Gemini CLI", ".gemini/settings.json", "session_id", "cwd"],
        ["cursor", "Cursor", ".cursor/hooks.json", "conversation_id", "workspace_roots"],
      ],
    );
    for (const agent of agentTable) {
      for (const os of ["linux", "windows"]) {
        for (const [, state, , prints] of agent.events) {
          assert.ok(String(hookEntry(agent.id, state, TOKEN, os, prints).get("command")).includes(url(agent.id, state)));
        }
      }
    }
  });

  test("a row the page could not use is refused when the table is read", () => {
    const cases: Array<[string, (t: ReturnType<typeof good>) => void, RegExp]> = [
      ["no agents", (t) => (t.agents = []), /no agents/],
      ["an id the listener would cut", (t) => (t.agents[0]!.id = "claude-code"), /not 1 to 16/],
      ["an id too long for src=", (t) => (t.agents[0]!.id = "a".repeat(17)), /not 1 to 16/],
      ["a repeated id", (t) => (t.agents[1]!.id = "claude"), /twice/],
      ["a missing label", (t) => delete t.agents[2]!.label, /label is missing/],
      ["a missing session field", (t) => delete t.agents[3]!.sessionField, /sessionField is missing/],
      ["an entry shape nobody writes", (t) => (t.agents[0]!.entry = "yaml"), /no entry shape yaml/],
      ["an unknown layout", (t) => (t.agents[0]!.layout = "flat"), /layout flat/],
      ["an event with an unknown state", (t) => ((t.agents[0]!.events as unknown[][])[0]![1] = "asleep"), /is not \[event/],
      ["no events", (t) => (t.agents[0]!.events = []), /no events/],
      ["a folder flag that is not a boolean", (t) => (t.agents[3]!.folderFieldIsList = "yes"), /folderFieldIsList/],
      ["no time-out", (t) => delete t.agents[0]!.timeout, /timeout/],
      ["a time-out past what any agent allows", (t) => (t.agents[1]!.timeout = 600), /timeout/],
      ["a heartbeat flag that is not a boolean", (t) => (t.agents[2]!.heartbeat = 1), /heartbeat/],
      ["an empty re-trust notice", (t) => (t.agents[1]!.afterRewrite = ""), /afterRewrite/],
    ];
    for (const [what, spoil, message] of cases) {
      const table = good();
      spoil(table);
      assert.throws(() => readAgentTable(table), message, what);
    }
    assert.throws(() => readAgentTable(null), /no agents/);
    assert.equal(readAgentTable(good()).length, agentTable.length);
  });
});
