// The one bridge to chess.js: the chess rules, the board view for the renderer, and a searchable
// position for the bot. The state is FEN text only, so a threefold repetition never ends a game.
import { Chess } from "chess.js";
import type { ChessMove, ChessState, GameRules, PromotionPiece, Seat } from "./types.ts";
import { describeMove } from "./moves.ts";

export const START_FEN = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

export type PieceType = "p" | "n" | "b" | "r" | "q" | "k";
export type PieceColor = "w" | "b";
export interface Piece {
  readonly type: PieceType;
  readonly color: PieceColor;
}

const PROMOTIONS: readonly string[] = ["q", "r", "b", "n"];
const SQUARE = /^[a-h][1-8]$/;

// chess.js's own move search (the list it keeps internally, before it names moves in SAN) is the
// only affordable way to look two plies ahead within a frame; its public calls name every move in
// SAN, which costs a further move generation each. The shape is checked by the tests against the
// public move list.
interface RawMove {
  from: number;
  to: number;
  color: PieceColor;
  piece: PieceType;
  captured?: PieceType;
  promotion?: PieceType;
  flags: number;
}
interface ChessInternals {
  _turn: PieceColor;
  _moves(options?: { legal?: boolean }): RawMove[];
  _makeMove(move: RawMove): void;
  _undoMove(): RawMove | null;
  _isKingAttacked(color: PieceColor): boolean;
}

/** The square name of chess.js's 0x88 index. */
function squareName(index: number): string {
  return "abcdefgh"[index & 15]! + (8 - (index >> 4));
}

function toMove(raw: RawMove): ChessMove {
  return raw.promotion
    ? { from: squareName(raw.from), to: squareName(raw.to), promotion: raw.promotion as PromotionPiece }
    : { from: squareName(raw.from), to: squareName(raw.to) };
}

/** Checks the shape of a move that may come from another program; chess.js would read a text as SAN and null as a null move. */
function asMoveRecord(move: unknown): { from: string; to: string; promotion: string } {
  if (typeof move !== "object" || move === null || Array.isArray(move)) throw new Error(`illegal move ${describeMove(move)}`);
  const { from, to, promotion } = move as { from?: unknown; to?: unknown; promotion?: unknown };
  if (typeof from !== "string" || typeof to !== "string" || !SQUARE.test(from) || !SQUARE.test(to))
    throw new Error(`illegal move ${describeMove(move)}`);
  if (promotion !== undefined && (typeof promotion !== "string" || !PROMOTIONS.includes(promotion)))
    throw new Error(`illegal move ${describeMove(move)}`);
  // A pawn that reaches the last rank without a piece named becomes a queen.
  return { from, to, promotion: promotion ?? "q" };
}

function load(fen: ChessState): Chess {
  return new Chess(fen);
}

const seatOf = (color: PieceColor): Seat => (color === "w" ? 0 : 1);

export const chessRules: GameRules<ChessState, ChessMove> = {
  id: "chess",
  newState: () => START_FEN,
  turn: (fen) => seatOf(load(fen).turn()),
  legalMoves: (fen) => (load(fen) as unknown as ChessInternals)._moves().map(toMove),
  applyMove(fen, move) {
    const chess = load(fen);
    chess.move(asMoveRecord(move));
    return chess.fen();
  },
  result(fen) {
    const chess = load(fen);
    if (chess.isCheckmate()) return { winner: chess.turn() === "w" ? 1 : 0 };
    if (chess.isDraw() || chess.isStalemate()) return { winner: "draw" };
    return null;
  },
};

/** The board by ranks from 8 down to 1, files a to h; empty squares are null. */
export function chessBoard(fen: ChessState): (Piece | null)[][] {
  return load(fen)
    .board()
    .map((rank) => rank.map((sq) => (sq ? { type: sq.type as PieceType, color: sq.color as PieceColor } : null)));
}

/** Whether the side to move is in check (for marking the king). */
export function inCheck(fen: ChessState): boolean {
  return load(fen).isCheck();
}

export const PIECE_VALUES: Readonly<Record<PieceType, number>> = { p: 1, n: 3, b: 3, r: 5, q: 9, k: 0 };

/** A move as the search sees it: what it takes and what it becomes, for material kept by difference. */
export interface SearchMove {
  readonly move: ChessMove;
  /** Material gained by the mover: the captured piece plus a promotion's gain over the pawn. */
  readonly gain: number;
  readonly raw: unknown;
}

/** A position the bot plays moves on and takes them back, without naming moves in SAN. */
export class SearchPosition {
  private readonly chess: ChessInternals;
  private readonly board: Chess;

  constructor(fen: ChessState) {
    this.board = load(fen);
    this.chess = this.board as unknown as ChessInternals;
  }

  get sideToMove(): PieceColor {
    return this.chess._turn;
  }

  /** Legal moves in chess.js's order. */
  moves(): SearchMove[] {
    return this.chess._moves().map((raw) => ({
      move: toMove(raw),
      gain: (raw.captured ? PIECE_VALUES[raw.captured] : 0) + (raw.promotion ? PIECE_VALUES[raw.promotion] - 1 : 0),
      raw,
    }));
  }

  /** Whether the side to move has any legal move. */
  hasLegalMove(): boolean {
    return this.chess._moves().length > 0;
  }

  play(move: SearchMove): void {
    this.chess._makeMove(move.raw as RawMove);
  }

  undo(): void {
    this.chess._undoMove();
  }

  inCheck(): boolean {
    return this.chess._isKingAttacked(this.chess._turn);
  }

  /** Sum of piece values, positive for `side`. */
  material(side: PieceColor): number {
    let sum = 0;
    for (const rank of this.board.board())
      for (const sq of rank) if (sq) sum += sq.color === side ? PIECE_VALUES[sq.type] : -PIECE_VALUES[sq.type];
    return sum;
  }
}
