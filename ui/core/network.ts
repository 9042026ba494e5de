// Start-up wiring of play between people: the player's identity, the LAN transport, the relay
// client and the one matchmaker of the program run.
import { RELAY_WS_URL } from "../config.ts";
import { LanTransport, type LanHost } from "./lan.ts";
import { Matchmaker, type PeerMatch, type Question } from "./matchmaker.ts";
import { installSecret, officeCode, pageStorage, readNearby, type KeyValueStore } from "./offices.ts";
import { RelayClient, type SocketFactory, type Visibility } from "./relay.ts";
import { realTimers, type Timers } from "./timers.ts";
import { UNKNOWN_PLAYER } from "./transport.ts";

export interface Network {
  me: { id: string; name: string };
  lan: LanTransport;
  /** None when no relay was chosen: then players are found on the LAN only. */
  relay: RelayClient | null;
  matchmaker: Matchmaker;
}

export interface NetworkOptions {
  /** The WebSocket constructor; the browser's unless a test gives its own. */
  WebSocket?: SocketFactory | null;
  timers?: Timers;
  store?: KeyValueStore | null;
  /** The relay's WebSocket address; "" for no relay. */
  url?: string;
  /** The card's visibility (the app hands the document's); without it the relay retries regardless. */
  visibility?: Visibility;
}

/** The card's side of the matchmaker; the card is made after the matchmaker, so these forward. */
export interface MatchCallbacks {
  isAvailable(game: string): boolean;
  onIncoming(match: PeerMatch): void;
  /** Puts a waiting challenge to the player; false when they cannot be asked now. */
  ask?(question: Question): boolean;
}

/** An [id, name] answer from the host, or nothing. */
function asIdentity(pair: unknown): { id: string; name: string } | undefined {
  if (Array.isArray(pair) && typeof pair[0] === "string" && pair[0] !== "" && typeof pair[1] === "string" && pair[1] !== "")
    return { id: pair[0], name: pair[1] };
  return undefined;
}

async function identity(host: LanHost): Promise<{ id: string; name: string }> {
  // Starting the LAN answers the identity both transports use.
  const lan = await host.start().then(asIdentity, () => undefined);
  if (lan) return lan;
  // No LAN on this run (no mDNS daemon): the host still knows the account's name.
  const own = await host.playerIdentity().then(asIdentity, () => undefined);
  return own ?? { id: crypto.randomUUID(), name: UNKNOWN_PLAYER };
}

export async function wireNetwork(host: LanHost, card: MatchCallbacks, opts: NetworkOptions = {}): Promise<Network> {
  // Listen to the LAN events before starting the LAN: the host may publish its first roster
  // before the answer to `lan_start` arrives, and a roster is only sent again when it changes.
  const lan = new LanTransport(host);
  const me = await identity(host);
  const store = opts.store === undefined ? pageStorage() : opts.store;
  const timers = opts.timers ?? realTimers;
  const url = opts.url ?? RELAY_WS_URL;
  // Without a relay nothing is ever sent beyond the LAN: no client is made at all.
  const relay = url
    ? new RelayClient({
        url,
        me: { ...me, office: officeCode(store), nearby: readNearby(store) === true, secret: installSecret(store) },
        WebSocket: opts.WebSocket === undefined ? ((globalThis.WebSocket as unknown as SocketFactory) ?? null) : opts.WebSocket,
        timers,
        visibility: opts.visibility,
      })
    : null;
  const matchmaker = new Matchmaker({
    transports: relay ? [lan, relay] : [lan],
    me,
    isAvailable: (game) => card.isAvailable(game),
    onIncoming: (match) => card.onIncoming(match),
    ...(card.ask ? { ask: (q: Question) => card.ask!(q) } : {}),
    timers,
  });
  return { me, lan, relay, matchmaker };
}
