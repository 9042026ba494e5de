// The page's side of the host's LAN play: the host finds players and keeps one TCP connection per
// link; the page sees a roster and numbered connections that carry one JSON text per line.
import type { Host } from "../host.ts";
import { ListenerLink, type LinkMessage } from "./link.ts";
import { UNKNOWN_PLAYER, isObject, parsePeerEntry, type PeerEntry, type Transport } from "./transport.ts";

/** The host's LAN commands and events, with payloads checked at the door. */
export interface LanBridge {
  connect(conn: string, peerId: string): void;
  send(conn: string, line: string): void;
  close(conn: string): void;
  onPeers(cb: (list: PeerEntry[]) => void): void;
  onInbound(cb: (conn: string, peerId: string) => void): void;
  onLine(cb: (conn: string, line: string) => void): void;
  onClosed(cb: (conn: string) => void): void;
}

export function lanBridge(host: Host): LanBridge {
  // Fired and forgotten: the outcome of a connection shows up later as lines or "lan-closed".
  const fire = (command: string, args: Record<string, unknown>) => {
    try {
      host.invoke(command, args).catch(() => {});
    } catch {
      // A host without the command behaves like a connection that never comes up.
    }
  };
  const text = (v: unknown): v is string => typeof v === "string";
  return {
    connect: (conn, peerId) => fire("lan_connect", { conn, peerId }),
    send: (conn, line) => fire("lan_send", { conn, line }),
    close: (conn) => fire("lan_close", { conn }),
    onPeers: (cb) =>
      host.listen("lan-peers", (p) => {
        if (!Array.isArray(p)) return;
        cb(p.map(parsePeerEntry).filter((e): e is PeerEntry => e !== null));
      }),
    onInbound: (cb) =>
      host.listen("lan-inbound", (p) => {
        if (isObject(p) && text(p.conn) && text(p.peer)) cb(p.conn, p.peer);
      }),
    onLine: (cb) =>
      host.listen("lan-line", (p) => {
        if (isObject(p) && text(p.conn) && text(p.line)) cb(p.conn, p.line);
      }),
    onClosed: (cb) =>
      host.listen("lan-closed", (p) => {
        if (isObject(p) && text(p.conn)) cb(p.conn);
      }),
  };
}

export class LanLink extends ListenerLink {
  constructor(
    readonly conn: string,
    private readonly bridge: LanBridge,
    private readonly dispose: () => void,
  ) {
    super();
  }

  send(message: LinkMessage): void {
    if (this.closed) return;
    // JSON text never holds a raw line break, so one message is exactly one line.
    this.bridge.send(this.conn, JSON.stringify(message));
  }

  close(): void {
    if (this.closed) return;
    this.bridge.close(this.conn);
    this.closedByPeer();
  }

  /** A line from the host; one that is not a JSON object is dropped. */
  receiveLine(line: string): void {
    let message: unknown;
    try {
      message = JSON.parse(line);
    } catch {
      return;
    }
    if (isObject(message)) this.deliver(message);
  }

  closedByPeer(): void {
    this.finish(this.dispose);
  }
}

export class LanTransport implements Transport {
  readonly name = "lan";
  roster = new Map<string, PeerEntry>();
  links = new Map<string, LanLink>();
  /** Numbers the outbound connection ids ("j0", "j1", …); the host names inbound ones otherwise. */
  next = 0;
  private inboundCb: ((peer: PeerEntry, link: LanLink) => void) | null = null;
  private changedCbs: Array<() => void> = [];

  constructor(private readonly bridge: LanBridge) {
    bridge.onPeers((list) => {
      this.roster = new Map();
      // LAN players carry no tier: all of them are challenged at once.
      for (const { id, name } of list) this.roster.set(id, { id, name });
      for (const cb of [...this.changedCbs]) cb();
    });
    bridge.onInbound((conn, peerId) => {
      const link = this.makeLink(conn);
      this.inboundCb?.(this.roster.get(peerId) ?? { id: peerId, name: UNKNOWN_PLAYER }, link);
    });
    bridge.onLine((conn, line) => this.links.get(conn)?.receiveLine(line));
    bridge.onClosed((conn) => this.links.get(conn)?.closedByPeer());
  }

  peers(): PeerEntry[] {
    return [...this.roster.values()];
  }

  onInbound(cb: (peer: PeerEntry, link: LanLink) => void): void {
    this.inboundCb = cb;
  }

  onPeersChanged(cb: () => void): void {
    this.changedCbs.push(cb);
  }

  connect(peerId: string): LanLink {
    const conn = `j${this.next++}`;
    const link = this.makeLink(conn);
    this.bridge.connect(conn, peerId);
    return link;
  }

  close(): void {
    for (const link of [...this.links.values()]) link.close();
  }

  private makeLink(conn: string): LanLink {
    // An inbound id the host reuses replaces the old link, which can no longer hear anything.
    this.links.get(conn)?.closedByPeer();
    const link: LanLink = new LanLink(conn, this.bridge, () => {
      if (this.links.get(conn) === link) this.links.delete(conn);
    });
    this.links.set(conn, link);
    return link;
  }
}
