import { test } from "node:test";
import assert from "node:assert/strict";
import { Chess } from "chess.js";
import { chessBoard, chessRules as rules, START_FEN, SearchPosition } from "./chess.ts";
import { seededRandom } from "./random.ts";
import type { ChessMove } from "./types.ts";

const play = (fen: string, ...moves: ChessMove[]) => moves.reduce((s, m) => rules.applyMove(s, m), fen);

test("the opening position, turns and a move read back as FEN", () => {
  assert.equal(rules.newState(42), START_FEN);
  assert.equal(rules.turn(START_FEN), 0);
  const after = play(START_FEN, { from: "e2", to: "e4" });
  assert.equal(after, "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1");
  assert.equal(rules.turn(after), 1);
  assert.equal(rules.legalMoves(START_FEN).length, 20);
});

test("promotion: a queen unless another piece is named; each piece listed once per promotion move", () => {
  const fen = "8/4P3/8/8/8/8/k7/4K3 w - - 0 1";
  const promos = rules.legalMoves(fen).filter((m) => m.from === "e7");
  assert.deepEqual(
    promos.map((m) => m.promotion).sort(),
    ["b", "n", "q", "r"],
  );
  assert.equal(rules.legalMoves(fen).filter((m) => m.from === "e1").every((m) => !("promotion" in m)), true);
  assert.equal(chessBoard(play(fen, { from: "e7", to: "e8" }))[0]![4]!.type, "q");
  assert.equal(chessBoard(play(fen, { from: "e7", to: "e8", promotion: "n" }))[0]![4]!.type, "n");
});

test("results: mate of white, mate of black, stalemate, fifty moves, bare kings; repetition plays on", () => {
  const foolsMate = play(
    START_FEN,
    { from: "f2", to: "f3" },
    { from: "e7", to: "e5" },
    { from: "g2", to: "g4" },
    { from: "d8", to: "h4" },
  );
  const shuffleKnights = [
    { from: "g1", to: "f3" },
    { from: "g8", to: "f6" },
    { from: "f3", to: "g1" },
    { from: "f6", to: "g8" },
  ];
  const rows: Array<[string, string, ReturnType<typeof rules.result>]> = [
    ["mate of white", foolsMate, { winner: 1 }],
    ["mate of black", "R5k1/5ppp/8/8/8/8/8/6K1 b - - 0 1", { winner: 0 }],
    ["stalemate", "7k/5Q2/6K1/8/8/8/8/8 b - - 0 1", { winner: "draw" }],
    ["fifty-move rule", "4k3/8/8/8/8/8/4P3/4K3 w - - 100 80", { winner: "draw" }],
    ["half-move clock 99 plays on", "4k3/8/8/8/8/8/4P3/4K3 w - - 99 80", null],
    ["bare kings", "4k3/8/8/8/8/8/8/4K3 w - - 0 1", { winner: "draw" }],
    ["threefold repetition plays on", play(START_FEN, ...shuffleKnights, ...shuffleKnights), null],
  ];
  for (const [name, fen, want] of rows) assert.deepEqual(rules.result(fen), want, name);
});

test("illegal or malformed moves fail and never reach chess.js's SAN or null-move paths", () => {
  const rows: unknown[] = [
    { from: "e2", to: "e5" },
    { from: "e7", to: "e5" },
    { from: "e2", to: "e4", promotion: "k" },
    { from: "z9", to: "e4" },
    { from: 5, to: "e4" },
    "e4",
    null,
    ["e2", "e4"],
  ];
  for (const move of rows) assert.throws(() => rules.applyMove(START_FEN, move as ChessMove), JSON.stringify(move));
});

test("the search position lists the same moves as chess.js's public list, and undoes cleanly", () => {
  const fens = [
    START_FEN,
    "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
    "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1",
    "r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1",
    "rnbqkb1r/pp1p1ppp/5n2/2pPp3/8/8/PPP1PPPP/RNBQKBNR w KQkq c6 0 4",
  ];
  for (const fen of fens) {
    const pub = new Chess(fen).moves({ verbose: true }).map((m) => (m.promotion ? { from: m.from, to: m.to, promotion: m.promotion } : { from: m.from, to: m.to }));
    assert.deepEqual(rules.legalMoves(fen), pub, fen);
    const pos = new SearchPosition(fen);
    const before = pos.material("w");
    for (const m of pos.moves()) {
      pos.play(m);
      assert.equal(pos.material("w"), before + (pos.sideToMove === "b" ? m.gain : -m.gain), `${fen} ${JSON.stringify(pos.moveOf(m))}`);
      pos.undo();
    }
    assert.deepEqual(pos.moves().map((m) => pos.moveOf(m)), pub);
  }
});

test("the search's own move test agrees with chess.js on legality and check, move by move", () => {
  const fens = [
    START_FEN,
    "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
    "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R b KQkq - 0 1",
    "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1",
    "r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1",
    "rnbqkb1r/pp1p1ppp/5n2/2pPp3/8/8/PPP1PPPP/RNBQKBNR w KQkq c6 0 4",
    "8/8/8/K2pP2r/8/8/8/7k w - d6 0 1", // en passant would expose the king along the rank
    "4k3/8/8/8/1b6/8/3P4/R3K2R w KQ - 0 1",
  ];
  // And positions from random games, where pins, checks and captures turn up unplanned.
  const rng = seededRandom(11);
  for (let game = 0; game < 6; game++) {
    let fen = START_FEN;
    for (let ply = 0; ply < 60 && !rules.result(fen); ply++) {
      const moves = rules.legalMoves(fen);
      fen = rules.applyMove(fen, moves[Math.floor(rng() * moves.length)]!);
      if (ply % 6 === 5) fens.push(fen);
    }
  }
  for (const fen of fens) {
    const pos = new SearchPosition(fen);
    const legal = new Set(rules.legalMoves(fen).map((m) => JSON.stringify(m)));
    for (const raw of pos.pseudoMoves()) {
      const move = pos.moveOf({ gain: 0, raw });
      const key = JSON.stringify(move);
      const want = !legal.has(key) ? "illegal" : new Chess(rules.applyMove(fen, move)).isCheck() ? "check" : "quiet";
      assert.equal(pos.replyEffect(raw), want, `${fen} ${key}`);
    }
    assert.equal(pos.hasLegalMove(), legal.size > 0, fen);
    assert.equal(new SearchPosition(fen).moves().length, legal.size, "the board is left as it was");
    assert.equal(pos.pseudoMoves().length, new SearchPosition(fen).pseudoMoves().length);
  }
});
