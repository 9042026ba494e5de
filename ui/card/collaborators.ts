// What the card needs from the objects the page's start-up hands it. The start-up wiring builds
// real ones; the browser tests hand in fakes.
import type { GameId } from "../core/types.ts";
import type { PeerMatch } from "../core/matchmaker.ts";
import type { AgentStatus } from "../agents/agent-hooks.ts";
import type { FeedbackOutcome } from "../service/web-client.ts";
import type { LogEvent } from "../service/usage.ts";

export type { AgentStatus, FeedbackOutcome, LogEvent, PeerMatch };

/** The agents' hook entries. Both calls reject when the agents' status cannot be obtained. */
export interface AgentSetup {
  status(): Promise<AgentStatus[]>;
  enable(): Promise<AgentStatus[]>;
}

/** The opponent search over every transport; resolves null when the signal aborts. */
export interface OpponentSearch {
  find(game: GameId, signal: AbortSignal): Promise<PeerMatch | null | undefined>;
  /** Colleagues who can be asked now, closest first (none without this: nobody is asked). */
  available?(): readonly { id: string; name: string }[];
  /** Asks one colleague (the closest when no id is given) and waits for the answer; null: no. */
  ask?(game: GameId, signal: AbortSignal, peerId?: string, onAsking?: () => void): Promise<PeerMatch | null | undefined>;
}

/** The nearby-play choice. */
/** Who is in the user's office on the relay now, and whether the relay can be reached. */
export interface OfficeRoster {
  /** First names of the players listed with the user now, in the relay's order. */
  names(): string[];
  /** The relay's socket is open. */
  reachable(): boolean;
  /** Calls `cb` whenever either changes; returns the listener's removal. */
  onChange(cb: () => void): () => void;
}

export interface NearbySwitch {
  /** true, false, or null when never answered. */
  isOn(): boolean | null;
  /** The place the relay service reported, or null. */
  where(): string | null | undefined;
  set(on: boolean): void;
}

/** The feedback and the wager poll, over the web service. */
export interface FeedbackPoll {
  wagerAnswer(): "up" | "down" | null | undefined;
  voteWager(yes: boolean): void;
  /** Never rejects. */
  sendFeedback(text: string): Promise<FeedbackOutcome>;
}
