// The page's only door to the native host. Everything else in the page receives a `Host` and never
// touches a toolkit object, so the whole page runs in plain Chromium with a fake host in tests.
import { parseHostEventPayload, type HostEventName, type HostEventPayloads } from "./core/wire/host-events.ts";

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

// The web channel's client (Qt's qwebchannel.js, served by the host from the page's own origin).
interface QtChannelObject {
  invoke(command: string, argsJson: string, done: (replyJson: string) => void): void;
  currentLinks(done: (linksJson: string) => void): void;
  startDrag(): void;
  event: { connect(callback: (name: string, payloadJson: string) => void): void };
}
interface QtChannel {
  objects: { ambly: QtChannelObject; amblyTest?: unknown };
}
type QWebChannelCtor = new (transport: unknown, ready: (channel: QtChannel) => void) => unknown;

declare global {
  interface Window {
    /** The connected host, for the real-application tests (they drive the page over DevTools). */
    amblyHost?: Host;
    /** `Date.now()` when the host first answered: the page's load has reached the host. */
    amblyHostReadyAt?: number;
    /** Test-only host object (the host offers it when started with AMBLY_TEST_HOOKS). */
    amblyTestHooks?: unknown;
    qt?: { webChannelTransport: unknown };
    QWebChannel?: QWebChannelCtor;
  }
}

/** Host event that carries a new deep link (a one-element list of URL texts). */
export const DEEP_LINK_EVENT = "deep-link" satisfies HostEventName;

type Reply = { ok: true; value: unknown } | { ok: false; error: string };

/** Wraps the host's channel object as a `Host`. Exported for tests with a fake channel object. */
export function hostOverChannel(bridge: QtChannelObject): Host {
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  bridge.event.connect((name, payloadJson) => {
    const set = listeners.get(name);
    if (!set || set.size === 0) return;
    let payload: unknown;
    try {
      payload = JSON.parse(payloadJson);
    } catch {
      return; // not JSON: dropped here, like any payload its event does not carry
    }
    for (const callback of [...set]) callback(payload);
  });
  const listen = (event: string, callback: (payload: unknown) => void): Unlisten => {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    const entry = (payload: unknown) => callback(payload);
    set.add(entry);
    return () => {
      set!.delete(entry);
    };
  };
  return {
    invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
      return new Promise<T>((resolve, reject) => {
        bridge.invoke(command, JSON.stringify(args), (replyJson) => {
          const reply = JSON.parse(replyJson) as Reply;
          if (reply.ok) resolve(reply.value as T);
          else reject(reply.error);
        });
      });
    },
    listen,
    currentLinks(): Promise<string[] | null> {
      return new Promise((resolve) => bridge.currentLinks((json) => resolve(JSON.parse(json) as string[] | null)));
    },
    onLinks(callback: (urls: string[]) => void): Unlisten {
      return listenEvent({ listen }, DEEP_LINK_EVENT, callback);
    },
    startDrag(): void {
      bridge.startDrag();
    },
  };
}

/**
 * Subscribes to a host event through its parser (ui/core/wire/host-events.ts): the callback gets
 * the typed payload; a payload the event does not carry is dropped here and never reaches it.
 */
export function listenEvent<N extends HostEventName>(
  host: Pick<Host, "listen">,
  event: N,
  callback: (payload: HostEventPayloads[N]) => void,
): Unlisten {
  return host.listen(event, (raw) => {
    const payload = parseHostEventPayload(event, raw);
    if (payload !== null) callback(payload);
  });
}

function loadScript(src: string): Promise<void> {
  return new Promise((resolve, reject) => {
    const script = document.createElement("script");
    script.src = src;
    script.onload = () => resolve();
    script.onerror = () => reject(new Error(`cannot load ${src}`));
    document.head.appendChild(script);
  });
}

let connecting: Promise<Host> | undefined;

/**
 * The host: `window.amblyTestHost` when a test set one, otherwise the native host over Qt's web
 * channel. Connects once; later calls get the same host. Sets `window.amblyHost` and
 * `window.amblyHostReadyAt` once connected (the real-application tests wait for them).
 */
export function connectHost(): Promise<Host> {
  if (window.amblyTestHost) return Promise.resolve(window.amblyTestHost);
  connecting ??= (async () => {
    const transport = window.qt?.webChannelTransport;
    if (!transport) throw new Error("no native host: not running inside Ambly");
    if (!window.QWebChannel) await loadScript("qwebchannel.js");
    const Channel = window.QWebChannel!;
    const host = await new Promise<Host>((resolve) => {
      new Channel(transport, (channel) => {
        if (channel.objects.amblyTest) window.amblyTestHooks = channel.objects.amblyTest;
        resolve(hostOverChannel(channel.objects.ambly));
      });
    });
    window.amblyHost = host;
    window.amblyHostReadyAt = Date.now();
    return host;
  })();
  return connecting;
}
