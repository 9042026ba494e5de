// What the matchmaker needs from a way of reaching other players: a roster and links.
import type { MessageLink } from "./link.ts";

/** A player that a transport can reach. */
export interface PeerEntry {
  /** The player's identity, the same on every transport. */
  id: string;
  /** First name, shown as the opponent's name. */
  name: string;
  /** Relay only: how far away the player is ranked; absent counts as 0. */
  tier?: number;
}

export interface Transport {
  /** "lan" or "relay"; recorded as a match's `via`. */
  readonly name: string;
  /** The players reachable now, in roster order. */
  peers(): PeerEntry[];
  /** Another player opened a link to us. Only one callback is kept: the last one given. */
  onInbound(cb: (peer: PeerEntry, link: MessageLink) => void): void;
  onPeersChanged(cb: () => void): void;
  /** Opens a new link at once; a link that cannot be made just closes later. */
  connect(peerId: string): MessageLink;
  close(): void;
}

/** The name given to a player whom the roster does not (yet) list. */
export const UNKNOWN_PLAYER = "Player";

/** A roster entry from untrusted input (an event payload or relay frame), or null if malformed. */
export function parsePeerEntry(value: unknown): PeerEntry | null {
  if (typeof value !== "object" || value === null) return null;
  const { id, name, tier } = value as Record<string, unknown>;
  if (typeof id !== "string" || id === "" || typeof name !== "string") return null;
  return typeof tier === "number" && Number.isFinite(tier) ? { id, name, tier } : { id, name };
}

/** Whether a value is a JSON object (what every link message must be). */
export function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}
