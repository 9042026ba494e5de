import { test } from "node:test";
import assert from "node:assert/strict";
import { seededRandom, shuffle } from "./random.ts";

test("seeded generator reproduces the known Mulberry32 draws", () => {
  const rows: Array<[number, number[]]> = [
    [0, [0.2664292087, 0.0003297457, 0.2232720274]],
    [1, [0.6270739406, 0.0027357212, 0.52744704]],
  ];
  for (const [seed, want] of rows) {
    const rng = seededRandom(seed);
    for (const w of want) {
      const got = rng();
      assert.ok(Math.abs(got - w) < 1e-9, `seed ${seed}: ${got} vs ${w}`);
      assert.equal(Number.isInteger(got * 4294967296), true, "draws are whole multiples of 2^-32");
    }
  }
});

test("seeds beyond 32 bits and negative seeds wrap modulo 2^32", () => {
  const draws = (seed: number) => Array.from({ length: 4 }, seededRandom(seed));
  assert.deepEqual(draws(2 ** 32 + 5), draws(5));
  assert.deepEqual(draws(-1), draws(2 ** 32 - 1));
});

test("shuffle swaps from the back with j = floor(draw × (i + 1))", () => {
  // Draws chosen so each j is known: i=3 → j=0 (d b c a), i=2 → j=2 (stays), i=1 → j=0 (b d c a).
  const draws = [0.1, 0.9, 0.3];
  const rng = () => draws.shift()!;
  assert.deepEqual(shuffle(["a", "b", "c", "d"], rng), ["b", "d", "c", "a"]);
});
