// Merges the reports of several agents into one busy/idle signal for the card. The card comes up
// only after an agent has been busy for a while, so a prompt that finishes quickly never shows it.
import type { TimerHandle, Timers } from "../core/timers.ts";

export const BUSY_DELAY_MS = 3000;
/** An agent that reported busy and never idle is forgotten after this long. */
export const BUSY_EXPIRY_MS = 45 * 60 * 1000;

export interface BusyTarget {
  agentBusy(): void;
  agentIdle(): void;
}

export class BusyMerge {
  /** Source → time of its last "busy" report. */
  readonly busyAgents = new Map<string, number>();
  private busyTimer: TimerHandle | null = null;

  constructor(
    private readonly card: BusyTarget,
    private readonly timers: Timers,
  ) {}

  /** Handles one "agent" event payload, "{state}|{source}". */
  handle(payload: unknown): void {
    const text = String(payload);
    const bar = text.indexOf("|");
    const state = bar < 0 ? text : text.slice(0, bar);
    const source = bar < 0 ? "agent" : text.slice(bar + 1);

    const before = this.anyBusy();
    if (state === "busy") this.busyAgents.set(source, this.timers.now());
    else this.busyAgents.delete(source);
    const after = this.anyBusy();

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

  private anyBusy(): boolean {
    const now = this.timers.now();
    for (const [source, at] of this.busyAgents) {
      if (now - at > BUSY_EXPIRY_MS) this.busyAgents.delete(source);
    }
    return this.busyAgents.size > 0;
  }
}
