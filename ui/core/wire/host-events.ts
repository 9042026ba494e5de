// The events the host raises in the page, named once and read once: `parseHostEvent` turns an
// event's payload into its typed value or drops it. Every listener goes through it (`listenEvent`
// in ui/host.ts), so no handler reads a raw payload.
import { isJsonObject, parseRoster, text, type PeerEntry } from "./json.ts";

export const HOST_EVENT_NAMES = [
  "agent",
  "dev-start",
  "tray",
  "deep-link",
  "lan-peers",
  "lan-inbound",
  "lan-line",
  "lan-closed",
  "menu",
] as const;
export type HostEventName = (typeof HOST_EVENT_NAMES)[number];

export const AGENT_STATES = ["busy", "idle", "attention", "waiting"] as const;
export type AgentState = (typeof AGENT_STATES)[number];

/** One "agent" event: a hook call's state, the agent, and the session it came from when the hook said. */
export interface AgentReport {
  state: AgentState;
  /** The agent's id ("claude", …), as the hook's command names it; may be empty. */
  source: string;
  /** Empty for hooks installed before they passed the agent's input on. */
  session: string;
  /** The last component of the session's working folder; empty when unknown. */
  project: string;
  /** The agent's process id, when the hook program (which holds the token) sent it. */
  pid?: number;
}

/** Each event's payload once read. */
export interface HostEventPayloads {
  agent: AgentReport;
  /** The game id of the developer route (may be empty). */
  "dev-start": string;
  /** The tray item chosen ("play", "connect", "nearby", "uninstall"). */
  tray: string;
  /** The deep links handed over by a later launch. */
  "deep-link": string[];
  /** The LAN roster: every other player's id and name (tiers are no LAN matter). */
  "lan-peers": PeerEntry[];
  "lan-inbound": { conn: string; peer: string };
  "lan-line": { conn: string; line: string };
  "lan-closed": { conn: string };
  /** The tray's choices, in its order, for the card to offer where there is no tray. */
  menu: MenuItem[];
}

/** One of the tray's choices: its id (for menu_choose) and its label. */
export interface MenuItem {
  id: string;
  label: string;
}

/** The host's {"items": [{"id", "label"}, …]} (the "menu" event, menu_items), or null; at most 12 items. */
export function parseMenuItems(p: unknown): MenuItem[] | null {
  if (!isJsonObject(p) || !Array.isArray(p.items)) return null;
  const out: MenuItem[] = [];
  for (const item of p.items.slice(0, 12)) {
    if (!isJsonObject(item)) continue;
    const id = text(item, "id");
    const label = text(item, "label");
    if (id && label) out.push({ id: id.slice(0, 40), label: label.slice(0, 80) });
  }
  return out.length > 0 ? out : null;
}

export type HostEvent = { [N in HostEventName]: { name: N; payload: HostEventPayloads[N] } }[HostEventName];

const isAgentState = (v: unknown): v is AgentState => typeof v === "string" && (AGENT_STATES as readonly string[]).includes(v);

function parseAgent(p: unknown): AgentReport | null {
  if (!isJsonObject(p)) return null;
  const state = text(p, "state");
  const source = text(p, "source");
  const session = text(p, "session");
  const project = text(p, "project");
  if (!isAgentState(state) || source === undefined || session === undefined || project === undefined) return null;
  const report: AgentReport = { state, source, session, project };
  // A process id is a whole number the system could give; anything else is as good as none.
  const pid = p.pid;
  if (typeof pid === "number" && Number.isInteger(pid) && pid >= 1 && pid <= 0x7fffffff) report.pid = pid;
  return report;
}

function parsePayload<N extends HostEventName>(name: N, p: unknown): HostEventPayloads[N] | null;
function parsePayload(name: HostEventName, p: unknown): HostEventPayloads[HostEventName] | null {
  switch (name) {
    case "agent":
      return parseAgent(p);
    case "dev-start":
    case "tray":
      return typeof p === "string" ? p : null;
    case "deep-link":
      return Array.isArray(p) && p.every((u): u is string => typeof u === "string") ? [...p] : null;
    case "lan-peers":
      return parseRoster(p)?.map(({ id, name }) => ({ id, name })) ?? null;
    case "lan-inbound": {
      if (!isJsonObject(p)) return null;
      const conn = text(p, "conn");
      const peer = text(p, "peer");
      return conn !== undefined && peer !== undefined ? { conn, peer } : null;
    }
    case "lan-line": {
      if (!isJsonObject(p)) return null;
      const conn = text(p, "conn");
      const line = text(p, "line");
      return conn !== undefined && line !== undefined ? { conn, line } : null;
    }
    case "lan-closed": {
      if (!isJsonObject(p)) return null;
      const conn = text(p, "conn");
      return conn !== undefined ? { conn } : null;
    }
    case "menu":
      return parseMenuItems(p);
  }
}

export function isHostEventName(name: unknown): name is HostEventName {
  return typeof name === "string" && (HOST_EVENT_NAMES as readonly string[]).includes(name);
}

/** One event's payload, read: its typed value, or null when it is not what that event carries. */
export function parseHostEventPayload<N extends HostEventName>(name: N, payload: unknown): HostEventPayloads[N] | null {
  return parsePayload(name, payload);
}

/**
 * An event as the host raised it (its name and JSON payload) read into a `HostEvent`, or null: an
 * event the page does not know, or a payload that is not what the event carries. Never throws.
 */
export function parseHostEvent(name: unknown, payload: unknown): HostEvent | null {
  if (!isHostEventName(name)) return null;
  const value = parsePayload(name, payload);
  return value === null ? null : ({ name, payload: value } as HostEvent);
}
