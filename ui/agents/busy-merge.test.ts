import { test } from "node:test";
import assert from "node:assert/strict";
import { BUSY_EXPIRY_MS, BusyMerge, HEARTBEAT_SILENCE_MS, type AgentReport, type WaitingSession } from "./busy-merge.ts";
import { FakeTimers } from "../testing/fake-timers.ts";

/** An "agent" payload as the host raises it, written "state|source|session|project" for short. */
function ev(short: string) {
  const [state = "", source = "", session = "", project = ""] = short.split("|");
  return { state, source, session, project };
}

function setup() {
  const timers = new FakeTimers();
  const calls: string[] = [];
  const merge = new BusyMerge({ agentBusy: () => calls.push("busy"), agentIdle: () => calls.push("idle") }, timers);
  return { timers, calls, merge };
}

test("the card hears of work 3000 ms after the first agent became busy, and of idleness when the last stops", async () => {
  const { timers, calls, merge } = setup();
  merge.handle(ev("busy|claude"));
  await timers.advance(2999);
  assert.deepEqual(calls, []);
  merge.handle(ev("busy|codex"));
  await timers.advance(1);
  assert.deepEqual(calls, ["busy"]);
  merge.handle(ev("idle|claude"));
  assert.deepEqual(calls, ["busy"]);
  merge.handle(ev("idle|codex"));
  assert.deepEqual(calls, ["busy", "idle"]);
  merge.handle(ev("idle|codex"));
  assert.deepEqual(calls, ["busy", "idle"]);
});

test("a prompt that ends within 3 s never brings up the card, but still reports idle", async () => {
  const { timers, calls, merge } = setup();
  merge.handle(ev("busy|claude"));
  await timers.advance(2000);
  merge.handle(ev("idle|claude"));
  await timers.advance(10000);
  assert.deepEqual(calls, ["idle"]);
  assert.equal(timers.size, 0);
});

test("a payload that is not the host's object is dropped and changes nothing", async () => {
  const { timers, calls, merge } = setup();
  for (const junk of ["busy|claude", "busy", null, 3, [], ["busy", "claude"], { state: "busy", source: "claude", session: "" },
    { state: "working", source: "claude", session: "", project: "" }, { state: "busy", source: 1, session: "", project: "" },
    JSON.parse('{"__proto__":{"state":"busy"},"source":"claude","session":"","project":""}')]) {
    merge.handle(junk);
  }
  await timers.advance(5000);
  assert.deepEqual([...merge.busyAgents.keys()], []);
  assert.deepEqual(calls, []);
  merge.handle({ state: "busy", source: "claude", session: "", project: "", extra: 1 });
  assert.deepEqual([...merge.busyAgents.keys()], ["claude"], "extra members are ignored");
});

test("an agent busy for exactly 45 minutes still counts; a moment later it is forgotten", async () => {
  const { timers, calls, merge } = setup();
  merge.handle(ev("busy|claude"));
  await timers.advance(2_700_000);
  merge.handle(ev("idle|codex"));
  assert.deepEqual(calls, ["busy"], "exactly 45 minutes old stays");
  await timers.advance(1);
  // The stale entry goes before the report is applied: neither call reaches the card.
  merge.handle(ev("idle|codex"));
  assert.deepEqual(calls, ["busy"]);
  assert.equal(merge.busyAgents.size, 0);
  // The next busy report starts a fresh delay.
  merge.handle(ev("busy|codex"));
  await timers.advance(3000);
  assert.deepEqual(calls, ["busy", "busy"]);
});

function attentionSetup() {
  const timers = new FakeTimers();
  const calls: string[] = [];
  const logged: Array<[string, unknown]> = [];
  let dismiss = () => {};
  const merge = new BusyMerge(
    {
      agentBusy: () => calls.push("busy"),
      agentIdle: () => calls.push("idle"),
      agentAttention: (waiting, d) => {
        calls.push(`attention:${waiting.map((w) => (w.project ? `${w.agent}·${w.project}` : w.agent)).join(",")}`);
        dismiss = d;
      },
    },
    timers,
    (name, fields) => logged.push([name, fields]),
  );
  return { timers, calls, logged, merge, dismiss: () => dismiss() };
}

