// In-memory transports for matchmaking tests: a `MemoryNetwork` stands for one LAN or one relay
// office; every member's transport lists the other members and opens in-memory links to them.
// With a latency, each message and close takes that long to arrive (in order), through `Timers`.
import { ListenerLink, MemoryLink, type LinkMessage, type MessageLink } from "../core/link.ts";
import type { Timers } from "../core/timers.ts";
import type { PeerEntry, Transport } from "../core/transport.ts";

/** A link end whose messages and close reach the other end `delayMs` later, in order. */
class DelayedLink extends ListenerLink {
  constructor(
    private readonly inner: MemoryLink,
    private readonly timers: Timers,
    private readonly delayMs: number,
  ) {
    super();
    inner.onMessage((m) => this.deliver(m));
    inner.onClose(() => this.finish());
  }

  send(message: LinkMessage): void {
    if (this.closed) return;
    this.timers.setTimeout(() => this.inner.send(message), this.delayMs);
  }

  close(): void {
    if (this.closed) return;
    this.finish();
    this.timers.setTimeout(() => this.inner.close(), this.delayMs);
  }
}

export class MemoryTransport implements Transport {
  inboundCb: ((peer: PeerEntry, link: MessageLink) => void) | null = null;
  changedCbs: Array<() => void> = [];
  /** Every link this member opened, in order. */
  opened: { peerId: string; link: MessageLink }[] = [];

  constructor(
    readonly name: string,
    readonly entry: PeerEntry,
    private readonly net: MemoryNetwork,
  ) {}

  peers(): PeerEntry[] {
    return this.net.members.filter((m) => m !== this).map((m) => ({ ...m.entry }));
  }

  onInbound(cb: (peer: PeerEntry, link: MessageLink) => void): void {
    this.inboundCb = cb;
  }

  onPeersChanged(cb: () => void): void {
    this.changedCbs.push(cb);
  }

  connect(peerId: string): MessageLink {
    const link = this.net.open(this, peerId);
    this.opened.push({ peerId, link });
    return link;
  }

  close(): void {}

  /** Leaves the network: the others see their roster change. */
  leave(): void {
    this.net.remove(this);
  }
}

export class MemoryNetwork {
  members: MemoryTransport[] = [];
  private pairs = new WeakMap<MessageLink, number>();
  private nextPair = 0;

  /** `latencyMs` 0 uses the plain in-memory link (delivery by microtask). */
  constructor(
    readonly name: string,
    private readonly timers: Timers | null = null,
    private readonly latencyMs: () => number = () => 0,
  ) {}

  /** Adds a player; `entry` (with its tier, if any) is how the others see it. */
  join(entry: PeerEntry): MemoryTransport {
    const t = new MemoryTransport(this.name, entry, this);
    this.members.push(t);
    this.changed(t);
    return t;
  }

  remove(t: MemoryTransport): void {
    this.members = this.members.filter((m) => m !== t);
    this.changed(t);
  }

  /** The same number for both ends of one link. */
  pairId(link: MessageLink): number | undefined {
    return this.pairs.get(link);
  }

  open(from: MemoryTransport, peerId: string): MessageLink {
    const target = this.members.find((m) => m.entry.id === peerId && m !== from);
    const [rawA, rawB] = MemoryLink.pair();
    const delay = this.timers ? this.latencyMs() : 0;
    const [a, b]: MessageLink[] =
      delay > 0 && this.timers
        ? [new DelayedLink(rawA, this.timers, delay), new DelayedLink(rawB, this.timers, delay)]
        : [rawA, rawB];
    const id = this.nextPair++;
    this.pairs.set(a, id);
    this.pairs.set(b, id);
    // The far side hears of the link before its first message, as a real transport does.
    queueMicrotask(() => {
      if (target && this.members.includes(target)) target.inboundCb?.({ ...from.entry }, b);
      else b.close();
    });
    return a;
  }

  private changed(except: MemoryTransport): void {
    for (const m of this.members) if (m !== except) for (const cb of [...m.changedCbs]) cb();
  }
}
