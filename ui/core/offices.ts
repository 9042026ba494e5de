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

/**
 * Whether a relay host may be reached in clear (ws://, http://): "localhost" and the IPv4 literals
 * of this machine and of private and link-local networks (127/8, 10/8, 172.16/12, 192.168/16,
 * 169.254/16), by their very text, as the host's relay setting decides it. A name that merely
 * resolves there does not count: its resolution is up to whoever answers DNS.
 */
export function localRelayHost(host: string): boolean {
  if (host.toLowerCase() === "localhost") return true;
  const parts = host.split(".");
  if (parts.length !== 4 || !parts.every((p) => /^(0|[1-9][0-9]{0,2})$/.test(p) && Number(p) <= 255)) return false;
  const [a, b] = parts.map(Number) as [number, number];
  return a === 127 || a === 10 || (a === 172 && b >= 16 && b <= 31) || (a === 192 && b === 168) || (a === 169 && b === 254);
}

/** Why a relay address ("ws://host[:port]", "wss://…") is refused, or "" when it may be used. */
export function clearRelayRefusal(relay: string): string {
  if (!relay.startsWith("ws://")) return "";
  const host = relay.slice(5).replace(/:[0-9]*$/, "");
  if (localRelayHost(host)) return "";
  return `Not joining: the link names relay http://${relay.slice(5)}, and a relay in clear (http://, ws://) is taken only on this machine or a private address. Ask for a link with https://.`;
}

// Second-level labels that are public suffixes under a country's domain (co.uk, com.au, …): a
// name registered there takes three labels.
const SECOND_LEVEL_SUFFIXES = new Set(["co", "com", "net", "org", "gov", "ac", "edu", "ne", "or", "go", "gv", "ltd", "plc", "sch"]);

/**
 * The part of a host name that someone registered: its last two labels, or its last three where
 * the second-to-last is a public suffix under a country's two-letter domain ("example.co.uk").
 * An IP literal, "localhost" or a one-label name is returned whole.
 */
export function registrableDomain(host: string): string {
  const labels = host.toLowerCase().split(".");
  if (labels.length <= 2 || /^[0-9.]+$/.test(host)) return host.toLowerCase();
  const tld = labels.at(-1)!;
  const second = labels.at(-2)!;
  const take = tld.length === 2 && SECOND_LEVEL_SUFFIXES.has(second) ? 3 : 2;
  return labels.slice(-take).join(".");
}

/** A relay's "host[:port]" cut where the eye must check it: the rest of the name, the registered domain, the port. */
export function relayHostParts(hostPort: string): { sub: string; domain: string; port: string } {
  const m = /^(.*?)(?::([0-9]{1,5}))?$/.exec(hostPort)!;
  const host = m[1]!;
  const domain = registrableDomain(host);
  const sub = host.toLowerCase().endsWith(domain) ? host.slice(0, host.length - domain.length) : "";
  return { sub, domain: host.slice(sub.length), port: m[2] ?? "" };
}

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
