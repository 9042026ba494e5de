// The relay client: a WebSocket to the relay service, which lists the players of the same office
// (and nearby ones) and forwards messages between them. Each conversation with another player is a
// `RelayLink`, named by that player's id and a link id chosen by whoever opened it.
import { ListenerLink, type LinkMessage } from "./link.ts";
import type { Timers, TimerHandle } from "./timers.ts";
import { UNKNOWN_PLAYER, type PeerEntry, type Transport } from "./transport.ts";
import { LINK_CLOSE, parseRelayFrame, type RelayFrame } from "./wire/relay-frames.ts";

/** The part of the browser's WebSocket that the client uses. */
export interface SocketLike {
  readonly readyState: number;
  send(text: string): void;
  close(): void;
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
}
export type SocketFactory = new (url: string) => SocketLike;

const OPEN = 1;
const FIRST_BACKOFF_MS = 1000;
const MAX_BACKOFF_MS = 30000;

export interface RelayMe {
  id: string;
  name: string;
  office: string;
  nearby: boolean;
  /**
   * This install's secret: sent with every "hello", it makes the relay keep the id for this
   * install while it is connected and for a while after, so no one it is listed to can take it.
   */
  secret?: string;
}

/** Whether the card is on screen, and word of it coming back. */
export interface Visibility {
  hidden(): boolean;
  /** Calls `cb` each time the card becomes visible; returns the listener's removal. */
  onVisible(cb: () => void): () => void;
}

export interface RelayOptions {
  url: string;
  me: RelayMe;
  /** The WebSocket constructor; null (no WebSocket at all) leaves the client offline for good. */
  WebSocket: SocketFactory | null;
  timers: Timers;
  /**
   * The card's visibility. While the card is hidden it declines every challenge, so a relay that
   * cannot be reached is not tried again until the card shows (then at once): a hidden, idle page
   * wakes for nothing. Without it, retries go on whatever the card does.
   */
  visibility?: Visibility;
  /** Link ids; random UUIDs unless a test fixes them. */
  newId?: () => string;
}

export class RelayLink extends ListenerLink {
  constructor(
    readonly peerId: string,
    readonly cid: string,
    private readonly sendRaw: (message: unknown) => void,
    private readonly onDispose: (link: RelayLink) => void,
  ) {
    super();
  }

  send(message: LinkMessage): void {
    if (this.closed) return;
    this.sendRaw({ t: "fwd", to: this.peerId, cid: this.cid, data: message });
  }

  close(): void {
    if (this.closed) return;
    this.sendRaw({ t: "fwd", to: this.peerId, cid: this.cid, data: { t: LINK_CLOSE } });
    this.closedByPeer();
  }

  /** Ends the link without telling the other side (it left, or the socket went). */
  closedByPeer(): void {
    this.finish(() => this.onDispose(this));
  }
}

export class RelayClient implements Transport {
  readonly name = "relay";
  readonly url: string;
  readonly me: RelayMe;
  ws: SocketLike | null = null;
  roster = new Map<string, PeerEntry>();
  /** The area the relay last said nearby matching uses, or null. */
  where: string | null = null;
  links = new Map<string, RelayLink>();
  queue: string[] = [];
  stopped = false;
  backoff = FIRST_BACKOFF_MS;
  private retry: TimerHandle | null = null;
  /** A reconnection waiting for the card to show. */
  private parked = false;
  private readonly visibility: Visibility | undefined;
  private readonly stopWatching: () => void;
  private inboundCb: ((peer: PeerEntry, link: RelayLink) => void) | null = null;
  private changedCbs: Array<() => void> = [];
  private readonly Socket: SocketFactory | null;
  private readonly timers: Timers;
  private readonly newId: () => string;

  constructor(opts: RelayOptions) {
    this.url = opts.url;
    this.me = { ...opts.me };
    this.Socket = opts.WebSocket;
    this.timers = opts.timers;
    this.newId = opts.newId ?? (() => crypto.randomUUID());
    this.visibility = opts.visibility;
    this.stopWatching =
      this.visibility?.onVisible(() => {
        if (!this.parked || this.stopped) return;
        this.parked = false;
        this.open();
      }) ?? (() => {});
    this.open();
  }

  peers(): PeerEntry[] {
    return [...this.roster.values()];
  }

  onInbound(cb: (peer: PeerEntry, link: RelayLink) => void): void {
    this.inboundCb = cb;
  }

