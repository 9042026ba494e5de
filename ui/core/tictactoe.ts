// Tic-tac-toe: seat 0 is "X" and opens; a completed line wins even on the ninth cell.
import type { GameRules, Result, Seat, TicTacToeMove, TicTacToeState } from "./types.ts";
import { otherSeat } from "./types.ts";
import { describeMove } from "./moves.ts";

export const WINNING_LINES: ReadonlyArray<readonly [number, number, number]> = [
  [0, 1, 2],
  [3, 4, 5],
  [6, 7, 8],
  [0, 3, 6],
  [1, 4, 7],
  [2, 5, 8],
  [0, 4, 8],
  [2, 4, 6],
];

function result(state: TicTacToeState): Result {
  const b = state.board;
  for (const [x, y, z] of WINNING_LINES) {
    const s = b[x];
    if (s !== null && s !== undefined && b[y] === s && b[z] === s) return { winner: s };
  }
  return b.every((c) => c !== null) ? { winner: "draw" } : null;
}

function legalMoves(state: TicTacToeState): TicTacToeMove[] {
  if (result(state)) return [];
  const free: number[] = [];
  state.board.forEach((c, i) => {
    if (c === null) free.push(i);
  });
  return free;
}

export const ticTacToeRules: GameRules<TicTacToeState, TicTacToeMove> = {
  id: "tictactoe",
  newState: () => ({ board: Array<Seat | null>(9).fill(null), next: 0 }),
  turn: (state) => state.next,
  legalMoves,
  applyMove(state, cell) {
    // Compared by value and type: the text "4" is not the cell 4.
    const free = Number.isInteger(cell) && cell >= 0 && cell <= 8 && state.board[cell] === null;
    if (!free || result(state)) throw new Error(`illegal move ${describeMove(cell)}`);
    const board = state.board.slice();
    board[cell] = state.next;
    return { board, next: otherSeat(state.next) };
  },
  result,
};
