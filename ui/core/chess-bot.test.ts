import { test } from "node:test";
import assert from "node:assert/strict";
import { chessBot, material } from "./chess-bot.ts";
import { chessRules } from "./chess.ts";
import { seededRandom } from "./random.ts";
import { referenceChessMove } from "../../bench/chess-reference.ts";
import { BENCH_POSITIONS } from "../../bench/chess-positions.ts";

const key = (m: { from: string; to: string; promotion?: string }) => `${m.from}${m.to}${m.promotion ?? ""}`;

test("the chess bot takes a mate in one whatever the jitter", () => {
  const rows: Array<[string, string]> = [
    ["6k1/5ppp/8/8/8/8/5PPP/R5K1 w - - 0 1", "a1a8"],
    ["r1bqkb1r/pppp1ppp/2n2n2/4p2Q/2B1P3/8/PPPP1PPP/RNB1K1NR w KQkq - 4 4", "h5f7"],
    ["rnbqkbnr/pppp1ppp/8/4p3/6P1/5P2/PPPPP2P/RNBQKBNR b KQkq - 0 2", "d8h4"],
    ["6rk/6pp/8/6N1/8/8/8/6K1 w - - 0 1", "g5f7"],
  ];
  for (const [fen, want] of rows) {
    for (const seed of [1, 2, 3]) assert.equal(key(chessBot.chooseMove(fen, seededRandom(seed))), want, `${fen} seed ${seed}`);
  }
});

test("the chess bot never allows a mate in one when some move avoids it", () => {
  // White is threatened with Rd1 mate on the back rank: a luft, or keeping the rook on the first
  // rank, avoids it; so does any move of black's in the mirrored position.
  const fens = [
    "3r2k1/5ppp/8/8/8/8/5PPP/6K1 w - - 0 1",
    "3r2k1/5ppp/8/8/8/8/5PPP/4R1K1 w - - 0 1",
    "4r1k1/5ppp/8/8/8/8/5PPP/3R2K1 b - - 0 1",
  ];
  for (const fen of fens) {
    for (let seed = 0; seed < 8; seed++) {
      const after = chessRules.applyMove(fen, chessBot.chooseMove(fen, seededRandom(seed)));
      const mover = chessRules.turn(fen);
      const mates = chessRules.legalMoves(after).filter((r) => {
        const w = chessRules.result(chessRules.applyMove(after, r))?.winner;
        return w !== undefined && w !== "draw" && w !== mover;
      });
      assert.deepEqual(mates, [], `${fen} seed ${seed}`);
    }
  }
});

test("the chess bot grabs free material and counts it from its own side", () => {
  // A rook on e5 hangs to the d4 pawn.
  const fen = "4k3/8/8/4r3/3P4/8/8/4K3 w - - 0 1";
  assert.equal(material(fen, "w"), -4);
  assert.equal(material(fen, "b"), 4);
  assert.equal(key(chessBot.chooseMove(fen, seededRandom(9))), "d4e5");
});

test("the fast search chooses exactly the moves of the plain two-ply search under a pinned rng", () => {
  for (const { name, fen } of BENCH_POSITIONS.filter((_, i) => i % 5 === 0)) {
    const seed = name.length;
    assert.deepEqual(chessBot.chooseMove(fen, seededRandom(seed)), referenceChessMove(fen, seededRandom(seed)), name);
  }
});