  onPeersChanged(cb: () => void): void {
    this.changedCbs.push(cb);
  }

  connect(peerId: string): RelayLink {
    return this.makeLink(peerId, this.newId());
  }

  setOffice(code: string): void {
    this.me.office = code;
    this.sendRaw(this.hello());
  }

  setNearby(on: boolean): void {
    this.me.nearby = on;
    this.sendRaw(this.hello());
  }

  close(): void {
    this.stopped = true;
    this.parked = false;
    this.stopWatching();
    if (this.retry !== null) this.timers.clearTimeout(this.retry);
    this.retry = null;
    try {
      this.ws?.close();
    } catch {
      // Closing a socket that never opened may throw in some engines; it is gone either way.
    }
  }

  /** Sends a relay message now, or keeps it for the next open socket. */
  sendRaw(message: unknown): void {
    const text = JSON.stringify(message);
    const ws = this.ws;
    if (ws && ws.readyState === OPEN) ws.send(text);
    else this.queue.push(text);
  }

  private hello(): unknown {
    const { id, name, office, nearby, secret } = this.me;
    const hello: Record<string, unknown> = { t: "hello", id, name, office, nearby: nearby === true };
    if (secret) hello.secret = secret;
    return hello;
  }

  private open(): void {
    if (this.stopped || !this.Socket) return;
    let ws: SocketLike;
    try {
      ws = new this.Socket(this.url);
    } catch {
      this.scheduleRetry();
      return;
    }
    this.ws = ws;
    ws.onopen = () => {
      if (ws !== this.ws) return;
      this.backoff = FIRST_BACKOFF_MS;
      ws.send(JSON.stringify(this.hello()));
      const queued = this.queue;
      this.queue = [];
      for (const text of queued) ws.send(text);
    };
    ws.onmessage = (ev) => {
      if (ws !== this.ws) return;
      // Read once, here: a frame that does not parse is dropped.
      const frame = parseRelayFrame(ev.data);
      if (!frame) return;
      try {
        this.handle(frame);
      } catch {
        // A listener that chokes on a frame must not stop the next one.
      }
    };
    ws.onclose = () => {
      if (ws !== this.ws) return;
      this.ws = null;
      this.roster.clear();
      for (const link of [...this.links.values()]) link.closedByPeer();
      this.changed();
      this.scheduleRetry();
    };
    ws.onerror = () => {};
  }

  private scheduleRetry(): void {
    if (this.stopped || this.retry !== null || this.parked) return;
    if (this.visibility?.hidden()) {
      this.parked = true;
      return;
    }
    this.retry = this.timers.setTimeout(() => {
      this.retry = null;
      // The card hid while this retry waited: it waits for the card to show instead.
      if (this.visibility?.hidden()) this.parked = true;
      else this.open();
    }, this.backoff);
    this.backoff = Math.min(this.backoff * 2, MAX_BACKOFF_MS);
  }

  private handle(frame: RelayFrame): void {
    if (frame.t === "peers") this.onPeers(frame);
    else this.onFwd(frame);
  }

  private onPeers(frame: Extract<RelayFrame, { t: "peers" }>): void {
    // The frame replaces the roster whole: one whose list is missing or malformed lists nobody.
    this.roster = new Map();
    for (const entry of frame.peers) this.roster.set(entry.id, entry);
    this.where = frame.where;
    for (const link of [...this.links.values()]) {
      if (!this.roster.has(link.peerId)) link.closedByPeer();
    }
    this.changed();
  }

  private onFwd({ from, cid, data }: Extract<RelayFrame, { t: "fwd" }>): void {
    const key = `${from}|${cid}`;
    if (data.t === LINK_CLOSE) {
      this.links.get(key)?.closedByPeer();
      return;
    }
    let link = this.links.get(key);
    if (!link) {
      link = this.makeLink(from, cid);
      this.inboundCb?.(this.roster.get(from) ?? { id: from, name: UNKNOWN_PLAYER }, link);
    }
    link.deliver(data);
  }

  private makeLink(peerId: string, cid: string): RelayLink {
    const key = `${peerId}|${cid}`;
    const link = new RelayLink(
      peerId,
      cid,
      (m) => this.sendRaw(m),
      (l) => {
        if (this.links.get(key) === l) this.links.delete(key);
      },
    );
    this.links.set(key, link);
    return link;
  }

  private changed(): void {
    for (const cb of [...this.changedCbs]) cb();
  }
}
