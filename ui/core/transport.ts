// What the matchmaker needs from a way of reaching other players: a roster and links.
import type { MessageLink } from "./link.ts";
import type { PeerEntry } from "./wire/json.ts";

/** A player that a transport can reach (read from a roster by `parsePeerEntry`). */
export type { PeerEntry };
export { parsePeerEntry } from "./wire/json.ts";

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