test("attention reaches the card at once, keeps the agent busy, and busy again clears it", async () => {
  const { timers, calls, logged, merge } = attentionSetup();
  merge.handle(ev("busy|claude"));
  await timers.advance(3000);
  merge.handle(ev("attention|claude"));
  merge.handle(ev("attention|claude"));
  assert.deepEqual(calls, ["busy", "attention:claude"], "a second report of the same wait changes nothing");
  assert.deepEqual(logged, [["agent_attention", { agent: "claude" }]], "one record while it keeps waiting");
  assert.deepEqual([...merge.busyAgents.keys()], ["claude"]);
  merge.handle(ev("busy|claude"));
  await timers.advance(5000);
  assert.deepEqual(calls.slice(2), ["attention:"], "answered: banner gone, no new busy or idle");
});

test("each agent's idle clears only its own attention; the last idle still hides the card", async () => {
  const { timers, calls, merge } = attentionSetup();
  merge.handle(ev("busy|claude"));
  merge.handle(ev("busy|codex"));
  await timers.advance(3000);
  merge.handle(ev("attention|codex"));
  merge.handle(ev("attention|claude"));
  merge.handle(ev("idle|codex"));
  assert.deepEqual(calls, ["busy", "attention:codex", "attention:claude,codex", "attention:claude"]);
  merge.handle(ev("idle|claude"));
  assert.deepEqual(calls.slice(4), ["attention:", "idle"]);
  merge.handle(ev("idle|claude"));
  assert.equal(calls.length, 6, "an agent not waiting clears nothing");
});

test("attention from an agent that is not busy shows at once and starts no busy delay", async () => {
  const { timers, calls, merge } = attentionSetup();
  merge.handle(ev("attention|claude"));
  await timers.advance(10000);
  assert.deepEqual(calls, ["attention:claude"]);
  assert.equal(merge.busyAgents.size, 0);
  merge.handle(ev("idle|claude"));
  assert.deepEqual(calls, ["attention:claude", "attention:"], "idle clears it without an agentIdle");
});

test("the user's dismissal clears every waiting agent until one asks again", () => {
  const { calls, logged, merge, dismiss } = attentionSetup();
  merge.handle(ev("attention|claude"));
  merge.handle(ev("attention|agent"));
  dismiss();
  dismiss();
  assert.deepEqual(calls, ["attention:claude", "attention:agent,claude", "attention:"]);
  merge.handle(ev("busy|claude"));
  assert.equal(calls.length, 3, "nothing left to clear");
  merge.handle(ev("attention|claude"));
  assert.deepEqual(calls.slice(3), ["attention:claude"]);
  assert.deepEqual(logged.map(([, f]) => f), [{ agent: "claude" }, { agent: "agent" }, { agent: "claude" }]);
});

// Payloads as the listener raises them for hooks that passed the agent's input on.
const S1 = "3f2a9c1e-7b4d-4e2a-9f1c-0a1b2c3d4e5f";
const S2 = "8d0e6b52-1c3a-4f7e-b2d9-6a5c4b3e2f10";

test("keys: a session by agent and id; without an id, the agent alone; a bar in the folder is plain text", async () => {
  const { merge } = setup();
  merge.handle(ev(`busy|claude|${S1}|ambly-server`));
  merge.handle({ state: "busy", source: "cursor", session: "c1", project: "a|b|c" });
  merge.handle(ev("busy|codex"));
  assert.deepEqual([...merge.busyAgents.keys()], [`claude|${S1}`, "cursor|c1", "codex"]);
  merge.handle({ state: "attention", source: "cursor", session: "c1", project: "a|b|c" });
  assert.deepEqual(merge.attention.map((w) => w.project), ["a|b|c"]);
});

test("two sessions of one agent: the card stays until both have stopped, each Stop ends its own", async () => {
  const { timers, calls, merge } = setup();
  merge.handle(ev(`busy|claude|${S1}|ambly-server`));
  await timers.advance(1000);
  merge.handle(ev(`busy|claude|${S2}|web-shop`));
  await timers.advance(2000);
  assert.deepEqual(calls, ["busy"]);
  merge.handle(ev(`idle|claude|${S1}|ambly-server`));
  merge.handle(ev(`idle|claude|${S1}|ambly-server`));
  assert.deepEqual(calls, ["busy"], "the other session still works");
  merge.handle(ev(`idle|claude|${S2}|web-shop`));
  assert.deepEqual(calls, ["busy", "idle"]);
});

