import { test } from "node:test";
import assert from "node:assert/strict";
import { showAgent } from "./attention.ts";

test("Show asks the host for the session's process, and says where the session is when no window holds it", async () => {
  const session = { agent: "claude", project: "shop", pid: 4242 };
  const cases: Array<[string, (args: unknown) => unknown, typeof session | Omit<typeof session, "pid">, string | null]> = [
    ["shown", () => ({ shown: true, where: "" }), session, null],
    ["tmux", () => ({ shown: false, where: "tmux" }), session, "Claude Code is in tmux \u00b7 shop"],
    ["ssh", () => ({ shown: false, where: "ssh" }), { ...session, agent: "codex" }, "Codex is over ssh \u00b7 shop"],
    ["nothing known", () => ({ shown: false, where: "" }), session, "Claude Code is in shop, with no window to show"],
    ["no project either", () => ({ shown: false, where: "" }), { ...session, project: "" }, "Claude Code has no window to show"],
    ["an unknown agent in tmux, no project", () => ({ shown: false, where: "tmux" }), { agent: "agent", project: "", pid: 7 }, "Your agent is in tmux"],
    ["an older host", () => { throw new Error("unknown command show_agent"); }, session, "Claude Code is in shop, with no window to show"],
    ["an answer of another shape", () => "yes", session, "Claude Code is in shop, with no window to show"],
  ];
  for (const [what, answer, asked, expected] of cases) {
    const calls: unknown[] = [];
    const invoke = async <T>(command: string, args?: Record<string, unknown>): Promise<T> => {
      calls.push([command, args]);
      return answer(args) as T;
    };
    assert.equal(await showAgent(invoke, asked), expected, what);
    assert.deepEqual(calls, [["show_agent", { pid: "pid" in asked ? asked.pid : undefined }]], what);
  }
  // Without a process id the host is not asked at all.
  let asked = false;
  const never = async <T>(): Promise<T> => {
    asked = true;
    return null as T;
  };
  assert.equal(await showAgent(never, { agent: "claude", project: "shop" }), "Claude Code is in shop, with no window to show");
  assert.equal(asked, false);
});
