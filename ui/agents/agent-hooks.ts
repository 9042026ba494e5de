// The card's view of the agents: which are present, which carry our hooks, and the host-side edits
// of their settings files (connect, the start-up token refresh, the tray's uninstall).
import type { Host } from "../host.ts";
import {
  addHookEntries,
  agentTable,
  formatSettings,
  HOOK_TAG,
  hasHooks,
  hooksUpToDate,
  parseSettings,
  removeHookEntries,
  SettingsShapeError,
  type AgentInfo,
} from "./hook-entries.ts";
import { JsonObject, type Json } from "./ordered-json.ts";

export interface AgentStatus {
  id: string;
  label: string;
  detected: boolean;
  installed: boolean;
  afterEnable: string | null;
  /** The row's short word in place of "Connected" or "Found". */
  error?: string;
  /** What went wrong and where, shown under the agents. */
  detail?: string;
}

export const ENABLE_ERROR = "Couldn't update its settings file";
export const UNREADABLE = "Can't read its settings file";
export const UNREACHABLE = "Can't reach Ambly";
export const HOOKS_OFF = "Hooks switched off";

/** What "Remove agent hooks" did, for the card's notice. */
export interface RemovalOutcome {
  /** Every agent was dealt with. */
  done: boolean;
  text: string;
}

type Invoke = Host["invoke"];

/**
 * The hook program the host ships (its path, installed or in the build tree), which the entries
 * run; null when the host has none (Windows, an older host), and the entries use curl.
 */
export async function hookProgram(invoke: Invoke): Promise<string | null> {
  try {
    const path = await invoke<string | null>("hook_program");
    return typeof path === "string" && path !== "" ? path : null;
  } catch {
    return null;
  }
}

/** What the start-up refresh did. */
export interface RefreshOutcome {
  /** The ids of the agents whose entries were rewritten. */
  rewritten: string[];
  /**
   * What the user must be told once, one text per rewritten agent that needs it (Codex skips
   * rewritten hooks until the user trusts them again in /hooks).
   */
  notices: string[];
}

async function readAgentFile(invoke: Invoke, id: string): Promise<string | null> {
  const text = await invoke<string | null>("read_agent_file", { agent: id });
  return typeof text === "string" ? text : null;
}

async function writeAgentFile(invoke: Invoke, id: string, content: string): Promise<void> {
  await invoke("write_agent_file", { agent: id, content });
}

/** The host's account of a file that cannot be used (its path, line and column), else null. */
async function fileProblem(invoke: Invoke, id: string): Promise<string | null> {
  try {
    const text = await invoke<string | null>("agent_file_problem", { agent: id });
    return typeof text === "string" ? text : null;
  } catch {
    return null;
  }
}

/** Whether the text can be edited as settings: absent, empty or a JSON object. */
function readable(text: string | null): boolean {
  try {
    parseSettings(text);
    return true;
  } catch {
    return false;
  }
}

/** The value at a dotted path ("hooksConfig.enabled") of the settings, if every step is an object. */
function at(settings: JsonObject, path: string): Json | undefined {
  let here: Json | undefined = settings;
  for (const step of path.split(".")) {
    if (!(here instanceof JsonObject)) return undefined;
    here = here.get(step);
  }
  return here;
}

/** The names and commands of our entries in the settings (Gemini CLI's switches name either). */
function ourHooks(settings: JsonObject): Set<string> {
  const out = new Set<string>();
  const visit = (v: Json | undefined) => {
    if (Array.isArray(v)) v.forEach(visit);
    else if (v instanceof JsonObject) {
      const command = v.get("command");
      if (typeof command === "string" && command.includes(HOOK_TAG)) {
        out.add(command);
        const name = v.get("name");
        if (typeof name === "string") out.add(name);
      } else for (const child of v.members.values()) visit(child);
    }
  };
  visit(settings.get("hooks"));
  return out;
}

/**
 * Why the agent will not run the hooks its settings hold, naming the setting and how to switch them
 * on; null when nothing there switches them off.
 */
export function hooksSwitchedOff(text: string | null, agent: AgentInfo): string | null {
  if (!agent.switches) return null;
  let settings: JsonObject;
  try {
    settings = parseSettings(text);
  } catch {
    return null;
  }
  const file = `~/${agent.folder}/${agent.file}`;
  const restart = `, then restart ${agent.label}`;
  for (const path of agent.switches.enabled) {
    const value = at(settings, path);
    if (value === undefined) continue;
    if (value !== false) break;
    const newest = agent.switches.enabled[0]!;
    const how = path === newest ? `set it to true` : `set ${newest} to true (current versions read that)`;
    return `${agent.label} will not run Ambly's hooks: ${path} is false in ${file}. To switch them on, ${how}${restart}.`;
  }
  const ours = ourHooks(settings);
  for (const path of agent.switches.disabled) {
    const list = at(settings, path);
    if (!Array.isArray(list)) continue;
    const skipped = list.filter((t): t is string => typeof t === "string" && ours.has(t));
    if (skipped.length === 0) continue;
    const names = skipped.map((t) => (t.length > 40 ? "Ambly's command" : t)).join(", ");
    return `${agent.label} skips Ambly's hooks: ${path} in ${file} lists ${names}. To switch them on, take them out of that list${restart}.`;
  }
  return null;
}

/** Why a settings file or a write failed, as the user is told it. */
function reason(problem: string | null, error: unknown): string {
  if (problem) return problem;
  if (error instanceof SettingsShapeError) return `its settings file is not shaped as hooks need: ${error.message}`;
  if (error instanceof Error) return error.message;
  return typeof error === "string" && error !== "" ? error : "unknown error";
}

