// Merges the reports of several agents, and of several sessions of each, into one busy/idle signal
// for the card. The card comes up only after a session has been busy for a while, so a prompt that
// finishes quickly never shows it, and it stays while any session of any agent is still busy.
// A third report, "attention", says a session waits for the user (a permission, an answer): the
// card is told at once, and the session stays waiting until it reports busy or idle again (a tool
// event after an answered permission reports busy) or the user dismisses the banner. A fourth,
// "waiting", says a session's turn is over and it waits for the next prompt (Claude Code's
// idle_prompt, which also comes after an Esc or an error that ended the turn without Stop): idle
// and waiting at once.
// An agent whose cancel reports nothing (the table's `heartbeat`, Gemini CLI) reports busy on the
// events it sends while it works; a busy session of it silent for HEARTBEAT_SILENCE_MS is idle.
import type { TimerHandle, Timers } from "../core/timers.ts";
import { parseHostEventPayload, type AgentReport } from "../core/wire/host-events.ts";
import type { LogEvent } from "../service/usage.ts";
import { agentTable } from "./hook-entries.ts";

export type { AgentReport };

export const BUSY_DELAY_MS = 3000;
/** A session that reported busy and never idle is forgotten after this long. */
export const BUSY_EXPIRY_MS = 45 * 60 * 1000;
/**
 * A busy session of an agent with a heartbeat that sent nothing for this long has been cancelled.
 * Gemini CLI reports BeforeModel at each model request and AfterTool after each tool, so a live
 * turn is silent only while one model request streams or one tool runs (shell commands included).
 * Gemini's own request retries and a long build or test run take minutes; five covers them, and a
 * cancelled turn still leaves the card within five minutes instead of forty-five.
 */
export const HEARTBEAT_SILENCE_MS = 5 * 60 * 1000;

/** The agents whose busy sessions end by silence. */
const HEARTBEAT_AGENTS: ReadonlySet<string> = new Set(agentTable.filter((a) => a.heartbeat).map((a) => a.id));

/** A session waiting for the user. */
export interface WaitingSession {
  /** The agent's id ("claude", …; "agent" or "" from a hook that did not say). */
  agent: string;
  /** The project's folder name, or "" when the hook did not say. */
  project: string;
  /** The agent's process id from the session's latest report that carried one ("Show" finds its window). */
  pid?: number;
}

export interface BusyTarget {
  agentBusy(): void;
  agentIdle(): void;
  /**
   * The sessions now waiting for the user, newest first (empty: none any more), and how the user's
   * dismissal clears them.
   */
  agentAttention?(waiting: readonly WaitingSession[], dismiss: () => void): void;
  /** The session that reported busy last, while any is busy (null once none is), for the pill's "Show". */
  agentNewestBusy?(session: WaitingSession | null): void;
}

// A session's key: the agent alone for a hook that named no session, so such hooks behave as one
// session per agent, as they always did.
const keyOf = (r: AgentReport) => (r.session === "" ? r.source : `${r.source}|${r.session}`);

export class BusyMerge {
  /** Session key → time of its last "busy" report. */
  readonly busyAgents = new Map<string, number>();
  /** Sessions waiting for the user, newest first. */
  readonly attention: Array<WaitingSession & { key: string }> = [];
  private busyTimer: TimerHandle | null = null;
  /** Session key → the timer that ends it by silence (heartbeat agents only). */
  private readonly silence = new Map<string, TimerHandle>();
  /** Session key → the agent's process id from the session's latest report that carried one. */
  private readonly pids = new Map<string, number>();
  /** Session key → its agent and project, while it is busy. */
  private readonly projects = new Map<string, WaitingSession>();
  /** The session the card was last told is the newest busy one. */
  private newestTold: string | null = null;

  constructor(
    private readonly card: BusyTarget,
    private readonly timers: Timers,
    private readonly logEvent: LogEvent = () => {},
    private readonly heartbeatAgents: ReadonlySet<string> = HEARTBEAT_AGENTS,
  ) {}

  /** Handles one "agent" event's payload, read by its parser; one that does not parse is dropped. */
  handle(payload: unknown): void {
    const report = parseHostEventPayload("agent", payload);
    if (report) this.report(report);
  }

