import { test } from "node:test";
import assert from "node:assert/strict";
import { BusyMerge } from "./busy-merge.ts";
import { FakeTimers } from "../testing/fake-timers.ts";

function setup() {
  const timers = new FakeTimers();
  const calls: string[] = [];
  const merge = new BusyMerge({ agentBusy: () => calls.push("busy"), agentIdle: () => calls.push("idle") }, timers);
  return { timers, calls, merge };
}

test("the card hears of work 3000 ms after the first agent became busy, and of idleness when the last stops", async () => {
  const { timers, calls, merge } = setup();
  merge.handle("busy|claude");
  await timers.advance(2999);
  assert.deepEqual(calls, []);
  merge.handle("busy|codex");
  await timers.advance(1);
  assert.deepEqual(calls, ["busy"]);
  merge.handle("idle|claude");
  assert.deepEqual(calls, ["busy"]);
  merge.handle("idle|codex");
  assert.deepEqual(calls, ["busy", "idle"]);
  merge.handle("idle|codex");
  assert.deepEqual(calls, ["busy", "idle"]);
});

test("a prompt that ends within 3 s never brings up the card, but still reports idle", async () => {
  const { timers, calls, merge } = setup();
  merge.handle("busy|claude");
  await timers.advance(2000);
  merge.handle("idle|claude");
  await timers.advance(10000);
  assert.deepEqual(calls, ["idle"]);
  assert.equal(timers.size, 0);
});

test("a payload without a bar reports for the source \"agent\"", async () => {
  const { timers, calls, merge } = setup();
  merge.handle("busy");
  assert.deepEqual([...merge.busyAgents.keys()], ["agent"]);
  merge.handle("idle|agent");
  await timers.advance(5000);
  assert.deepEqual(calls, ["idle"]);
});

test("an agent busy for exactly 45 minutes still counts; a moment later it is forgotten", async () => {
  const { timers, calls, merge } = setup();
  merge.handle("busy|claude");
  await timers.advance(2_700_000);
  merge.handle("idle|codex");
  assert.deepEqual(calls, ["busy"], "exactly 45 minutes old stays");
  await timers.advance(1);
  // The stale entry goes before the report is applied: neither call reaches the card.
  merge.handle("idle|codex");
  assert.deepEqual(calls, ["busy"]);
  assert.equal(merge.busyAgents.size, 0);
  // The next busy report starts a fresh delay.
  merge.handle("busy|codex");
  await timers.advance(3000);
  assert.deepEqual(calls, ["busy", "busy"]);
});
