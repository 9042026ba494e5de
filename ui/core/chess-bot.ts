// A two-ply chess bot: every move and every reply, judged by material and mate, with jitter below
// half a pawn to choose among equal moves. It runs on the page's only thread, so the search plays
// moves on one position and takes them back instead of naming them through chess.js's public calls.
import type { Bot, ChessMove, ChessState, Rng } from "./types.ts";
import { gainOf, PIECE_VALUES, SearchPosition } from "./chess.ts";
import { thinkDelay } from "./bots.ts";

export { PIECE_VALUES };

export const MATE_SCORE = 1000;
const JITTER = 0.5;
const BETTER_BY = 1e-9;

/** Material of the position from `side`'s view. */
export function material(fen: ChessState, side: "w" | "b"): number {
  return new SearchPosition(fen).material(side);
}

export function chooseChessMove(fen: ChessState, rng: Rng = Math.random): ChessMove {
  const pos = new SearchPosition(fen);
  const side = pos.sideToMove;
  const base = pos.material(side);
  let best = -Infinity;
  let bestMove: ChessMove | undefined;
  for (const move of pos.moves()) {
    pos.play(move);
    const afterMove = base + move.gain;
    let legalReplies = 0;
    let worst = Infinity;
    // The minimum over the replies is the same in any order; captures first, biggest first, let
    // the cut-off below come sooner.
    const replies = pos.pseudoMoves();
    const captures = replies.filter((r) => gainOf(r) > 0).sort((a, b) => gainOf(b) - gainOf(a));
    for (const group of [captures, replies]) {
      for (const reply of group) {
        const gain = gainOf(reply);
        if (group === replies && gain > 0) continue;
        const effect = pos.replyEffect(reply);
        if (effect === "illegal") continue;
        legalReplies++;
        let s = afterMove - gain;
        // Mate needs check first; only then is the full move worth playing to look for an escape.
        if (effect === "check") {
          pos.playRaw(reply);
          if (!pos.hasLegalMove()) s = -MATE_SCORE;
          pos.undo();
        }
        if (s < worst) {
          worst = s;
          // The jitter stays below JITTER, so once the worst case is this low the move cannot
          // beat the best any more: the remaining replies would change nothing.
          if (worst === -MATE_SCORE || worst + JITTER <= best) break;
        }
      }
      if (worst === -MATE_SCORE || worst + JITTER <= best) break;
    }
    let score: number;
    if (legalReplies === 0) score = pos.inCheck() ? MATE_SCORE : 0;
    else score = worst;
    pos.undo();
    // Every move draws its jitter, cut off or not, so a pinned rng gives the same choice.
    score += rng() * JITTER;
    if (score > best + BETTER_BY) {
      best = score;
      bestMove = pos.moveOf(move);
    }
  }
  return bestMove!;
}

export const chessBot: Bot<ChessState, ChessMove> = {
  chooseMove: chooseChessMove,
  thinkDelayMs: thinkDelay(800, 3000),
};
