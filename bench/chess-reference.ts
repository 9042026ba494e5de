// The chess bot's two-ply search written the plain way, through the rules' own calls on FEN
// states: every move and reply is applied afresh and material is counted off the board. It is
// slow, and it is the yardstick the fast search must agree with.
import { chessBoard, chessRules, PIECE_VALUES } from "../ui/core/chess.ts";
import type { ChessMove, ChessState, Rng, Seat } from "../ui/core/types.ts";

function materialFor(fen: ChessState, seat: Seat): number {
  const color = seat === 0 ? "w" : "b";
  let sum = 0;
  for (const rank of chessBoard(fen))
    for (const p of rank) if (p) sum += p.color === color ? PIECE_VALUES[p.type] : -PIECE_VALUES[p.type];
  return sum;
}

export function referenceChessMove(fen: ChessState, rng: Rng): ChessMove {
  const side = chessRules.turn(fen);
  const opponent: Seat = side === 0 ? 1 : 0;
  let best = -Infinity;
  let bestMove: ChessMove | undefined;
  for (const move of chessRules.legalMoves(fen)) {
    const after = chessRules.applyMove(fen, move);
    let score: number;
    if (chessRules.result(after)?.winner === side) {
      score = 1000; // only a mate gives the mover the win
    } else {
      const replies = chessRules.legalMoves(after);
      if (replies.length === 0) score = 0;
      else {
        score = Infinity;
        for (const reply of replies) {
          const next = chessRules.applyMove(after, reply);
          const s = chessRules.result(next)?.winner === opponent ? -1000 : materialFor(next, side);
          score = Math.min(score, s);
        }
      }
    }
    score += rng() * 0.5;
    if (score > best + 1e-9) {
      best = score;
      bestMove = move;
    }
  }
  return bestMove!;
}
