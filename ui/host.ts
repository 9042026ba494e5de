// The page's only door to the native host. Everything else in the page receives a `Host` and never
// touches a toolkit object, so the whole page runs in plain Chromium with a fake host in tests.

/** Removes a listener that was added. */
export type Unlisten = () => void;

export interface Host {
  /** Runs a host command with named arguments; rejects with the host's error text. */
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  /** Subscribes to a host event; every listener receives every event, in order. */
  listen(event: string, callback: (payload: unknown) => void): Unlisten;
  /** The current deep links: the start-up link, later the last one handed over, or null. */
  currentLinks(): Promise<string[] | null>;
  /** Called with a one-element list each time a later launch hands over a link. */
  onLinks(callback: (urls: string[]) => void): Unlisten;
  /** Starts a native drag of the popup window (after `begin_drag`). */
  startDrag(): void;
}

declare global {
  interface Window {
    /** Set by tests before the page's script runs, to stand in for the native host. */
    amblyTestHost?: Host;
  }
}
