// An ordered two-party channel of JSON objects, carried by LAN lines or relay frames. Several
// parties listen on one link at once (matchmaker, peer remote, rematch channel); each ignores the
// message types that are not its own. What arrives is read once, where it arrives (the LAN line,
// the relay frame, the in-memory copy), by `parsePeerMessage`; listeners get typed messages only.
import type { Timers } from "./timers.ts";
import { isJsonObject, text } from "./wire/json.ts";
import { parsePeerMessage, type LinkMessage, type PeerMessage } from "./wire/peer-messages.ts";

export type { LinkMessage, PeerMessage };

export interface MessageLink {
  /** Sends one message; nothing is acknowledged. Does nothing once the link is closed. */
  send(message: LinkMessage): void;
  /**
   * Every listener receives every incoming message in arrival order, read by `parsePeerMessage`;
   * what did not parse was dropped on arrival. Returns the listener's removal.
   */
  onMessage(cb: (message: PeerMessage) => void): () => void;
  /** Called once when the link closes, by either side or by the network. Returns its removal. */
  onClose(cb: () => void): () => void;
  /** Closes the link (local `onClose` listeners are called too); later calls do nothing. */
  close(): void;
  /** The link has closed: nothing more arrives and `onClose` listeners added now are never called. */
  readonly closed: boolean;
}

/** A message's type, or `undefined` when it is not an object with a text `t`. */
export function messageType(message: unknown): string | undefined {
  return isJsonObject(message) ? text(message, "t") : undefined;
}

/**
 * The listener lists behind a link's `onMessage` and `onClose`, and its once-only closing: the one
 * bookkeeping that every link (LAN, relay, in-memory) shares.
 */
export abstract class ListenerLink implements MessageLink {
  private msgCbs: Array<(message: PeerMessage) => void> = [];
  private closeCbs: Array<() => void> = [];
  closed = false;

  abstract send(message: LinkMessage): void;
  abstract close(): void;

  onMessage(cb: (message: PeerMessage) => void): () => void {
    this.msgCbs.push(cb);
    return () => {
      this.msgCbs = this.msgCbs.filter((c) => c !== cb);
    };
  }

  onClose(cb: () => void): () => void {
    this.closeCbs.push(cb);
    return () => {
      this.closeCbs = this.closeCbs.filter((c) => c !== cb);
    };
  }

  /** Hands an incoming message to every listener, in registration order. */
  deliver(message: PeerMessage): void {
    if (this.closed) return;
    // Every listener registered now hears the message, even if an earlier one closes the link.
    for (const cb of [...this.msgCbs]) cb(message);
  }

  /** Marks the link closed and tells its listeners, once; `forget` drops it from its transport. */
  protected finish(forget: () => void = () => {}): void {
    if (this.closed) return;
    this.closed = true;
    forget();
    const cbs = this.closeCbs;
    this.closeCbs = [];
    this.msgCbs = [];
    for (const cb of cbs) cb();
  }
}

export interface MemoryLinkOptions {
  /** With both set, every message and the close take `delayMs` of these timers to arrive. */
  timers?: Timers;
  delayMs?: number;
}

/**
 * One end of an in-memory link. Delivery is asynchronous (a microtask per message, or a fixed
 * delay on given timers; in order either way) and goes through JSON text, as over a real wire, so
 * a sender can never share an object with the receiver or get an answer back before `send` returns.
 */
export class MemoryLink extends ListenerLink {
  private peer: MemoryLink | null = null;
  /** Messages this end has received, for tests that watch the wire. */
  readonly received: unknown[] = [];
  /** Messages this end has sent while open. */
  readonly sent: unknown[] = [];

  private constructor(private readonly opts: MemoryLinkOptions) {
    super();
  }

  static pair(opts: MemoryLinkOptions = {}): [MemoryLink, MemoryLink] {
    const a = new MemoryLink(opts);
    const b = new MemoryLink(opts);
    a.peer = b;
    b.peer = a;
    return [a, b];
  }

  get isClosed(): boolean {
    return this.closed;
  }

  send(message: LinkMessage): void {
    this.sendRaw(message);
  }

  /** Sends any JSON value, objects or not: what a faulty or hostile program might put on the wire. */
  sendRaw(value: unknown): void {
    if (this.closed) return;
    this.sent.push(value);
    const json = JSON.stringify(value);
    const peer = this.peer;
    this.later(() => peer?.receive(json === undefined ? undefined : JSON.parse(json)));
  }

  close(): void {
    if (this.closed) return;
    this.finish();
    // The other end learns of the close after every message sent before it.
    const peer = this.peer;
    this.later(() => peer?.finish());
  }

  /** What arrived, as the other end's JSON: recorded, then read; what does not parse is dropped. */
  private receive(value: unknown): void {
    if (this.closed) return;
    this.received.push(value);
    const message = parsePeerMessage(value);
    if (message) this.deliver(message);
  }

  private later(fn: () => void): void {
    const { timers, delayMs } = this.opts;
    if (timers && delayMs !== undefined) timers.setTimeout(fn, delayMs);
    else queueMicrotask(fn);
  }
}

/** Two connected in-memory link ends. */
export function memoryLinkPair(opts: MemoryLinkOptions = {}): [MemoryLink, MemoryLink] {
  return MemoryLink.pair(opts);
}
