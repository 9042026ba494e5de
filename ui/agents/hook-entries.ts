// The hook entries Ambly writes into the agents' own settings files, and the pure edits that add and
// remove them. Every edit works on a deep copy of an order-keeping document, so the user's members
// stay where they were; anything whose shape we do not understand is refused rather than rewritten.
import agentsJson from "../../src/shared/agents.json" with { type: "json" };
import { JsonNumber, JsonObject, cloneJson, parseJson, stringifyJson, type Json } from "./ordered-json.ts";

/**
 * What a hook reports: the agent is working (also a heartbeat while it works), its turn is over,
 * it waits for the user within its turn ("attention"), or its turn is over and it waits for the
 * user's next prompt ("waiting": idle and a reason for the banner at once).
 */
export type AgentState = "busy" | "idle" | "attention" | "waiting";

/**
 * One hook event of an agent: the state it reports, where the agent filters, our group's matcher,
 * and what the hook must print for the agent to go on (nothing when the agent needs nothing).
 */
export type AgentEvent = readonly [event: string, state: AgentState, matcher?: string, prints?: string];

/**
 * How an agent's settings hold hooks. "groups": each event lists groups whose `hooks` list the
 * entries (Claude Code, Codex, Gemini CLI); "entries": each event lists the entries themselves
 * (Cursor, whose file also carries `"version": 1`).
 */
export type HookLayout = "groups" | "entries";

/** How one hook entry is written: a builder below, named by the agents' table's `entry`. */
export type EntryShape = "command-or-shell" | "command-windows" | "named-milliseconds" | "bare";

export interface AgentInfo {
  id: string;
  label: string;
  /** The agent's folder under the home folder, and its settings file there (the host's side). */
  folder: string;
  file: string;
  entry: EntryShape;
  /** The events we hook, in the order the groups are written. */
  events: ReadonlyArray<AgentEvent>;
  afterEnable: string | null;
  /** What the user must do after the start-up refresh rewrote the agent's entries (Codex trusts hooks by their text). */
  afterRewrite?: string;
  /** The entries' time-out, in seconds (Gemini CLI's are written in milliseconds). */
  timeout: number;
  /** The agent reports nothing on a cancel: a busy session silent past the page's bound is idle. */
  heartbeat: boolean;
  layout: HookLayout;
  /** The members of the JSON the agent hands its hooks that name the session and its folder. */
  sessionField: string;
  folderField: string;
  folderFieldIsList: boolean;
  /** Members of the agent's `hooks` object that are settings rather than events, with their kind. */
  hookSettings?: Readonly<Record<string, "boolean" | "texts">>;
  /** The `version` the file must carry (added when absent); another version is a shape we do not know. */
  version?: number;
  /**
   * Where the agent's settings switch hooks off, by JSON path ("hooksConfig.enabled"): `enabled`
   * true-or-false settings newest first (the first present decides), `disabled` lists of hook names
   * or commands the agent skips.
   */
  switches?: { enabled: readonly string[]; disabled: readonly string[] };
}

/** A row of the agents' table that cannot be used, and why. */
export class AgentTableError extends Error {}

const STATES: readonly string[] = ["busy", "idle", "attention", "waiting"];
const isText = (v: unknown): v is string => typeof v === "string" && v !== "";
const optionalText = (v: unknown): boolean => v === undefined || v === null || typeof v === "string";

function agentEvent(id: string, raw: unknown): AgentEvent {
  if (!Array.isArray(raw) || raw.length < 2 || raw.length > 4) throw new AgentTableError(`${id}: an event is not [event, state, matcher?, prints?]`);
  const [event, state, matcher, prints] = raw as unknown[];
  if (!isText(event) || !STATES.includes(state as string) || !optionalText(matcher) || !optionalText(prints)) {
    throw new AgentTableError(`${id}: event ${String(event)} is not [event, state, matcher?, prints?]`);
  }
  const out: [string, AgentState, string?, string?] = [event, state as AgentState];
  if (typeof matcher === "string" || typeof prints === "string") out.push(typeof matcher === "string" ? matcher : undefined);
  if (typeof prints === "string") out.push(prints);
  return out;
}

/**
 * Reads the agents' table (src/shared/agents.json, which the host compiles in too) into typed rows,
 * refusing a row that lacks a field, names an entry shape we cannot write, or repeats an id.
 */
