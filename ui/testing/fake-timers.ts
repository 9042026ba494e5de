// Hand-driven time for tests: timers fire only inside advance(), in due-time order (ties in the
// order they were set), and microtasks queued by a callback settle before the next timer fires.
import type { TimerHandle, Timers } from "../core/timers.ts";

interface Pending {
  id: number;
  due: number;
  fn: () => void;
  every: number | null;
}

export class FakeTimers implements Timers {
  private t = 0;
  private nextId = 1;
  private pending = new Map<number, Pending>();

  now(): number {
    return this.t;
  }

  setTimeout(fn: () => void, ms: number): TimerHandle {
    return this.add(fn, ms, null);
  }

  setInterval(fn: () => void, ms: number): TimerHandle {
    return this.add(fn, ms, Math.max(1, ms));
  }

  clearTimeout(handle: TimerHandle): void {
    this.pending.delete(handle as number);
  }

  clearInterval(handle: TimerHandle): void {
    this.pending.delete(handle as number);
  }

  /** Number of timers still waiting. */
  get size(): number {
    return this.pending.size;
  }

  /** Moves time forward by `ms`, firing every timer that falls due on the way. */
  async advance(ms: number): Promise<void> {
    const end = this.t + ms;
    for (;;) {
      await settle();
      const next = this.earliest();
      if (!next || next.due > end) break;
      this.t = Math.max(this.t, next.due);
      if (next.every !== null) next.due += next.every;
      else this.pending.delete(next.id);
      next.fn();
    }
    this.t = end;
    await settle();
  }

  private add(fn: () => void, ms: number, every: number | null): number {
    const id = this.nextId++;
    const delay = Number.isFinite(ms) && ms > 0 ? ms : 0;
    this.pending.set(id, { id, due: this.t + delay, fn, every });
    return id;
  }

  private earliest(): Pending | undefined {
    let best: Pending | undefined;
    for (const p of this.pending.values()) {
      if (!best || p.due < best.due || (p.due === best.due && p.id < best.id)) best = p;
    }
    return best;
  }
}

/** Lets queued promise callbacks run (several rounds, for chains of awaits). */
export async function settle(rounds = 20): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}
