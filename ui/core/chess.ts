// The one bridge to chess.js: the chess rules, the board view for the renderer, and a searchable
// position for the bot. The state is FEN text only, so a threefold repetition never ends a game.
import { Chess } from "chess.js";
import type { ChessMove, ChessState, GameRules, PromotionPiece, Result, Seat } from "./types.ts";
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

// chess.js's own move list (kept internally, before it names moves in SAN) and its board are the
// only affordable way to look two plies ahead within a frame: its public calls name every move in
// SAN, which costs a further move generation each. The tests check these against the public calls
// (move lists, legality and check, move by move), so a chess.js upgrade that changes them fails there.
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
  /** 0x88 board: a8 is 0, h8 7, a1 112, h1 119. */
  _board: Array<{ type: PieceType; color: PieceColor } | undefined>;
  _kings: Record<PieceColor, number>;
  _moves(options?: { legal?: boolean }): RawMove[];
  _makeMove(move: RawMove): void;
  _undoMove(): RawMove | null;
}

// chess.js's move flags.
const EP_CAPTURE = 8;
const KSIDE_CASTLE = 32;
const QSIDE_CASTLE = 64;

const KNIGHT_STEPS = [-33, -31, -18, -14, 14, 18, 31, 33];
const KING_STEPS = [-17, -16, -15, -1, 1, 15, 16, 17];
const STRAIGHT = [-16, -1, 1, 16];
const DIAGONAL = [-17, -15, 15, 17];

/**
 * Whether `by` attacks `square`, looking outwards from the square. chess.js asks every square of
 * the board the same question; in the bot's search this is the innermost test.
 */
function attacked(board: ChessInternals["_board"], by: PieceColor, square: number): boolean {
  for (let i = 0; i < 8; i++) {
    const sq = square + KNIGHT_STEPS[i]!;
    const p = sq & 0x88 ? undefined : board[sq];
    if (p && p.color === by && p.type === "n") return true;
  }
  for (let i = 0; i < 8; i++) {
    const sq = square + KING_STEPS[i]!;
    const p = sq & 0x88 ? undefined : board[sq];
    if (p && p.color === by && p.type === "k") return true;
  }
  // A white pawn attacks towards lower indices, so it stands 15 or 17 above the square.
  const near = by === "w" ? square + 15 : square - 15;
  const far = by === "w" ? square + 17 : square - 17;
  const p1 = near & 0x88 ? undefined : board[near];
  if (p1 && p1.color === by && p1.type === "p") return true;
  const p2 = far & 0x88 ? undefined : board[far];
  if (p2 && p2.color === by && p2.type === "p") return true;
  for (let i = 0; i < 4; i++) {
    if (slider(board, by, square, STRAIGHT[i]!, "r")) return true;
    if (slider(board, by, square, DIAGONAL[i]!, "b")) return true;
  }
  return false;
}

