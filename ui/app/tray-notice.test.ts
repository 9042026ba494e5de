import { test } from "node:test";
import assert from "node:assert/strict";
import { TRAY_NOTICES, noticeMissingTray, noticesWhenFree, readingMs } from "./tray-notice.ts";
import { FakeTimers } from "../testing/fake-timers.ts";

function rig(answer: () => unknown) {
  const timers = new FakeTimers();
  const shown: Array<[number, string]> = [] as Array<[number, string]>;
  let hidden = true;
  const deps = {
    invoke: async (command: string) => {
      assert.equal(command, "tray_missing");
      return answer();
    },
    card: {
      notice: (text: string, ms = 2600) => {
        shown.push([timers.now(), text]);
        hidden = false;
        timers.setTimeout(() => (hidden = true), ms + 160); // the notice's life and the closing
      },
    },
    cardHidden: () => hidden,
    timers,
  };
  return { timers, shown, deps, setHidden: (h: boolean) => (hidden = h) };
}

test("with no tray the card says so, then how to reach the menu and quit, each once the card is free", async () => {
  const r = rig(() => true);
  r.setHidden(false); // the setup screen is up
  const done = noticeMissingTray(r.deps);
  await r.timers.advance(4000);
  assert.equal(r.shown.length, 0, "a screen in use is never replaced");
  r.setHidden(true);
  await r.timers.advance(30_000);
  await done;
  assert.deepEqual(r.shown.map(([, text]) => text), [...TRAY_NOTICES]);
  assert.match(TRAY_NOTICES[1], /ambly --menu.*ambly --quit/, "the ways out are named");
  assert.ok(r.shown[1]![0] - r.shown[0]![0] >= readingMs(TRAY_NOTICES[0]), "the second notice waits for the first to go");
});

test("a tray, an odd answer or a failed command: nothing is shown", async () => {
  for (const answer of [() => false, () => "yes", () => null, () => Promise.reject(new Error("no such command"))]) {
    const r = rig(answer);
    await noticeMissingTray(r.deps);
    await r.timers.advance(10000);
    assert.deepEqual(r.shown, []);
  }
});

test("long notices (a file, its line and what is wrong) stay long enough to read, one after the other", async () => {
  const r = rig(() => true);
  const long = "/home/jane/.config/app.ambly.desktop/ambly.conf, line 1: unknown setting \"relais\" ignored (Ambly reads only \"relay\")";
  const shownFor: number[] = [];
  r.deps.card.notice = (text: string, ms?: number) => {
    r.shown.push([r.timers.now(), text]);
    shownFor.push(ms ?? 0);
  };
  const done = noticesWhenFree(r.deps, [long, "short"], readingMs);
  await r.timers.advance(30_000);
  await done;
  assert.deepEqual(r.shown.map(([, t]) => t), [long, "short"]);
  assert.ok(shownFor[0]! >= 7000 && shownFor[0]! <= 12_000, `${shownFor[0]} ms`);
  assert.equal(shownFor[1], 2600);
  assert.ok(r.shown[1]![0] - r.shown[0]![0] > shownFor[0]!, "the second waits for the first to go");
});
