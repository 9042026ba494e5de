import { test } from "node:test";
import assert from "node:assert/strict";
import { BOT_NAMES, makeBotNamer, nextBotName } from "./bot-names.ts";
import { seededRandom } from "./random.ts";

test("the pool holds 147 distinct names, accents intact", () => {
  assert.equal(BOT_NAMES.length, 147);
  assert.equal(new Set(BOT_NAMES).size, 147);
  const spots: Array<[number, string]> = [[0, "Oliver"], [66, "Théo"], [79, "Joao"], [82, "Léa"], [88, "Lucía"], [91, "Inês"], [146, "Vera"]];
  for (const [i, name] of spots) assert.equal(BOT_NAMES[i], name);
});

test("no name repeats within nine draws, even when the rng keeps offering the same one", () => {
  const next = makeBotNamer();
  const rng = seededRandom(3);
  const drawn = Array.from({ length: 400 }, () => next(rng));
  for (let i = 0; i + 9 <= drawn.length; i++) assert.equal(new Set(drawn.slice(i, i + 9)).size, 9, `draws ${i}..${i + 8}`);
  // An rng stuck on Oliver for a while: the drawer moves on to the next offered name.
  const offers = [0, 0, 0, 0.5];
  const again = makeBotNamer();
  assert.equal(again(() => 0), "Oliver");
  assert.equal(again(() => offers.shift()!), "Giovanni");
  // The shared drawer works without an rng.
  assert.ok(BOT_NAMES.includes(nextBotName()));
});
