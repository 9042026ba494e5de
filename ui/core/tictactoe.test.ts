import { test } from "node:test";
import assert from "node:assert/strict";
import { ticTacToeRules as rules } from "./tictactoe.ts";
import type { TicTacToeState } from "./types.ts";

const play = (...cells: number[]): TicTacToeState => cells.reduce((s, c) => rules.applyMove(s, c), rules.newState(0));

test("lines are judged in order and before fullness", () => {
  const rows: Array<[string, number[], ReturnType<typeof rules.result>]> = [
    ["open board", [], null],
    ["X wins the top row", [0, 3, 1, 4, 2], { winner: 0 }],
    ["O wins a diagonal", [1, 2, 0, 4, 3, 6], { winner: 1 }],
    // X O X / X O O / O X X: full board, no line.
    ["full board with no line is a draw", [0, 1, 2, 4, 3, 5, 7, 6, 8], { winner: "draw" }],
    // X O X / O X O / O X X: the ninth cell fills the board and completes X's diagonal.
    ["a line on the ninth cell wins", [0, 1, 2, 3, 4, 5, 7, 6, 8], { winner: 0 }],
  ];
  for (const [name, cells, want] of rows) assert.deepEqual(rules.result(play(...cells)), want, name);
});

test("moves alternate, copy the board and leave the old state alone", () => {
  const before = play(4);
  const frozen = JSON.stringify(before);
  const after = rules.applyMove(before, 0);
  assert.equal(JSON.stringify(before), frozen);
  assert.deepEqual(after.board.slice(0, 5), [1, null, null, null, 0]);
  assert.equal(rules.turn(after), 0);
  assert.deepEqual(rules.legalMoves(after), [1, 2, 3, 5, 6, 7, 8]);
});

test("illegal moves fail with the move named: taken, off the board, wrong type, after the end", () => {
  const won = play(0, 3, 1, 4, 2);
  assert.deepEqual(rules.legalMoves(won), [], "no moves once a line is complete");
  const rows: Array<[TicTacToeState, unknown, string]> = [
    [play(4), 4, "illegal move 4"],
    [play(), 9, "illegal move 9"],
    [play(), "4", "illegal move 4"],
    [play(), 1.5, "illegal move 1.5"],
    [play(), null, "illegal move null"],
    [won, 5, "illegal move 5"],
  ];
  for (const [state, move, text] of rows) {
    assert.throws(() => rules.applyMove(state, move as number), { message: text }, JSON.stringify(move));
  }
});
