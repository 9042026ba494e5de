// The frames between the page and the relay service, named once and read once: `parseRelayFrame`
// turns a received WebSocket message into a `RelayFrame` or drops it. Between two players the relay
// forwards a link's messages in "fwd" frames; "__close" inside one ends that link.
import { isJsonObject, member, parseJsonText, parseRoster, text, type PeerEntry } from "./json.ts";
import { parsePeerMessage, type PeerMessage } from "./peer-messages.ts";

/** Frames the page sends. */
export const RELAY_SENT_TYPES = ["hello", "fwd"] as const;
/** Frames the page reads; the relay's other frames (errors, …) are dropped unread. */
export const RELAY_FRAME_TYPES = ["peers", "fwd"] as const;
export type RelayFrameType = (typeof RELAY_FRAME_TYPES)[number];
/** The message inside a "fwd" that ends the link it names (never handed to the link's listeners). */
export const LINK_CLOSE = "__close";

export type RelayFrame =
  /** The whole roster: a missing or malformed list lists nobody, malformed entries are skipped. */
  | { t: "peers"; peers: PeerEntry[]; where: string | null }
  | { t: "fwd"; from: string; cid: string; data: PeerMessage | { t: typeof LINK_CLOSE } };

/**
 * A WebSocket message's data as a relay frame, or null: not text, not JSON, not an object, a type
 * the page does not read, a "fwd" without text `from` and `cid` or whose data is no peer message.
 * Never throws.
 */
export function parseRelayFrame(data: unknown): RelayFrame | null {
  const frame = parseJsonText(data);
  if (!isJsonObject(frame)) return null;
  switch (text(frame, "t")) {
    case "peers":
      return { t: "peers", peers: parseRoster(member(frame, "peers")) ?? [], where: text(frame, "where") ?? null };
    case "fwd": {
      const from = text(frame, "from");
      const cid = text(frame, "cid");
      if (from === undefined || cid === undefined) return null;
      const raw = member(frame, "data");
      if (isJsonObject(raw) && text(raw, "t") === LINK_CLOSE) return { t: "fwd", from, cid, data: { t: LINK_CLOSE } };
      const message = parsePeerMessage(raw);
      return message ? { t: "fwd", from, cid, data: message } : null;
    }
    default:
      return null;
  }
}