test("sessions of different agents and a hook without a session count side by side", async () => {
  const { timers, calls, merge } = setup();
  merge.handle(ev("busy|cursor|conv-1|shop"));
  merge.handle(ev("busy|gemini|g-1|shop"));
  merge.handle(ev("busy|claude"));
  await timers.advance(3000);
  merge.handle(ev("idle|cursor|conv-1|shop"));
  merge.handle(ev("idle|claude"));
  assert.deepEqual(calls, ["busy"]);
  // Another agent's session of the same id is another session.
  merge.handle(ev("idle|cursor|g-1|shop"));
  assert.deepEqual(calls, ["busy"]);
  merge.handle(ev("idle|gemini|g-1|shop"));
  assert.deepEqual(calls, ["busy", "idle"]);
});

test("a session that never reports idle is forgotten after 45 minutes, the others are not", async () => {
  const { timers, calls, merge } = setup();
  merge.handle(ev(`busy|claude|${S1}|a`));
  await timers.advance(2_000_000);
  merge.handle(ev(`busy|claude|${S2}|b`));
  await timers.advance(700_001);
  merge.handle(ev(`idle|codex|x|c`));
  assert.deepEqual([...merge.busyAgents.keys()], [`claude|${S2}`]);
  merge.handle(ev(`idle|claude|${S2}|b`));
  assert.deepEqual(calls, ["busy", "idle"]);
});

test("waiting sessions: newest first, each cleared by its own next report, the same wait counted once", async () => {
  const { timers, calls, logged, merge } = attentionSetup();
  merge.handle(ev(`busy|claude|${S1}|ambly-server`));
  merge.handle(ev(`busy|claude|${S2}|web-shop`));
  await timers.advance(3000);
  // A permission dialog in the first session, reported by Notification and by PermissionRequest.
  merge.handle(ev(`attention|claude|${S1}|ambly-server`));
  merge.handle(ev(`attention|claude|${S1}|ambly-server`));
  merge.handle(ev(`attention|gemini|g-1|docs`));
  assert.deepEqual(calls, ["busy", "attention:claude·ambly-server", "attention:gemini·docs,claude·ambly-server"]);
  assert.equal(logged.length, 2);
  // The other Claude Code session's prompt or stop leaves the waiting one alone.
  merge.handle(ev(`busy|claude|${S2}|web-shop`));
  merge.handle(ev(`idle|claude|${S2}|web-shop`));
  assert.deepEqual(calls.slice(3), []);
  // The user answered in the first: its next report clears it, and it is still busy.
  merge.handle(ev(`busy|claude|${S1}|ambly-server`));
  assert.deepEqual(calls.slice(3), ["attention:gemini·docs"]);
  merge.handle(ev(`idle|claude|${S1}|ambly-server`));
  assert.deepEqual(calls.slice(4), ["idle"]);
});

function withBanner() {
  const timers = new FakeTimers();
  const calls: string[] = [];
  let waiting: readonly WaitingSession[] = [];
  const merge = new BusyMerge(
    { agentBusy: () => calls.push("busy"), agentIdle: () => calls.push("idle"), agentAttention: (w) => (waiting = w) },
    timers,
  );
  return { timers, calls, merge, waiting: () => waiting.map((w) => `${w.agent} ${w.project}`) };
}

test("a turn that ended without its idle hook ends for the event that comes instead", async () => {
  // [what ended the turn, the events after the busy prompt, how long after the last one the card is gone]
  const cases: Array<[string, string[], number, string[]]> = [
    // Claude Code, Esc: no Stop; about 60 s later its idle_prompt notification says it waits for input.
    ["Claude Esc, then idle_prompt", ["busy|claude|s1|shop", "waiting|claude|s1|shop"], 0, ["claude shop"]],
    // Claude Code, an API error: StopFailure instead of Stop.
    ["Claude API error", ["busy|claude|s1|shop", "idle|claude|s1|shop"], 0, []],
    // Gemini CLI, Ctrl+C: nothing at all after its last model request.
    ["Gemini cancel", ["busy|gemini|g1|docs", "busy|gemini|g1|docs"], HEARTBEAT_SILENCE_MS, []],
  ];
  for (const [what, events, silence, banner] of cases) {
    const { timers, calls, merge, waiting } = withBanner();
    for (const e of events.slice(0, -1)) merge.handle(ev(e));
    await timers.advance(60_000);
    assert.deepEqual(calls, ["busy"], what);
    merge.handle(ev(events[events.length - 1]!));
    await timers.advance(silence - 1);
    assert.deepEqual(calls, silence ? ["busy"] : ["busy", "idle"], what);
    await timers.advance(1);
    assert.deepEqual(calls, ["busy", "idle"], what);
    assert.deepEqual(waiting(), banner, what);
    assert.equal(merge.busyAgents.size, 0, what);
  }
});

