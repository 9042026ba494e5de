// The messages two players' programs exchange over a link (LAN line or relay "fwd"), named once and
// read once: `parsePeerMessage` turns a received JSON value into a `PeerMessage` or drops it.
// The wire format is what every earlier build sends: a JSON object whose `t` names the message.
import { isGameId, type GameId, type Seat } from "../types.ts";
import { isJsonObject, member, text } from "./json.ts";

/** Every message type a link carries, matchmaking first, then the game, then the rematch. */
export const PEER_MESSAGE_TYPES = [
  "challenge",
  "asking",
  "accept",
  "decline",
  "cancel",
  "start",
  "move",
  "commit",
  "reveal",
  "flag",
  "bye",
  "rematch",
] as const;
export type PeerMessageType = (typeof PEER_MESSAGE_TYPES)[number];

/** Seeds (a challenge's, a rematch's half) lie in [0, SEED_RANGE). */
export const SEED_RANGE = 2147483647;

/** What a challenge offers; a challenge offering something this build cannot play has none. */
export interface ChallengeOffer {
  game: GameId;
  seed: number;
  /** The seat the challenged player gets. */
  yourSeat: Seat;
}

export type PeerMessage =
  /**
   * `offer` is null for a challenge this build cannot take (unknown game, bad seed or seat): declined.
   * `ask` (sent as `"ask": true`) says the challenger will wait while its player is asked; a
   * challenge without it wants an answer at once (every build before the question sends none).
   */
  | { t: "challenge"; offer: ChallengeOffer | null; ask: boolean }
  /** The challenged program shows its player the question; "accept" or "decline" follows. */
  | { t: "asking" }
  | { t: "accept" }
  | { t: "decline" }
  | { t: "cancel" }
  | { t: "start" }
  /** A move, any JSON: the game's rules judge it. */
  | { t: "move"; move: unknown }
  | { t: "commit"; h: string }
  /**
   * A throw opened: the move and the nonce it was committed with. A reveal without a text nonce
   * (null) or without a move (undefined) opens no commit: the peer remote counts that as leaving.
   */
  | { t: "reveal"; move: unknown; nonce: string | null }
  | { t: "flag" }
  | { t: "bye" }
  | { t: "rematch"; r: number };

/** An outgoing message as it goes on the wire: a JSON object whose `t` names its type. */
export interface LinkMessage {
  t: string;
  [field: string]: unknown;
}

const isSeed = (v: unknown): v is number => typeof v === "number" && Number.isInteger(v) && v >= 0 && v < SEED_RANGE;

function parseOffer(m: { readonly [key: string]: unknown }): ChallengeOffer | null {
  const game = member(m, "game");
  const seed = member(m, "seed");
  const yourSeat = member(m, "yourSeat");
  if (!isGameId(game) || !isSeed(seed) || (yourSeat !== 0 && yourSeat !== 1)) return null;
  return { game, seed, yourSeat };
}

/**
 * A received JSON value as a peer message, or null: not an object, an unknown `t`, or fields a
 * message needs missing or of the wrong type. Extra fields are ignored (a newer build may add
 * some); only own members are read. Never throws.
 */
export function parsePeerMessage(value: unknown): PeerMessage | null {
  if (!isJsonObject(value)) return null;
  const t = text(value, "t");
  switch (t) {
    case "challenge":
      return { t, offer: parseOffer(value), ask: member(value, "ask") === true };
    case "asking":
    case "accept":
    case "decline":
    case "cancel":
    case "start":
    case "flag":
    case "bye":
      return { t };
    case "move":
      return Object.hasOwn(value, "move") ? { t, move: value["move"] } : null;
    case "commit": {
      const h = text(value, "h");
      return h !== undefined ? { t, h } : null;
    }
    case "reveal":
      return { t, move: member(value, "move"), nonce: text(value, "nonce") ?? null };
    case "rematch": {
      const r = member(value, "r");
      return isSeed(r) ? { t, r } : null;
    }
    default:
      return null;
  }
}