export function readAgentTable(raw: unknown): AgentInfo[] {
  const rows = (raw as { agents?: unknown } | null)?.agents;
  if (!Array.isArray(rows) || rows.length === 0) throw new AgentTableError("the table lists no agents");
  const seen = new Set<string>();
  return rows.map((row: Record<string, unknown>): AgentInfo => {
    const id = row.id;
    // The listener keeps at most 16 letters and digits of a hook's src=, so only such ids match.
    if (typeof id !== "string" || !/^[a-z0-9]{1,16}$/.test(id)) throw new AgentTableError(`agent id ${String(id)} is not 1 to 16 of a-z and 0-9`);
    if (seen.has(id)) throw new AgentTableError(`${id}: the id appears twice`);
    seen.add(id);
    for (const field of ["label", "folder", "file", "sessionField", "folderField"]) {
      if (!isText(row[field])) throw new AgentTableError(`${id}: ${field} is missing`);
    }
    if (!Object.hasOwn(entryBuilders, row.entry as string)) throw new AgentTableError(`${id}: no entry shape ${String(row.entry)}`);
    if (row.layout !== "groups" && row.layout !== "entries") throw new AgentTableError(`${id}: layout ${String(row.layout)}`);
    if (typeof row.folderFieldIsList !== "boolean") throw new AgentTableError(`${id}: folderFieldIsList is not true or false`);
    if (!Array.isArray(row.events) || row.events.length === 0) throw new AgentTableError(`${id}: no events`);
    if (row.afterEnable !== null && typeof row.afterEnable !== "string") throw new AgentTableError(`${id}: afterEnable`);
    if (typeof row.timeout !== "number" || !(row.timeout > 0 && row.timeout <= 60)) throw new AgentTableError(`${id}: timeout is not 1 to 60 seconds`);
    if (row.heartbeat !== undefined && typeof row.heartbeat !== "boolean") throw new AgentTableError(`${id}: heartbeat is not true or false`);
    if (row.afterRewrite !== undefined && !isText(row.afterRewrite)) throw new AgentTableError(`${id}: afterRewrite is not text`);
    const info: AgentInfo = {
      id,
      label: row.label as string,
      folder: row.folder as string,
      file: row.file as string,
      entry: row.entry as EntryShape,
      events: row.events.map((e: unknown) => agentEvent(id, e)),
      afterEnable: row.afterEnable as string | null,
      timeout: row.timeout,
      heartbeat: row.heartbeat === true,
      layout: row.layout,
      sessionField: row.sessionField as string,
      folderField: row.folderField as string,
      folderFieldIsList: row.folderFieldIsList,
    };
    if (typeof row.afterRewrite === "string") info.afterRewrite = row.afterRewrite;
    if (row.hookSettings !== undefined) info.hookSettings = row.hookSettings as Record<string, "boolean" | "texts">;
    if (row.switches !== undefined) {
      const sw = row.switches as { enabled?: unknown; disabled?: unknown } | null;
      const paths = (v: unknown) => Array.isArray(v) && v.every(isText);
      if (!sw || !paths(sw.enabled) || !paths(sw.disabled)) throw new AgentTableError(`${id}: switches are not lists of paths`);
      info.switches = { enabled: sw.enabled as string[], disabled: sw.disabled as string[] };
    }
    if (row.version !== undefined) {
      if (typeof row.version !== "number") throw new AgentTableError(`${id}: version is not a number`);
      info.version = row.version;
    }
    return info;
  });
}

/** The listener's default port. Entries always name it, even when the listener runs elsewhere. */
export const HOOK_PORT = 47821;
/** Marks every entry of ours; how our own entries are recognised. */
export const HOOK_TAG = "ambly-games";

// A user may put any text of their own in the token file, but the token ends up inside a quoted
// shell command (sh, PowerShell, cmd) and is compared byte for byte by the listener. Only characters
// that every one of those passes through unchanged and inert may reach a command.
const SAFE_TOKEN = /^[A-Za-z0-9._~+=:@,-]+$/;

export class UnsafeTokenError extends Error {}

/** The URL a hook posts to; refuses a token that could not travel safely inside a command. */
export function hookUrl(agentId: string, state: AgentState, token: string): string {
  if (!SAFE_TOKEN.test(token)) throw new UnsafeTokenError("the hook token holds characters a command cannot carry");
  return `http://127.0.0.1:${HOOK_PORT}/agent/${state}?src=${agentId}&tag=${HOOK_TAG}&k=${token}`;
}

