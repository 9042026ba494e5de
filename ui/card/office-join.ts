// Joining an office from an invitation link, and the card's control of nearby play.
import type { LogEvent } from "./usage.ts";

export interface JoinDeps {
  card: { confirmJoin(code: string): Promise<boolean>; notice(text: string): unknown };
  relay: { setOffice(code: string): void };
  logEvent: LogEvent;
  saveOffice(code: string): void;
  parseJoinLink(text: unknown): string | null;
}

/** Asks the user to join the office; on yes, stores it, tells the relay and says so. */
export async function joinOffice(deps: JoinDeps, code: string): Promise<void> {
  const yes = await deps.card.confirmJoin(code);
  if (!yes) return;
  deps.saveOffice(code);
  deps.relay.setOffice(code);
  deps.logEvent("office_joined");
  // The notice runs on by itself; whatever comes next may replace it.
  void Promise.resolve(deps.card.notice(`Joined office ${code}`)).catch(() => {});
}

/** Starts a join for every invitation among the links, without waiting for any of them. */
export function handleJoinLinks(deps: JoinDeps, links: unknown): void {
  const list = Array.isArray(links) ? links : [];
  for (const text of list) {
    const code = deps.parseJoinLink(text);
    if (code) void joinOffice(deps, code).catch(() => {});
  }
}

/** The nearby-play switch the card shows; the choice is stored, then told to the relay. */
export class NearbyControl {
  constructor(
    private readonly relay: { readonly where: string | null; setNearby(on: boolean): void },
    private readonly logEvent: LogEvent,
    private readonly store: { readNearby(): boolean | null; writeNearby(on: boolean): void },
  ) {}

  isOn(): boolean | null {
    return this.store.readNearby();
  }

  where(): string | null {
    return this.relay.where ?? null;
  }

  set(on: boolean): void {
    this.store.writeNearby(on);
    this.relay.setNearby(on);
    this.logEvent(on ? "nearby_on" : "nearby_off");
  }
}
