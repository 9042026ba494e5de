import assert from "node:assert/strict";
import { test } from "node:test";
import { hostOverChannel, DEEP_LINK_EVENT } from "./host.ts";

// A stand-in for Qt's channel object: records calls, raises events on demand.
function fakeBridge(reply: (command: string, args: unknown) => unknown) {
  let emit: (name: string, payload: string) => void = () => {};
  const calls: [string, unknown][] = [];
  const bridge = {
    invoke(command: string, argsJson: string, done: (r: string) => void) {
      const args = JSON.parse(argsJson);
      calls.push([command, args]);
      setTimeout(() => done(JSON.stringify(reply(command, args))), 0);
    },
    currentLinks(done: (r: string) => void) {
      done('["ambly://join/x"]');
    },
    startDrag() {},
    event: { connect: (cb: typeof emit) => void (emit = cb) },
  };
  return { bridge, calls, raise: (name: string, payload: unknown) => emit(name, JSON.stringify(payload)) };
}

test("invoke resolves with the value and rejects with the host's error text", async () => {
  const fake = fakeBridge((command) => (command === "bad" ? { ok: false, error: "unknown command `bad`" } : { ok: true, value: [1, "a"] }));
  const host = hostOverChannel(fake.bridge);
  assert.deepEqual(await host.invoke("lan_start"), [1, "a"]);
  await assert.rejects(host.invoke("bad", { x: 1 }), (e) => e === "unknown command `bad`");
  assert.deepEqual(fake.calls, [["lan_start", {}], ["bad", { x: 1 }]]);
  assert.deepEqual(await host.currentLinks(), ["ambly://join/x"]);
});

test("every listener gets every event of its name until it unlistens", () => {
  const fake = fakeBridge(() => ({ ok: true, value: null }));
  const host = hostOverChannel(fake.bridge);
  const seen: string[] = [];
  const stopA = host.listen("tray", (p) => seen.push(`a:${p}`));
  host.listen("tray", (p) => seen.push(`b:${p}`));
  host.onLinks((urls) => seen.push(`link:${urls.join()}`));
  fake.raise("tray", "play");
  fake.raise("agent", "busy|claude");
  stopA();
  fake.raise("tray", "quit-not-really");
  fake.raise(DEEP_LINK_EVENT, ["ambly://join/abcd"]);
  assert.deepEqual(seen, ["a:play", "b:play", "b:quit-not-really", "link:ambly://join/abcd"]);
});
