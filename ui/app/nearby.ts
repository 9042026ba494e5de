// Nearby play: the user's choice, kept in the page's storage and told to the relay, and the place
// the relay reports.
import { pageStorage, readNearby, writeNearby, type KeyValueStore } from "../core/offices.ts";
import type { LogEvent } from "../service/usage.ts";

/** The nearby-play switch the card shows; the choice is stored, then told to the relay. */
export class NearbyControl {
  constructor(
    private readonly relay: { readonly where: string | null; setNearby(on: boolean): void },
    private readonly logEvent: LogEvent,
    private readonly store: KeyValueStore | null = pageStorage(),
  ) {}

  isOn(): boolean | null {
    return readNearby(this.store);
  }

  where(): string | null {
    return this.relay.where ?? null;
  }

  set(on: boolean): void {
    writeNearby(on, this.store);
    this.relay.setNearby(on);
    this.logEvent(on ? "nearby_on" : "nearby_off");
  }
}
