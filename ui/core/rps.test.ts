import { test } from "node:test";
import assert from "node:assert/strict";
import { BEATS, RPS_TARGET, rpsRules as rules } from "./rps.ts";
import type { RpsState, Throw } from "./types.ts";

const play = (...throws: Throw[]): RpsState => throws.reduce((s, t) => rules.applyMove(s, t), rules.newState(0));

test("each throw beats exactly one other", () => {
  assert.deepEqual(BEATS, { rock: "scissors", paper: "rock", scissors: "paper" });
  assert.equal(RPS_TARGET, 2);
});

test("a round resolves on seat 1's throw; a tie counts for nobody but still advances the round", () => {
  const half = play("rock");
  assert.deepEqual(half, { picks: ["rock", null], wins: [0, 0], round: 1 });
  assert.equal(rules.turn(half), 1);
  const rows: Array<[Throw, Throw, [number, number]]> = [
    ["rock", "rock", [0, 0]],
    ["rock", "scissors", [1, 0]],
    ["rock", "paper", [0, 1]],
    ["scissors", "paper", [1, 0]],
    ["paper", "scissors", [0, 1]],
  ];
  for (const [a, b, wins] of rows) {
    assert.deepEqual(play(a, b), { picks: [null, null], wins, round: 2 }, `${a} vs ${b}`);
  }
});

test("first to two wins; the game ends at 2–0 or 2–1 and has no moves after", () => {
  assert.deepEqual(rules.result(play("rock", "scissors", "paper", "paper")), null);
  assert.deepEqual(rules.result(play("rock", "scissors", "paper", "rock")), { winner: 0 });
  const twoOne = play("rock", "paper", "rock", "scissors", "scissors", "rock");
  assert.deepEqual(twoOne.wins, [1, 2]);
  assert.deepEqual(rules.result(twoOne), { winner: 1 });
  assert.deepEqual(rules.legalMoves(twoOne), []);
  assert.throws(() => rules.applyMove(twoOne, "rock"), { message: "illegal throw rock" });
});

test("anything but the three throws is refused and the state is kept", () => {
  const s = play("paper");
  for (const bad of ["Rock", "lizard", 0, null, { t: "rock" }]) {
    assert.throws(() => rules.applyMove(s, bad as Throw), { message: /^illegal throw / });
  }
  assert.deepEqual(s, { picks: ["paper", null], wins: [0, 0], round: 1 });
});
