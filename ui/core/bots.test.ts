import { test } from "node:test";
import assert from "node:assert/strict";
import { blackjackBot, minimaxBot, rpsBot, thinkDelay } from "./bots.ts";
import { ticTacToeRules as ttt } from "./tictactoe.ts";
import type { BlackjackState, Rank, Seat, TicTacToeState } from "./types.ts";

const always = (x: number) => () => x;
const after = (...cells: number[]): TicTacToeState => cells.reduce((s, c) => ttt.applyMove(s, c), ttt.newState(0));

test("tic-tac-toe bot at rng 0.5 never loses and converts every immediate win, against every line of play", () => {
  const bot = minimaxBot(ttt, 0.12);
  // Walk every game in which the bot holds `seat` and the opponent tries every legal move.
  const walk = (s: TicTacToeState, seat: Seat, tally: Record<string, number>): Array<Seat | "draw"> => {
    const r = ttt.result(s);
    if (r) {
      tally[r.winner === "draw" ? "draw" : r.winner === seat ? "win" : "loss"]!++;
      return [r.winner];
    }
    if (ttt.turn(s) !== seat) return ttt.legalMoves(s).flatMap((m) => walk(ttt.applyMove(s, m), seat, tally));
    const ends = walk(ttt.applyMove(s, bot.chooseMove(s, always(0.5))), seat, tally);
    const canWinNow = ttt.legalMoves(s).some((m) => ttt.result(ttt.applyMove(s, m))?.winner === seat);
    if (canWinNow) assert.ok(ends.every((w) => w === seat), `bot let a won position slip: ${JSON.stringify(s.board)}`);
    return ends;
  };
  for (const seat of [0, 1] as Seat[]) {
    const tally = { win: 0, draw: 0, loss: 0 };
    walk(ttt.newState(0), seat, tally);
    assert.equal(tally.loss, 0, `seat ${seat}`);
    assert.ok(tally.win > 0, `seat ${seat} wins some`);
  }
});

test("tic-tac-toe bot choices under a pinned rng", () => {
  const rows: Array<[string, TicTacToeState, number[], number]> = [
    ["every cell scores 0 on an empty board: the first", after(), [0.5], 0],
    // X 0,3 / O 1,2: cell 6 wins at once, but cell 4 also forces a win and comes first.
    ["the lowest forced win, not the quickest", after(0, 1, 3, 2), [0.5], 4],
    ["blocks the only threat", after(0, 4, 8, 2), [0.5], 6],
    ["0.1 is below 0.12: random move, 0.99 picks the last", after(4), [0.1, 0.99], 8],
    ["0.12 is not below 0.12: searched", after(), [0.12], 0],
  ];
  for (const [name, state, draws, want] of rows) {
    const seq = [...draws];
    const bot = minimaxBot(ttt, 0.12);
    assert.equal(bot.chooseMove(state, () => seq.shift() ?? 0.5), want, name);
  }
  const defaultRandomness = minimaxBot(ttt);
  const seq = [0.14, 0.99];
  assert.equal(defaultRandomness.chooseMove(after(), () => seq.shift()!), 8, "the factory's default randomness is 0.15");
});

function table(hand: Rank[], up: Rank, seat: Seat = 0): BlackjackState {
  const other: Rank[] = [10, 5];
  return {
    deck: [],
    pos: 6,
    hands: seat === 0 ? [hand, other] : [[10, 10], hand],
    dealer: [up, 10],
    stood: [seat === 1, false],
    dealerDone: false,
  };
}

test("blackjack bot hits below 12, and below 17 against a strong dealer card; 8% of the time it flips", () => {
  const rows: Array<[string, Rank[], Rank, "hit" | "stand"]> = [
    ["11 hits", [5, 6], 6, "hit"],
    ["12 against a 6 stands", [10, 2], 6, "stand"],
    ["12 against a 7 hits", [10, 2], 7, "hit"],
    ["16 against a king hits", [10, 6], 13, "hit"],
    ["16 against an ace hits", [10, 6], 1, "hit"],
    ["16 against a 6 stands", [10, 6], 6, "stand"],
    ["17 against a king stands", [10, 7], 13, "stand"],
    ["soft 17 against a 2 stands", [1, 6], 2, "stand"],
  ];
  for (const [name, hand, up, want] of rows) {
    for (const seat of [0, 1] as Seat[]) {
      assert.equal(blackjackBot.chooseMove(table(hand, up, seat), always(0.5)), want, `${name}, seat ${seat}`);
      const flipped = want === "hit" ? "stand" : "hit";
      assert.equal(blackjackBot.chooseMove(table(hand, up, seat), always(0.05)), flipped, `${name} flipped, seat ${seat}`);
    }
  }
  assert.equal(blackjackBot.chooseMove(table([5, 6], 6), always(0.08)), "hit", "0.08 does not flip");
});

test("rps bot throws by thirds; think delays round halves up and span the whole range", () => {
  const s = { picks: [null, null], wins: [0, 0], round: 1 } as const;
  assert.deepEqual(
    [0, 0.33, 0.34, 0.66, 0.67, 0.999].map((x) => rpsBot.chooseMove(s, always(x))),
    ["rock", "rock", "paper", "paper", "scissors", "scissors"],
  );
  const d = thinkDelay(500, 1200);
  assert.deepEqual([d(always(0)), d(always(0.999999)), d(always(0.5))], [500, 1200, 850]);
  assert.equal(thinkDelay(0, 3)(always(0.5)), 2, "1.5 rounds up");
  assert.equal(thinkDelay()(always(1 / 3200)), 601, "defaults 600..2200, 600.5 rounds up");
});