/**
 * The sh form: posts what the agent gave the hook on its standard input (the listener keeps only
 * the session and the folder's name), within a second, silently and never failing; then prints
 * what the agent must read, if anything. "Expect:" keeps curl from holding the body back for a
 * "100 Continue" the listener never sends.
 */
export function curlCommand(url: string, prints?: string): string {
  const post = `curl -s -m 1 -X POST -H 'Expect:' --data-binary @- "${url}" >/dev/null 2>&1 || true`;
  return prints === undefined ? post : `${post}; echo '${prints}'`;
}

/** Text as one sh word: single-quoted, its own single quotes closed, escaped and reopened. */
export const shellWord = (text: string) => `'${text.replaceAll("'", `'\\''`)}'`;

/**
 * The sh form through Ambly's hook program: it reads the agent's input itself, sends only the
 * session and the folder's name to this user's listener, and never fails or holds up the agent.
 * With the program gone (Ambly removed), the shell's complaint is dropped and the entry still
 * exits 0 at once. Then prints what the agent must read, if anything.
 */
export function programCommand(program: string, url: string, prints?: string): string {
  const post = `${shellWord(program)} '${url}' 2>/dev/null || true`;
  return prints === undefined ? post : `${post}; echo '${prints}'`;
}

/** The PowerShell form of the same, reading standard input whole; prints without double quotes. */
export function powershellCommand(url: string, prints?: string): string {
  const post =
    "try { [Net.ServicePointManager]::Expect100Continue = $false; " +
    `Invoke-WebRequest -UseBasicParsing -TimeoutSec 1 -Method Post -Body ([Console]::In.ReadToEnd()) -Uri '${url}' | Out-Null } catch {}`;
  if (prints === undefined) return post;
  // The command may sit inside a double-quoted powershell call, so the text's quotes are made here.
  const quoted = prints.split('"').map((part) => `'${part}'`).join(" + [char]34 + ");
  return `${post}; Write-Output (${quoted})`;
}

const wrapped = (command: string) => `powershell -NoProfile -Command "${command}"`;

interface EntryParts {
  state: AgentState;
  url: string;
  windows: boolean;
  prints: string | undefined;
  /** The entry's time-out in seconds. */
  timeout: number;
  /** The sh command (the hook program's, else curl's). */
  sh: string;
}
type EntryBuilder = (entry: JsonObject, parts: EntryParts) => void;

/** The entry shapes, by the name the agents' table gives them; each sets the members in the order its agents expect. */
const entryBuilders: Readonly<Record<EntryShape, EntryBuilder>> = {
  // Claude Code: PowerShell through its `shell` member on Windows.
  "command-or-shell": (entry, { url, windows, prints, timeout, sh }) => {
    entry.set("type", "command");
    entry.set("command", windows ? powershellCommand(url, prints) : sh);
    if (windows) entry.set("shell", "powershell");
    entry.set("timeout", timeout);
  },
  // Codex: a `commandWindows` beside the command on Windows.
  "command-windows": (entry, { url, windows, prints, timeout, sh }) => {
    entry.set("type", "command");
    entry.set("command", sh);
    if (windows) entry.set("commandWindows", wrapped(powershellCommand(url, prints)));
    entry.set("timeout", timeout);
  },
  // Gemini CLI names hooks for /hooks enable|disable; its time-outs are in milliseconds.
  "named-milliseconds": (entry, { state, url, windows, prints, timeout, sh }) => {
    entry.set("name", `ambly-${state}`);
    entry.set("type", "command");
    entry.set("command", windows ? powershellCommand(url, prints) : sh);
    entry.set("timeout", timeout * 1000);
  },
  // Cursor: the command and its time-out alone.
  bare: (entry, { url, windows, prints, timeout, sh }) => {
    entry.set("command", windows ? wrapped(powershellCommand(url, prints)) : sh);
    entry.set("timeout", timeout);
  },
};

/**
 * One hook entry for an agent, event and state, in the member order each agent expects on each
 * system. `program`: the hook program's path, which the sh form runs (curl when there is none).
 */
export function hookEntry(
  agentId: string,
  state: AgentState,
  token: string,
  hostOs: string,
  prints?: string,
  program?: string | null,
): JsonObject {
  const agent = agentTable.find((a) => a.id === agentId);
  if (!agent) throw new AgentTableError(`no agent ${agentId}`);
  const entry = new JsonObject();
  const url = hookUrl(agentId, state, token);
  const sh = program ? programCommand(program, url, prints) : curlCommand(url, prints);
  entryBuilders[agent.entry](entry, { state, url, windows: hostOs === "windows", prints, timeout: agent.timeout, sh });
  return entry;
}

/**
 * The agents, one row each in the order the card lists them. Notes on the events:
 * - Claude Code's Notification carries a matcher for the notifications that mean the user is
 *   awaited (a permission dialog, a prompt left waiting, a question from a tool; not a login that
 *   worked or an answered question); its PermissionRequest is the permission dialog itself, which
 *   Notification reports only some of. One moment reported by both counts once in the page, which
 *   keys waiting by session.
 * - Codex's PermissionRequest: an approval prompt is about to show; a hook that answers nothing
 *   leaves it to the user.
 * - Gemini CLI's only notification is a tool waiting for the user's permission.
 * - Cursor's beforeSubmitPrompt must print `{"continue": true}`, or Cursor does not send the prompt.
 */
export const agentTable: readonly AgentInfo[] = readAgentTable(agentsJson);

const eventOf = (agentId: string, event: string): AgentEvent | undefined =>
  agentTable.find((a) => a.id === agentId)?.events.find((e) => e[0] === event);

// Claude Code's notifications that mean the user is awaited (from the table).
export const CLAUDE_ATTENTION_MATCHER = eventOf("claude", "Notification")?.[2] ?? "";

/** What Cursor's beforeSubmitPrompt hook must print, or Cursor does not send the prompt (from the table). */
export const CURSOR_CONTINUE = eventOf("cursor", "beforeSubmitPrompt")?.[3] ?? "";

/** The raw settings text carries entries of ours. */
export function hasHooks(text: string | null | undefined): boolean {
  return typeof text === "string" && text !== "" && text.includes(HOOK_TAG);
}

/** The raw settings text carries entries of ours made with the current token. */
export function hooksCurrent(text: string | null | undefined, token: string): boolean {
  return hasHooks(text) && (text as string).includes(`k=${token}`);
}

/** A settings file, or part of one, that is not shaped the way hook settings are. */
export class SettingsShapeError extends Error {}

const shapeError = (what: string): never => {
  throw new SettingsShapeError(what);
};

/** Reads a settings file's text: absent or empty is the empty object; anything but an object fails. */
export function parseSettings(text: string | null | undefined): JsonObject {
  if (text === null || text === undefined || text === "") return new JsonObject();
  const value = parseJson(text);
  if (!(value instanceof JsonObject)) return shapeError("settings are not a JSON object");
  return value;
}

/** The text written back: two-space indentation, no final line break. */
export function formatSettings(settings: JsonObject): string {
  return stringifyJson(settings);
}

// Checks the whole `hooks` member before anything is edited, so a file we cannot fully read is
// never rewritten. Entries need not be commands (agents have other kinds), but a `command` that is
// present must be text, since that is where our tag is looked for.
function checkEntries(event: string, entries: Json): void {
  if (!Array.isArray(entries)) shapeError(`a list of ${event} is not a list`);
  for (const entry of entries as Json[]) {
    if (!(entry instanceof JsonObject)) return shapeError(`an entry of ${event} is not an object`);
    const command = entry.get("command");
    if (command !== undefined && typeof command !== "string") shapeError(`an entry of ${event} has a command that is not text`);
  }
}

function isSetting(agent: AgentInfo, name: string): boolean {
  return agent.hookSettings !== undefined && Object.hasOwn(agent.hookSettings, name);
}

function checkHooks(hooks: Json | undefined, agent: AgentInfo): JsonObject | null {
  if (hooks === undefined || hooks === null) return null;
  if (!(hooks instanceof JsonObject)) return shapeError("hooks is not an object");
  for (const [event, list] of hooks.members) {
    if (isSetting(agent, event)) {
      const kind = agent.hookSettings![event];
      const fits = kind === "boolean" ? typeof list === "boolean" : Array.isArray(list) && list.every((t) => typeof t === "string");
      if (!fits) shapeError(`hooks.${event} is not the setting it should be`);
      continue;
    }
    if (!Array.isArray(list)) shapeError(`hooks.${event} is not a list`);
    if (agent.layout === "entries") {
      checkEntries(event, list);
      continue;
    }
    for (const group of list as Json[]) {
      if (!(group instanceof JsonObject)) return shapeError(`a group of ${event} is not an object`);
      checkEntries(event, group.get("hooks") ?? null);
    }
  }
  return hooks;
}

function isOurEntry(entry: Json): boolean {
  const command = (entry as JsonObject).get("command");
  return typeof command === "string" && command.includes(HOOK_TAG);
}

/** An item of an event's list that is ours: an entry of ours, or a group holding one. */
function isOurs(item: Json, agent: AgentInfo): boolean {
  if (agent.layout === "entries") return isOurEntry(item);
  return ((item as JsonObject).get("hooks") as Json[]).some(isOurEntry);
}

function checkSettings(settings: Json, agent: AgentInfo): JsonObject {
  if (!(settings instanceof JsonObject)) return shapeError("settings are not a JSON object");
  if (agent.version !== undefined) {
    const version = settings.get("version");
    const known = (typeof version === "number" || version instanceof JsonNumber) && Number(version) === agent.version;
    if (version !== undefined && !known) shapeError("the settings have a version we do not know");
  }
  checkHooks(settings.get("hooks"), agent);
  return settings;
}

/** What we write for one row of the agent's events: a group holding our entry, or for Cursor the entry. */
function ourItem(agent: AgentInfo, [, state, matcher, prints]: AgentEvent, token: string, hostOs: string, program: string | null): JsonObject {
  const entry = hookEntry(agent.id, state, token, hostOs, prints, program);
  if (agent.layout === "entries") return entry;
  const group = new JsonObject();
  if (matcher !== undefined) group.set("matcher", matcher);
  group.set("hooks", [entry]);
  return group;
}

/**
 * The settings with the agent's groups in place: for each of its events, every group of ours is
 * dropped (whole, even one the user added an entry to) and one fresh group is appended last.
 * Cursor's entries stand alone in its lists, so there only our own entries are replaced.
 */
export function addHookEntries(settings: Json, agent: AgentInfo, token: string, hostOs: string, program: string | null = null): JsonObject {
  const copy = cloneJson(checkSettings(settings, agent)) as JsonObject;
  if (agent.version !== undefined && copy.get("version") === undefined) copy.set("version", agent.version);
  let hooks = copy.get("hooks") as JsonObject | null | undefined;
  if (hooks === undefined || hooks === null) {
    hooks = new JsonObject();
    copy.set("hooks", hooks);
  }
  for (const [name, rows] of eventsByName(agent)) {
    const list = ((hooks.get(name) as Json[] | undefined) ?? []).filter((g) => !isOurs(g, agent));
    for (const row of rows) list.push(ourItem(agent, row, token, hostOs, program));
    hooks.set(name, list);
  }
  return copy;
}

/** The agent's event rows by event name, in table order: one event may have rows for several matchers. */
function eventsByName(agent: AgentInfo): Map<string, AgentEvent[]> {
  const out = new Map<string, AgentEvent[]>();
  for (const row of agent.events) out.set(row[0], [...(out.get(row[0]) ?? []), row]);
  return out;
}

/**
 * Every event of the agent holds exactly our current entries (token, command form, the hook
 * program's path, events and matchers of this version). Entries made by an older version (curl's
 * form among them), under an older token or for a program elsewhere are not; the start-up refresh
 * rewrites them.
 */
export function hooksUpToDate(settings: Json, agent: AgentInfo, token: string, hostOs: string, program: string | null = null): boolean {
  const hooks = checkHooks(checkSettings(settings, agent).get("hooks"), agent);
  if (!hooks) return false;
  return [...eventsByName(agent)].every(([name, rows]) => {
    const ours = ((hooks.get(name) as Json[] | undefined) ?? []).filter((g) => isOurs(g, agent));
    const wanted = rows.map((row) => stringifyJson(ourItem(agent, row, token, hostOs, program)));
    return ours.length === wanted.length && ours.every((item, i) => stringifyJson(item) === wanted[i]);
  });
}

/** The settings without any group of ours; emptied event lists and an emptied `hooks` go too. */
export function removeHookEntries(settings: Json, agent: AgentInfo = agentTable[0]!): JsonObject {
  const copy = cloneJson(checkSettings(settings, agent)) as JsonObject;
  const hooks = copy.get("hooks");
  if (!(hooks instanceof JsonObject)) return copy;
  for (const event of hooks.keys()) {
    if (isSetting(agent, event)) continue;
    const list = (hooks.get(event) as Json[]).filter((g) => !isOurs(g, agent));
    if (list.length === 0) hooks.delete(event);
    else hooks.set(event, list);
  }
  if (hooks.size === 0) copy.delete("hooks");
  return copy;
}
