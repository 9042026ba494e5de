// What the card shows: its phase. The card moves between them; the screens draw each from its fields.
import type { GameId, Personal, Seat } from "../core/types.ts";
import type { MatchSession } from "../core/session.ts";
import type { ChessClock } from "./chess-board.ts";

export type Session = MatchSession<any, any>;

export interface PlayingPhase {
  t: "playing";
  game: GameId;
  opp: string;
  human: boolean;
  startedAt: number;
  match: Session;
  /** Draws the board into the card's body, keeping what it drew before there. */
  render: (container: HTMLElement) => void;
  clock?: ChessClock;
}

export interface OverPhase {
  t: "over";
  game: GameId;
  opp: string;
  human: boolean;
  left: boolean;
  forfeited: boolean;
  timeout?: "me" | "them";
  waiting: boolean;
  /** The final position and our seat, for a game that words its result from it (not after a leave). */
  final?: { state: any; seat: Seat };
  result: Personal;
  /** A win not yet celebrated: the first drawing of the result launches the confetti. */
  celebrate: boolean;
}

export interface SearchingPhase {
  t: "searching";
  game: GameId;
  plan: { total: number };
  cancel: () => void;
}

export type Phase =
  | { t: "offer" }
  | { t: "setup" }
  | { t: "confirm"; code: string; relayHost?: string | undefined; resolve: (yes: boolean) => void }
  | { t: "nearby" }
  | { t: "notice"; text: string }
  | SearchingPhase
  | PlayingPhase
  | OverPhase;
