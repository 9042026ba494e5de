import { test } from "node:test";
import assert from "node:assert/strict";
import { memoryLinkPair, messageType } from "./link.ts";
import { settle } from "../testing/fake-timers.ts";

test("memory link delivers copies in order, asynchronously, to every listener", async () => {
  const [a, b] = memoryLinkPair();
  const first: unknown[] = [];
  const second: unknown[] = [];
  b.onMessage((m) => first.push(m));
  const remove = b.onMessage((m) => second.push(m));
  const sent = { t: "move", move: { from: "e2", to: "e4" } };
  a.send(sent);
  a.send({ t: "flag" });
  assert.deepEqual(first, [], "nothing arrives before send returns");
  await settle();
  assert.deepEqual(first, [sent, { t: "flag" }]);
  assert.notEqual(first[0], sent, "the receiver gets its own copy");
  remove();
  a.sendRaw(7);
  a.sendRaw({ t: "accept" });
  await settle();
  assert.deepEqual(first.at(-1), { t: "accept" }, "what is no peer message is dropped on arrival");
  assert.equal(first.length, 3);
  assert.deepEqual(b.received.slice(-2), [7, { t: "accept" }], "though the wire saw it");
  assert.equal(second.length, 2);
});

test("closing reaches both ends once, after the messages sent before it; later sends vanish", async () => {
  const [a, b] = memoryLinkPair();
  const events: string[] = [];
  a.onClose(() => events.push("a closed"));
  b.onClose(() => events.push("b closed"));
  b.onMessage((m) => events.push(`b got ${messageType(m)}`));
  a.onMessage((m) => events.push(`a got ${messageType(m)}`));
  a.send({ t: "bye" });
  a.close();
  a.close();
  a.send({ t: "late" });
  b.send({ t: "late" });
  await settle();
  b.close();
  await settle();
  assert.deepEqual(events, ["a closed", "b got bye", "b closed"]);
});

test("messageType accepts only objects with a text t", () => {
  const cases: Array<[unknown, string | undefined]> = [
    [{ t: "move" }, "move"],
    [{ t: 3 }, undefined],
    [["t"], undefined],
    [null, undefined],
    ["move", undefined],
    [{}, undefined],
  ];
  for (const [m, want] of cases) assert.equal(messageType(m), want, JSON.stringify(m));
});

test("with timers and a delay, messages and the close arrive that much later, still in order", async () => {
  const { FakeTimers } = await import("../testing/fake-timers.ts");
  const timers = new FakeTimers();
  const [a, b] = memoryLinkPair({ timers, delayMs: 30 });
  const seen: string[] = [];
  b.onMessage((m) => seen.push(`${messageType(m)}@${timers.now()}`));
  b.onClose(() => seen.push(`closed@${timers.now()}`));
  a.send({ t: "accept" });
  await timers.advance(10);
  a.send({ t: "start" });
  a.close();
  await timers.advance(29);
  assert.deepEqual(seen, ["accept@30"]);
  await timers.advance(1);
  assert.deepEqual(seen, ["accept@30", "start@40", "closed@40"]);
});