test("the heartbeat keeps a long Gemini CLI turn busy, and silence ends only that session", async () => {
  const { timers, calls, merge } = withBanner();
  merge.handle(ev("busy|gemini|g1|docs"));
  merge.handle(ev("busy|claude|c1|shop"));
  // Model requests and tools keep coming, each within the bound: half an hour of work.
  for (let i = 0; i < 6; i++) {
    await timers.advance(HEARTBEAT_SILENCE_MS - 1000);
    merge.handle(ev("busy|gemini|g1|docs"));
  }
  assert.deepEqual(calls, ["busy"]);
  await timers.advance(HEARTBEAT_SILENCE_MS);
  assert.deepEqual([...merge.busyAgents.keys()], ["claude|c1"], "Claude Code has no heartbeat: its session stays");
  assert.deepEqual(calls, ["busy"]);
  merge.handle(ev("idle|claude|c1|shop"));
  assert.deepEqual(calls, ["busy", "idle"]);
  // A session that said idle leaves no silence timer behind.
  merge.handle(ev("busy|gemini|g2|docs"));
  await timers.advance(BUSY_EXPIRY_MS / 2);
  merge.handle(ev("idle|gemini|g2|docs"));
  assert.equal(timers.size, 0);
});

test("a tool event after an answered permission clears that session's banner and keeps it busy", async () => {
  const { timers, calls, merge, waiting } = withBanner();
  merge.handle(ev("busy|claude|c1|shop"));
  merge.handle(ev("busy|claude|c2|api"));
  await timers.advance(3000);
  merge.handle(ev("attention|claude|c1|shop"));
  merge.handle(ev("attention|claude|c2|api"));
  assert.deepEqual(waiting(), ["claude api", "claude shop"]);
  merge.handle(ev("busy|claude|c1|shop")); // PostToolUse: the user allowed the tool in c1
  assert.deepEqual(waiting(), ["claude api"]);
  assert.deepEqual(calls, ["busy"]);
  // An idle_prompt for a session that had already stopped shows the banner, nothing else.
  merge.handle(ev("idle|claude|c2|api"));
  merge.handle(ev("waiting|claude|c2|api"));
  assert.deepEqual(waiting(), ["claude api"]);
  assert.deepEqual(calls, ["busy"]);
});

test("each session's process id reaches its banner line and the newest busy session, for Show", () => {
  const timers = new FakeTimers();
  let waiting: readonly WaitingSession[] = [];
  const newest: Array<WaitingSession | null> = [];
  const merge = new BusyMerge(
    { agentBusy: () => {}, agentIdle: () => {}, agentAttention: (w) => (waiting = w), agentNewestBusy: (s) => newest.push(s) },
    timers,
  );
  const report = (state: AgentReport["state"], session: string, pid?: number) =>
    merge.report({ state, source: "claude", session, project: session, ...(pid !== undefined ? { pid } : {}) });

  report("busy", "a", 100);
  report("busy", "b", 200);
  report("busy", "a", 100); // a again: newest once more
  report("busy", "a"); // a hook without a pid keeps the one the session had
  assert.deepEqual(newest, [
    { agent: "claude", project: "a", pid: 100 },
    { agent: "claude", project: "b", pid: 200 },
    { agent: "claude", project: "a", pid: 100 },
  ]);
  // A permission in b (its hook passed no pid this time), then Claude's idle_prompt in a.
  report("attention", "b");
  report("waiting", "a");
  assert.deepEqual(waiting, [
    { agent: "claude", project: "a", pid: 100 },
    { agent: "claude", project: "b", pid: 200 },
  ]);
  assert.deepEqual(newest.at(-1), { agent: "claude", project: "b", pid: 200 });
  report("idle", "b");
  assert.equal(newest.at(-1), null);
  // A session that ended and no longer waits forgets its pid: a new turn in it starts without one.
  merge.dismissAttention();
  report("busy", "a");
  assert.deepEqual(newest.at(-1), { agent: "claude", project: "a" });
});
