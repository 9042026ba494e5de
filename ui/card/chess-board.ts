// The chess board and its two clocks. Chess is the largest part of the page (chess.js, the bot and
// this board) and no first screen needs it, so it arrives on its own (see chess-loader.ts); the
// other boards are in renderers.ts.
import type { ChessMove, ChessState, Seat } from "../core/types.ts";
import { chessBoard, chessRules, type Piece } from "../core/chess.ts";
import { button, h } from "./dom.ts";
import type { Renderer } from "./renderers.ts";

const PIECE_GLYPHS: Record<"w" | "b", Record<string, string>> = {
  w: { k: "♔", q: "♕", r: "♖", b: "♗", n: "♘", p: "♙" },
  b: { k: "♚", q: "♛", r: "♜", b: "♝", n: "♞", p: "♟" },
};
const PIECE_NAMES = { w: "white", b: "black" } as const;
const PIECE_TYPES: Record<string, string> = { k: "king", q: "queen", r: "rook", b: "bishop", n: "knight", p: "pawn" };
const FILES = "abcdefgh";
const LOW_CLOCK_MS = 20000;

/** The remaining time of seat 0 and seat 1, kept up by the card. */
export interface ChessClock {
  ms: [number, number];
}

/** m:ss, whole seconds. */
export function clockText(ms: number): string {
  const secs = Math.floor(Math.max(0, ms) / 1000);
  return `${Math.floor(secs / 60)}:${String(secs % 60).padStart(2, "0")}`;
}

/** A chess renderer that keeps the user's selected square across redraws (the clock redraws often). */
export function makeChessRenderer(clock: ChessClock): Renderer<ChessState, ChessMove> {
  let selected: string | null = null;
  // The clock redraws four times a second; the position only changes with a move.
  let seen: { fen: ChessState; rows: (Piece | null)[][]; moves: ChessMove[]; toMove: Seat } | null = null;
  const draw: Renderer<ChessState, ChessMove> = (container, s) => {
    const fen = s.state;
    if (!seen || seen.fen !== fen) {
      seen = { fen, rows: chessBoard(fen), moves: chessRules.legalMoves(fen), toMove: chessRules.turn(fen) };
    }
    const { rows, moves, toMove } = seen;
    const myColour = s.mySeat === 0 ? "w" : "b";
    const turned = s.mySeat === 1;
    const targets = new Set(selected ? moves.filter((m) => m.from === selected).map((m) => m.to) : []);
    const last = s.lastMove ?? null;
    const squares: HTMLElement[] = [];
    for (let r = 0; r < 8; r++) {
      for (let c = 0; c < 8; c++) {
        const row = turned ? 7 - r : r;
        const file = turned ? 7 - c : c;
        const name = `${FILES[file]}${8 - row}`;
        const piece = rows[row]?.[file] ?? null;
        const cls = ["sq", (r + c) % 2 === 1 ? "dark" : "light"];
        if (name === selected) cls.push("sel");
        if (targets.has(name)) cls.push("tgt");
        if (last && (last.from === name || last.to === name)) cls.push("last");
        const sq = button(cls.join(" "), "", () => click(name, piece), !s.humanToMove);
        sq.dataset.sq = name;
        sq.setAttribute("aria-label", piece ? `${name}, ${PIECE_NAMES[piece.color]} ${PIECE_TYPES[piece.type] ?? ""}` : name);
        if (piece) sq.append(h("span", { class: piece.color === "w" ? "pw" : "pb", text: PIECE_GLYPHS[piece.color][piece.type] ?? "" }));
        squares.push(sq);
      }
    }
    const click = (name: string, piece: Piece | null) => {
      if (selected && targets.has(name)) {
        const move = moves.find((m) => m.from === selected && m.to === name)!;
        selected = null;
        s.play(move.promotion ? { from: move.from, to: move.to, promotion: "q" } : { from: move.from, to: move.to });
        return;
      }
      const mine = piece !== null && piece.color === myColour;
      selected = mine ? name : null;
      draw(container, s);
    };
    const clockEl = (name: string, seat: Seat) => {
      const ms = clock.ms[seat];
      const cls = ["clock"];
      if (!s.outcome && toMove === seat) cls.push("active");
      if (ms < LOW_CLOCK_MS) cls.push("low");
      return h("div", { class: cls.join(" ") }, h("span", { text: name }), h("b", { text: clockText(ms) }));
    };
    container.replaceChildren(
      clockEl("Them", s.theirSeat),
      h("div", { class: "chess-board" }, ...squares),
      clockEl("You", s.mySeat),
    );
  };
  return draw;
}