  /** Handles one agent report. */
  report(report: AgentReport): void {
    const key = keyOf(report);
    if (report.pid !== undefined) this.pids.set(key, report.pid);

    if (report.state === "waiting") {
      // The turn is over: idle first, then waiting for the user (with the process id the session
      // had, which idle alone would forget).
      const pid = report.pid ?? this.pids.get(key);
      const carried = pid !== undefined ? { ...report, pid } : report;
      this.report({ ...carried, state: "idle" });
      this.report({ ...carried, state: "attention" });
      return;
    }

    if (report.state === "attention") {
      // Leaves the busy tracking alone: the session is still inside its prompt, or already done.
      // A session already waiting is not counted again (one permission dialog may be reported by
      // two hooks).
      const pid = this.pids.get(key);
      if (!this.attention.some((w) => w.key === key)) {
        this.attention.unshift({ key, agent: report.source, project: report.project, ...(pid !== undefined ? { pid } : {}) });
        this.logEvent("agent_attention", { agent: report.source });
        this.tellAttention();
      }
      return;
    }
    // Busy again (the user answered) or idle: that session no longer waits.
    const waited = this.attention.findIndex((w) => w.key === key);
    if (waited >= 0) {
      this.attention.splice(waited, 1);
      this.tellAttention();
    }

    const before = this.anyBusy();
    if (report.state === "busy") {
      // Kept in report order: the last entry is the newest busy session.
      this.busyAgents.delete(key);
      this.busyAgents.set(key, this.timers.now());
      this.projects.set(key, { agent: report.source, project: report.project });
    } else {
      this.busyAgents.delete(key);
      this.projects.delete(key);
      if (report.state === "idle" && !this.attention.some((w) => w.key === key)) this.pids.delete(key);
    }
    this.watchSilence(key, report.state === "busy" && this.heartbeatAgents.has(report.source));
    const after = this.anyBusy();
    this.tellNewestBusy();

    if (!before && after) {
      this.busyTimer = this.timers.setTimeout(() => {
        this.busyTimer = null;
        this.card.agentBusy();
      }, BUSY_DELAY_MS);
    } else if (before && !after) {
      if (this.busyTimer !== null) {
        this.timers.clearTimeout(this.busyTimer);
        this.busyTimer = null;
      }
      this.card.agentIdle();
    }
  }

  /** (Re)starts the silence timer of a heartbeat session that reported busy; stops it otherwise. */
  private watchSilence(key: string, busy: boolean): void {
    const running = this.silence.get(key);
    if (running !== undefined) this.timers.clearTimeout(running);
    this.silence.delete(key);
    if (!busy) return;
    const [source, ...rest] = key.split("|");
    this.silence.set(
      key,
      this.timers.setTimeout(() => {
        this.silence.delete(key);
        if (this.busyAgents.has(key)) this.report({ state: "idle", source: source!, session: rest.join("|"), project: "" });
      }, HEARTBEAT_SILENCE_MS),
    );
  }

  /** The user dismissed the banner: no session is shown as waiting until one asks again. */
  dismissAttention(): void {
    if (this.attention.length === 0) return;
    for (const { key } of this.attention) if (!this.busyAgents.has(key)) this.pids.delete(key);
    this.attention.length = 0;
    this.tellAttention();
  }

  /** Tells the card which busy session is the newest, when that changed. */
  private tellNewestBusy(): void {
    const keys = [...this.busyAgents.keys()];
    const key = keys.length ? keys[keys.length - 1]! : null;
    const told = key === null ? null : `${key}#${this.pids.get(key) ?? ""}`;
    if (told === this.newestTold) return;
    this.newestTold = told;
    if (!this.card.agentNewestBusy) return;
    if (key === null) {
      this.card.agentNewestBusy(null);
      return;
    }
    const pid = this.pids.get(key);
    const { agent, project } = this.projects.get(key) ?? { agent: "", project: "" };
    this.card.agentNewestBusy({ agent, project, ...(pid !== undefined ? { pid } : {}) });
  }

  private tellAttention(): void {
    const waiting = this.attention.map(({ agent, project, pid }) => ({ agent, project, ...(pid !== undefined ? { pid } : {}) }));
    this.card.agentAttention?.(waiting, () => this.dismissAttention());
  }

  private anyBusy(): boolean {
    const now = this.timers.now();
    for (const [key, at] of this.busyAgents) {
      if (now - at > BUSY_EXPIRY_MS) {
        this.busyAgents.delete(key);
        this.projects.delete(key);
      }
    }
    return this.busyAgents.size > 0;
  }
}
