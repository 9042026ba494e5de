// Offices, invites and the nearby-play choice, kept in the web view's local storage.
// Storage is passed in (the page's localStorage by default) so that a failing or missing store can
// be tested; every read or write that fails counts as absent data, never as an error.
import { WEB_BASE } from "../config.ts";

/** The subset of the Web Storage interface used here. */
export type KeyValueStore = Pick<Storage, "getItem" | "setItem">;

/** No I, L, O, 0 or 1: codes are read aloud and typed by hand. */
export const OFFICE_ALPHABET = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
export const OFFICE_KEY = "ambly.office";
export const NEARBY_KEY = "ambly.nearby";
export const SECRET_KEY = "ambly.secret";

/** The page's local storage, or null where touching it throws (blocked storage). */
export function pageStorage(): KeyValueStore | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

function read(store: KeyValueStore | null, key: string): string | null {
  try {
    return store ? store.getItem(key) : null;
  } catch {
    return null;
  }
}

function write(store: KeyValueStore | null, key: string, value: string): void {
  try {
    store?.setItem(key, value);
  } catch {
    // A full or blocked store loses the value; the next read makes do without it.
  }
}

/** The user's office code, made and stored on first use. */
export function officeCode(store = pageStorage(), random: () => number = Math.random): string {
  const stored = read(store, OFFICE_KEY);
  if (stored) return stored;
  let code = "";
  for (let i = 0; i < 6; i++) {
    code += OFFICE_ALPHABET[Math.min(OFFICE_ALPHABET.length - 1, Math.floor(random() * OFFICE_ALPHABET.length))];
  }
  write(store, OFFICE_KEY, code);
  return code;
}

/** Replaces the user's office (a confirmed join). */
export function saveOffice(code: string, store = pageStorage()): void {
  write(store, OFFICE_KEY, code);
}

/**
 * This install's relay secret (32 random bytes in hex), made and stored on first use. The relay
 * gives the player's id only to the install that sent the same secret with it.
 */
export function installSecret(
  store = pageStorage(),
  randomBytes: (n: number) => Uint8Array = (n) => crypto.getRandomValues(new Uint8Array(n)),
): string {
  const stored = read(store, SECRET_KEY);
  if (stored && /^[0-9a-f]{64}$/.test(stored)) return stored;
  const secret = Array.from(randomBytes(32), (b) => b.toString(16).padStart(2, "0")).join("");
  write(store, SECRET_KEY, secret);
  return secret;
}

/** The web link that invites a colleague into the user's office. */
export function inviteUrl(store = pageStorage()): string {
  return `${WEB_BASE}/join/${officeCode(store)}`;
}

/** The link that opens the user's office in a colleague's Ambly and names this relay with it. */
export function inviteAppLink(store = pageStorage()): string {
  return `ambly://join/${officeCode(store)}?relay=${WEB_BASE}`;
}

/**
 * The text the invite panel copies to the clipboard: the web link (clickable anywhere; the relay's
 * page offers the app link), then the app link itself for a colleague whose Ambly already runs.
 */
export function inviteText(store = pageStorage()): string {
  return `Play quick games with me while our AI agents work: ${inviteUrl(store)} (with Ambly running: ${inviteAppLink(store)})`;
}

// The relay's invite page adds the relay's web address: "?relay=https://host[:port]".
const JOIN_LINK = /^ambly:\/\/join\/([A-Za-z0-9]{4,12})\/?(?:\?relay=(https?):\/\/([A-Za-z0-9.-]+(?::[0-9]{1,5})?)\/?)?$/;

/** An invitation: the office code (upper case) and the relay the link names, if it names one. */
export interface JoinInvite {
  code: string;
  /**
   * The relay as the relay setting writes it: "wss://host[:port]" for an https address,
   * "ws://host[:port]" for http, the host in lower case; null when the link names none.
   */
  relay: string | null;
  /** The relay's web address as the link gave it, for the host to check and save. */
  relayWeb: string | null;
}

/** The invitation in a join deep link, or null for any other text. */
export function parseJoinInvite(text: unknown): JoinInvite | null {
  if (typeof text !== "string") return null;
  const m = JOIN_LINK.exec(text.trim());
  if (!m) return null;
  const code = m[1]!.toUpperCase();
  if (!m[2]) return { code, relay: null, relayWeb: null };
  const host = m[3]!.toLowerCase();
  return { code, relay: `${m[2] === "https" ? "wss" : "ws"}://${host}`, relayWeb: `${m[2]}://${host}` };
}

/**
 * The invitation in a text copied from a chat: the whole text as a link, else the first word of
 * it that is one (the invite text carries the app link among other words).
 */
export function findJoinInvite(text: unknown): JoinInvite | null {
  if (typeof text !== "string" || text.length > 4096) return null;
  const whole = parseJoinInvite(text);
  if (whole) return whole;
  for (const word of text.split(/[\s()<>"']+/)) {
    if (!word.startsWith("ambly://")) continue;
    const found = parseJoinInvite(word);
    if (found) return found;
  }
  return null;
}

/** The stored nearby-play answer: true, false, or null when never answered (or unreadable). */
export function readNearby(store = pageStorage()): boolean | null {
  const v = read(store, NEARBY_KEY);
  return v === "on" ? true : v === "off" ? false : null;
}

export function writeNearby(on: boolean, store = pageStorage()): void {
  write(store, NEARBY_KEY, on ? "on" : "off");
}
