import { test } from "node:test";
import assert from "node:assert/strict";
import { blackjackRules as rules, dealerText, handValue, seatResults, shuffledDeck } from "./blackjack.ts";
import type { BlackjackMove, BlackjackState, Rank } from "./types.ts";

/** A table dealt from a deck that starts with the given cards (the rest is tens). */
function dealt(top: Rank[]): BlackjackState {
  const deck = [...top, ...Array<Rank>(52 - top.length).fill(10)];
  return { deck, pos: 6, hands: [deck.slice(0, 2), deck.slice(2, 4)], dealer: deck.slice(4, 6), stood: [false, false], dealerDone: false };
}
const play = (s: BlackjackState, ...moves: BlackjackMove[]) => moves.reduce((st, m) => rules.applyMove(st, m), s);

test("the seeded shuffle deals the same deck in any program", () => {
  assert.deepEqual(shuffledDeck(1).slice(0, 12), [12, 6, 11, 11, 5, 6, 12, 3, 7, 4, 10, 10]);
  assert.deepEqual(shuffledDeck(0).slice(0, 8), [5, 12, 13, 2, 13, 5, 6, 11]);
  const s = rules.newState(1);
  assert.deepEqual([s.hands[0], s.hands[1], s.dealer, s.pos], [[12, 6], [11, 11], [5, 6], 6]);
  assert.deepEqual([handValue(s.hands[0]), handValue(s.hands[1]), handValue(s.dealer)], [16, 20, 11]);
  assert.deepEqual(
    [...shuffledDeck(12345)].sort((a, b) => a - b),
    Array.from({ length: 52 }, (_, k) => Math.floor(k / 4) + 1),
    "every rank four times",
  );
});

test("hand values count each ace as 11 until that would bust", () => {
  const rows: Array<[Rank[], number]> = [
    [[1, 1], 12],
    [[1, 1, 9], 21],
    [[1, 13], 21],
    [[13, 12, 1], 21],
    [[1, 6], 17],
    [[1, 1, 1, 1], 14],
    [[10, 9, 5], 24],
    [[11, 12, 13], 30],
  ];
  for (const [hand, v] of rows) assert.equal(handValue(hand), v, hand.join(","));
});

test("seat 0 plays its whole hand first; the dealer draws once both are done and stands on soft 17", () => {
  // Seat 0: 5+6, seat 1: 10+7, dealer 1+5 (soft 16) then draws from position 6.
  let s = dealt([5, 6, 10, 7, 1, 5, 10, 1]);
  assert.equal(rules.turn(s), 0);
  const before = JSON.stringify(s);
  s = play(s, "hit"); // seat 0 draws the 10: 21, done
  assert.equal(JSON.parse(before).pos, 6, "the old state is untouched");
  assert.deepEqual([s.hands[0], rules.turn(s), s.dealerDone], [[5, 6, 10], 1, false]);
  s = play(s, "stand");
  // Dealer's soft 16 takes the ace: 1+5+1 = 17 (soft), and stands.
  assert.deepEqual([s.dealer, s.pos, s.dealerDone], [[1, 5, 1], 8, true]);
  assert.deepEqual(rules.result(s), { winner: "draw" });
  assert.deepEqual(seatResults(s, 0), { you: "won", them: "drew" });
  assert.deepEqual(rules.legalMoves(s), []);
  assert.throws(() => rules.applyMove(s, "hit"), { message: "illegal move hit" });
});

test("a dealt 21 does not move, except when both seats hold 21", () => {
  const seat0Has21 = dealt([1, 13, 5, 6, 10, 6]);
  assert.equal(rules.turn(seat0Has21), 1);

  const seat1Has21 = play(dealt([10, 6, 1, 12, 10, 6, 13]), "stand");
  assert.equal(seat1Has21.dealerDone, true, "the dealer draws as soon as seat 0 is done");
  assert.deepEqual(seat1Has21.dealer, [10, 6, 13]);

  const both = dealt([1, 13, 12, 1, 10, 7, 5, 9]);
  assert.deepEqual([rules.turn(both), rules.legalMoves(both)], [1, ["hit", "stand"]]);
  assert.equal(play(both, "stand").dealerDone, true);
  const hit = play(both, "hit"); // Q A 5: the ace drops to 1, 16
  assert.deepEqual([handValue(hit.hands[1]), rules.turn(hit), hit.dealerDone], [16, 1, false]);
  const done = play(hit, "hit"); // + 9 = 25, bust; dealer already on 17
  assert.deepEqual([done.dealerDone, done.dealer], [true, [10, 7]]);
  assert.deepEqual(seatResults(done, 1), { you: "lost", them: "won" });
});

test("personal results against the dealer", () => {
  const table = (mine: Rank[], dealer: Rank[]): BlackjackState => ({
    ...dealt([]),
    hands: [mine, [10, 10]],
    dealer,
    dealerDone: true,
  });
  const rows: Array<[string, Rank[], Rank[], string]> = [
    ["bust loses even when the dealer busts", [10, 10, 5], [10, 6, 10], "lost"],
    ["dealer bust wins", [10, 2], [10, 6, 10], "won"],
    ["higher wins", [10, 9], [10, 8], "won"],
    ["equal pushes", [10, 7], [1, 6], "drew"],
    ["a two-card 21 is only 21", [1, 13], [10, 5, 6], "drew"],
    ["lower loses", [10, 6], [10, 7], "lost"],
  ];
  for (const [name, mine, dealer, want] of rows) assert.equal(rules.personal!(table(mine, dealer), 0), want, name);
  assert.equal(dealerText("You", "won"), "You beat the dealer");
  assert.equal(dealerText("They", "lost"), "They lost to the dealer");
  assert.equal(dealerText("You", "drew"), "You pushed with the dealer");
});

test("only hit and stand are moves", () => {
  const s = rules.newState(7);
  for (const bad of ["Hit", "double", 1, null]) {
    assert.throws(() => rules.applyMove(s, bad as BlackjackMove), { message: /^illegal move / });
  }
});