/** "A", "A and B", "A, B and C". */
function listed(names: readonly string[]): string {
  return names.length < 2 ? names.join("") : `${names.slice(0, -1).join(", ")} and ${names[names.length - 1]}`;
}

/** The agent hook service the card's setup screen uses. */
export class AgentHooks {
  constructor(
    private readonly invoke: Invoke,
    private readonly token: string,
    private readonly hostOs: string,
    private readonly agents: readonly AgentInfo[] = agentTable,
  ) {}

  /**
   * One record per agent, in table order; fails as a whole if detection or a read fails. A file
   * that holds our hooks but cannot be read as settings is not connected: its row says so, with the
   * host's account of the file. When the agents cannot reach Ambly at all, every connected row says
   * that instead.
   */
  async status(): Promise<AgentStatus[]> {
    const found = await this.invoke<unknown>("detect_agents");
    const detected = Array.isArray(found) ? found : [];
    const texts = await Promise.all(this.agents.map((a) => readAgentFile(this.invoke, a.id)));
    let port: string | null = null;
    try {
      const said = await this.invoke<string | null>("hook_listener_problem");
      if (typeof said === "string") port = said;
    } catch {
      // An older host: nothing known against the listener.
    }
    const out: AgentStatus[] = [];
    for (const [i, a] of this.agents.entries()) {
      const record: AgentStatus = {
        id: a.id,
        label: a.label,
        detected: detected.includes(a.id),
        installed: hasHooks(texts[i]),
        afterEnable: a.afterEnable,
      };
      if ((record.detected || record.installed) && !readable(texts[i])) {
        const problem = await fileProblem(this.invoke, a.id);
        record.installed = false;
        record.error = UNREADABLE;
        record.detail = `${a.label}: ${problem ?? "its settings are not a JSON object"}`;
      } else if (record.installed && port) {
        record.error = UNREACHABLE;
        record.detail = port;
      } else if (record.installed) {
        const off = hooksSwitchedOff(texts[i] ?? null, a);
        if (off) {
          record.error = HOOKS_OFF;
          record.detail = off;
        }
      }
      out.push(record);
    }
    return out;
  }

  /** Installs the hooks of every detected agent that has none; a failure stays on its own row. */
  async enable(): Promise<AgentStatus[]> {
    const records = await this.status();
    const out: AgentStatus[] = [];
    for (const record of records) {
      const agent = this.agents.find((a) => a.id === record.id)!;
      if (!record.detected || record.installed || record.error) {
        out.push(record);
        continue;
      }
      try {
        const settings = parseSettings(await readAgentFile(this.invoke, agent.id));
        const text = formatSettings(addHookEntries(settings, agent, this.token, this.hostOs, await hookProgram(this.invoke)));
        await writeAgentFile(this.invoke, agent.id, text);
        out.push({ ...record, installed: true });
      } catch (e) {
        out.push({ ...record, error: ENABLE_ERROR, detail: `${agent.label}: ${reason(await fileProblem(this.invoke, agent.id), e)}` });
      }
    }
    return out;
  }
}

/**
 * Rewrites entries made with an older token so the hooks keep reaching the listener, and entries
 * made by an older version (curl's commands, which handed the agent's whole input to whoever held
 * the port; an event it lacked; a time-out the agent clamps) or for the hook program elsewhere.
 * Runs agent by agent; an agent whose file cannot be read, understood or written is left as it is.
 * Says which agents were rewritten and what the user must do about it.
 */
export async function refreshStaleHooks(
  invoke: Invoke,
  token: string,
  hostOs: string,
  agents: readonly AgentInfo[] = agentTable,
): Promise<RefreshOutcome> {
  const outcome: RefreshOutcome = { rewritten: [], notices: [] };
  const program = await hookProgram(invoke);
  for (const agent of agents) {
    try {
      const text = await readAgentFile(invoke, agent.id);
      if (!hasHooks(text)) continue;
      const settings = parseSettings(text);
      if (hooksUpToDate(settings, agent, token, hostOs, program)) continue;
      const updated = formatSettings(addHookEntries(settings, agent, token, hostOs, program));
      await writeAgentFile(invoke, agent.id, updated);
      outcome.rewritten.push(agent.id);
      if (agent.afterRewrite) outcome.notices.push(agent.afterRewrite);
    } catch {
      // Left untouched; the refresh goes on with the next agent.
    }
  }
  return outcome;
}

/**
 * Removes our groups from every agent's settings, in table order. Stops at the first agent that
 * cannot be read, understood or written, leaving the later ones as they are; `done` only when every
 * agent was dealt with. The text says which agents' files were changed, and why one could not be.
 */
export async function removeAllHooks(
  invoke: Invoke,
  agents: readonly AgentInfo[] = agentTable,
): Promise<RemovalOutcome> {
  const removed: string[] = [];
  const before = () => (removed.length ? `Removed Ambly's hooks from ${listed(removed)}. ` : "");
  for (const agent of agents) {
    try {
      const text = await readAgentFile(invoke, agent.id);
      if (!hasHooks(text)) continue;
      await writeAgentFile(invoke, agent.id, formatSettings(removeHookEntries(parseSettings(text), agent)));
      removed.push(agent.label);
    } catch (e) {
      const why = reason(await fileProblem(invoke, agent.id), e);
      return { done: false, text: `${before()}Couldn't remove Ambly's hooks from ${agent.label}: ${why}` };
    }
  }
  if (!removed.length) return { done: true, text: "No agent had Ambly's hooks: nothing was changed." };
  return { done: true, text: before().trim() };
}
