// What every parser in this folder reads raw JSON with. Only own members count: a "__proto__" or
// "constructor" key in received JSON is data, never something inherited.

/** A JSON object (not null, not an array). */
export type JsonObject = { readonly [key: string]: unknown };

export function isJsonObject(value: unknown): value is JsonObject {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** The object's own member `key`, or undefined. */
export function member(object: JsonObject, key: string): unknown {
  return Object.hasOwn(object, key) ? object[key] : undefined;
}

/** The own member `key` when it is a text, else undefined. */
export function text(object: JsonObject, key: string): string | undefined {
  const value = member(object, key);
  return typeof value === "string" ? value : undefined;
}

/** JSON text parsed, or undefined when it is not JSON (or not a text at all). */
export function parseJsonText(raw: unknown): unknown {
  if (typeof raw !== "string") return undefined;
  try {
    return JSON.parse(raw) as unknown;
  } catch {
    return undefined;
  }
}

/** A player as a roster lists them (relay "peers", host "lan-peers"). */
export interface PeerEntry {
  /** The player's identity, the same on every transport. */
  id: string;
  /** First name, shown as the opponent's name. */
  name: string;
  /** Relay only: how far away the player is ranked; absent counts as 0. */
  tier?: number;
}

/** A roster entry from received JSON, or null if malformed. */
export function parsePeerEntry(value: unknown): PeerEntry | null {
  if (!isJsonObject(value)) return null;
  const id = text(value, "id");
  const name = text(value, "name");
  const tier = member(value, "tier");
  if (id === undefined || id === "" || name === undefined) return null;
  return typeof tier === "number" && Number.isFinite(tier) ? { id, name, tier } : { id, name };
}

/** A roster list: the well-formed entries of an array, in order; null when it is no array. */
export function parseRoster(value: unknown): PeerEntry[] | null {
  if (!Array.isArray(value)) return null;
  const out: PeerEntry[] = [];
  for (const raw of value) {
    const entry = parsePeerEntry(raw);
    if (entry) out.push(entry);
  }
  return out;
}
