import { test } from "node:test";
import assert from "node:assert/strict";
import { FakeTimers } from "./fake-timers.ts";

test("fake timers fire in due order, intervals repeat, cleared ones never fire", async () => {
  const t = new FakeTimers();
  const seen: string[] = [];
  t.setTimeout(() => seen.push(`b@${t.now()}`), 20);
  t.setTimeout(() => seen.push(`a@${t.now()}`), 10);
  const gone = t.setTimeout(() => seen.push("never"), 15);
  const iv = t.setInterval(() => seen.push(`i@${t.now()}`), 8);
  t.clearTimeout(gone);
  await t.advance(19);
  assert.deepEqual(seen, ["i@8", "a@10", "i@16"]);
  t.clearInterval(iv);
  await t.advance(100);
  assert.deepEqual(seen, ["i@8", "a@10", "i@16", "b@20"]);
  assert.equal(t.now(), 119);
  assert.equal(t.size, 0);
});

test("a timer set by a callback for zero delay still fires within the same advance", async () => {
  const t = new FakeTimers();
  const seen: number[] = [];
  t.setTimeout(() => {
    seen.push(t.now());
    t.setTimeout(() => seen.push(t.now()), 0);
  }, 5);
  await t.advance(5);
  assert.deepEqual(seen, [5, 5]);
});
