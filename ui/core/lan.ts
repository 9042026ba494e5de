// The page's side of the host's LAN play: the host finds players and keeps one TCP connection per
// link; the page sees a roster and numbered connections that carry one JSON text per line.
import { ListenerLink, type LinkMessage } from "./link.ts";
import { UNKNOWN_PLAYER, type PeerEntry, type Transport } from "./transport.ts";
import { parseJsonText } from "./wire/json.ts";
import { parsePeerMessage } from "./wire/peer-messages.ts";

/**
 * The host's LAN commands and events, as the LAN transport needs them; the payloads arrive read
 * (ui/core/wire/host-events.ts). Made over the host in ui/app (`hostLan`); a fake in tests.
 */
export interface LanBridge {
  connect(conn: string, peerId: string): void;
  send(conn: string, line: string): void;
  close(conn: string): void;
  onPeers(cb: (list: PeerEntry[]) => void): void;
  onInbound(cb: (conn: string, peerId: string) => void): void;
  onLine(cb: (conn: string, line: string) => void): void;
  onClosed(cb: (conn: string) => void): void;
}

/** Starting play between people: the LAN bridge, plus the commands that give the player's identity. */
export interface LanHost extends LanBridge {
  /** Starts the LAN; answers the player's [id, name] (rejects without a LAN on this run). */
  start(): Promise<unknown>;
  /** The player's [id, name] apart from the LAN. */
  playerIdentity(): Promise<unknown>;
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

  /** A line from the host, read once here; one that is not a peer message is dropped. */
  receiveLine(line: string): void {
    const message = parsePeerMessage(parseJsonText(line));
    if (message) this.deliver(message);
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
