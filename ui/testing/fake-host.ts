// A scriptable host for page tests: commands answer from a table, events are raised by hand, and
// every command is recorded in order.
import type { Host, Unlisten } from "../host.ts";

export type Handler = (args: Record<string, unknown>) => unknown;

export class FakeHost implements Host {
  readonly calls: string[] = [];
  readonly handlers = new Map<string, Handler>();
  readonly listeners = new Map<string, Array<(payload: unknown) => void>>();
  readonly linkListeners: Array<(urls: string[]) => void> = [];
  startLinks: string[] | null = null;

  async invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    this.calls.push(command);
    const handler = this.handlers.get(command);
    if (!handler) throw `unknown command ${command}`;
    return (await handler(args)) as T;
  }

  listen(event: string, callback: (payload: unknown) => void): Unlisten {
    this.calls.push(`listen ${event}`);
    const list = this.listeners.get(event) ?? [];
    list.push(callback);
    this.listeners.set(event, list);
    return () => list.splice(list.indexOf(callback), 1);
  }

  async currentLinks(): Promise<string[] | null> {
    this.calls.push("currentLinks");
    return this.startLinks;
  }

  onLinks(callback: (urls: string[]) => void): Unlisten {
    this.calls.push("onLinks");
    this.linkListeners.push(callback);
    return () => {};
  }

  startDrag(): void {}

  emit(event: string, payload: unknown): void {
    for (const cb of this.listeners.get(event) ?? []) cb(payload);
  }
}