/** Whether the first piece along the ray from `square` is `by`'s queen or the given slider. */
function slider(board: ChessInternals["_board"], by: PieceColor, square: number, step: number, kind: PieceType): boolean {
  for (let sq = square + step; !(sq & 0x88); sq += step) {
    const p = board[sq];
    if (p) return p.color === by && (p.type === kind || p.type === "q");
  }
  return false;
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

// The session and the renderers ask for the result of the same position many times; it depends
// on the FEN text alone, so the last few answers are kept.
const RESULT_MEMO_SIZE = 32;
const resultMemo = new Map<ChessState, Result>();

function computeResult(fen: ChessState): Result {
  const chess = load(fen);
  if (chess.isCheckmate()) return Object.freeze({ winner: chess.turn() === "w" ? 1 : 0 });
  if (chess.isDraw() || chess.isStalemate()) return Object.freeze({ winner: "draw" as const });
  return null;
}

export const chessRules: GameRules<ChessState, ChessMove> = {
  id: "chess",
  newState: () => START_FEN,
  // The side to move is the FEN's second field; no need to build the position for it.
  turn: (fen) => seatOf(fen.split(" ", 2)[1] === "b" ? "b" : "w"),
  legalMoves: (fen) => (load(fen) as unknown as ChessInternals)._moves().map(toMove),
  applyMove(fen, move) {
    const chess = load(fen);
    chess.move(asMoveRecord(move));
    return chess.fen();
  },
  result(fen) {
    if (resultMemo.has(fen)) return resultMemo.get(fen)!;
    const result = computeResult(fen);
    if (resultMemo.size >= RESULT_MEMO_SIZE) resultMemo.delete(resultMemo.keys().next().value!);
    resultMemo.set(fen, result);
    return result;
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

/** A move as the search sees it: what it gains, for material kept by difference. */
export interface SearchMove {
  /** Material gained by the mover: the captured piece plus a promotion's gain over the pawn. */
  readonly gain: number;
  readonly raw: unknown;
}

/** Material a raw move gains for its mover. */
export function gainOf(move: unknown): number {
  const raw = move as RawMove;
  return (raw.captured ? PIECE_VALUES[raw.captured] : 0) + (raw.promotion ? PIECE_VALUES[raw.promotion] - 1 : 0);
}

const searchMove = (raw: RawMove): SearchMove => ({ gain: gainOf(raw), raw });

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
    return this.chess._moves().map(searchMove);
  }

  /**
   * Moves that follow the pieces' rules but may leave the mover's own king attacked; the caller
   * plays each and asks `leftKingAttacked`. Cheaper than `moves` when every move is played anyway.
   * They are chess.js's own records, read through `gainOf` and played with `playRaw`.
   */
  pseudoMoves(): readonly unknown[] {
    return this.chess._moves({ legal: false });
  }

  playRaw(raw: unknown): void {
    this.chess._makeMove(raw as RawMove);
  }

  private kingAttacked(color: PieceColor): boolean {
    const square = this.chess._kings[color];
    return square >= 0 && attacked(this.chess._board, color === "w" ? "b" : "w", square);
  }

  /** Whether `by` attacks the named square (for checking the search's own attack test). */
  attackedBy(by: PieceColor, square: string): boolean {
    const index = (8 - Number(square[1])) * 16 + "abcdefgh".indexOf(square[0]!);
    return attacked(this.chess._board, by, index);
  }

  /** The move as the rules and the wire know it. */
  moveOf(move: SearchMove): ChessMove {
    return toMove(move.raw as RawMove);
  }

  /**
   * What a move of the side to move does, judged by moving the pieces on the board and back
   * without chess.js's bookkeeping (history, hash, castling rights): "illegal" if it leaves the
   * mover's king attacked, "check" if it attacks the other king, else "quiet".
   */
  replyEffect(move: unknown): "illegal" | "check" | "quiet" {
    const raw = move as RawMove;
    const board = this.chess._board;
    const mover = raw.color;
    const other: PieceColor = mover === "w" ? "b" : "w";
    const moved = board[raw.from]!;
    const onTarget = board[raw.to];
    board[raw.to] = raw.promotion ? { type: raw.promotion, color: mover } : moved;
    board[raw.from] = undefined;
    let epSquare = -1;
    let epPawn: (typeof board)[number];
    if (raw.flags & EP_CAPTURE) {
      epSquare = mover === "w" ? raw.to + 16 : raw.to - 16;
      epPawn = board[epSquare];
      board[epSquare] = undefined;
    }
    let rookFrom = -1;
    let rookTo = -1;
    if (raw.flags & KSIDE_CASTLE) [rookFrom, rookTo] = [raw.to + 1, raw.to - 1];
    else if (raw.flags & QSIDE_CASTLE) [rookFrom, rookTo] = [raw.to - 2, raw.to + 1];
    if (rookFrom >= 0) {
      board[rookTo] = board[rookFrom];
      board[rookFrom] = undefined;
    }
    const ownKing = raw.piece === "k" ? raw.to : this.chess._kings[mover];
    const otherKing = this.chess._kings[other];
    const effect =
      ownKing >= 0 && attacked(board, other, ownKing)
        ? "illegal"
        : otherKing >= 0 && attacked(board, mover, otherKing)
          ? "check"
          : "quiet";
    if (rookFrom >= 0) {
      board[rookFrom] = board[rookTo];
      board[rookTo] = undefined;
    }
    if (epSquare >= 0) board[epSquare] = epPawn;
    board[raw.from] = moved;
    board[raw.to] = onTarget;
    return effect;
  }

  /** Whether the side to move has any legal move; stops at the first. */
  hasLegalMove(): boolean {
    for (const raw of this.chess._moves({ legal: false })) if (this.replyEffect(raw) !== "illegal") return true;
    return false;
  }

  play(move: SearchMove): void {
    this.chess._makeMove(move.raw as RawMove);
  }

  undo(): void {
    this.chess._undoMove();
  }

  /** Whether the side to move is in check. */
  inCheck(): boolean {
    return this.kingAttacked(this.chess._turn);
  }

  /** Sum of piece values, positive for `side`. */
  material(side: PieceColor): number {
    let sum = 0;
    for (const rank of this.board.board())
      for (const sq of rank) if (sq) sum += sq.color === side ? PIECE_VALUES[sq.type] : -PIECE_VALUES[sq.type];
    return sum;
  }
}
