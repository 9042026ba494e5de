// What the card shows: its phase. Phases are data: the card alone moves between them (the match
// flow proposes its steps, see match-flow.ts), and the screens draw each from its fields. What is
// done with a phase (cancel a search, answer an invitation, draw a board) is kept by the card and
// the flow, by phase, never in it.
import type { GameId, Personal, Seat } from "../core/types.ts";
import type { MatchSession } from "../core/session.ts";
import type { ChessClock } from "./chess-board.ts";

export type Session = MatchSession<any, any>;

export interface PlayingPhase {
  readonly t: "playing";
  readonly game: GameId;
  readonly opp: string;
  readonly human: boolean;
  readonly startedAt: number;
  /** The game itself: its position, whose move, its outcome. */
  readonly match: Session;
  /** Each side's time left, where the game runs a clock; the clock's ticks count it down. */
  readonly clock?: ChessClock;
}

export interface OverPhase {
  readonly t: "over";
  readonly game: GameId;
  readonly opp: string;
  readonly human: boolean;
  readonly left: boolean;
  readonly forfeited: boolean;
  readonly timeout?: "me" | "them";
  readonly waiting: boolean;
  /** The final position and our seat, for a game that words its result from it (not after a leave). */
  readonly final?: { readonly state: any; readonly seat: Seat };
  readonly result: Personal;
  /** A win not yet celebrated: the first drawing of the result launches the confetti. */
  readonly celebrate: boolean;
}

export interface SearchingPhase {
  readonly t: "searching";
  readonly game: GameId;
  readonly plan: { readonly total: number };
  /** When the search began (the timers' clock), so a bar drawn again goes on where it stood. */
  readonly startedAt: number;
}

/** A colleague asks to play: "Play" or "Not now" (silence declines). */
export interface QuestionPhase {
  readonly t: "question";
  readonly game: GameId;
  /** The colleague's first name. */
  readonly name: string;
  /** When the question appeared (the timers' clock), for its countdown. */
  readonly startedAt: number;
  /** How long it waits for an answer. */
  readonly ms: number;
}

/** Our search asks one colleague and waits for their answer; a bot is always one press away. */
export interface AskingPhase {
  readonly t: "asking";
  readonly game: GameId;
  readonly name: string;
  /** Their program has put the question on their screen. */
  readonly shown: boolean;
}

export type Phase =
  | { readonly t: "offer" }
  | { readonly t: "setup" }
  | { readonly t: "confirm"; readonly code: string; readonly relayHost?: string | undefined }
  | { readonly t: "nearby" }
  | { readonly t: "notice"; readonly text: string }
  | { readonly t: "menu"; readonly items: readonly { readonly id: string; readonly label: string }[] }
  | SearchingPhase
  | QuestionPhase
  | AskingPhase
  | PlayingPhase
  | OverPhase;
