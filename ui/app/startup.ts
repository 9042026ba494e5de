// The page's start-up: ask the host for what the run needs, repair the agents' hooks, wire the
// transports, matchmaker and card together, then react to the host's events and deep links. The
// order matters: the card must exist before any event can reach it, and on a first run an office
// invitation in the clipboard is offered before the setup screen.
import type { Host } from "../host.ts";
import type { Timers } from "../core/timers.ts";
import { findJoinInvite, type JoinInvite, type KeyValueStore } from "../core/offices.ts";
import { AgentHooks, refreshStaleHooks, removeAllHooks } from "../agents/agent-hooks.ts";
import { BusyMerge, type WaitingSession } from "../agents/busy-merge.ts";
import { NearbyControl } from "./nearby.ts";
import { readingMs } from "./tray-notice.ts";
import { finishRelaySwitch, handleJoinLinks, joinOffice, type JoinDeps } from "./office-join.ts";
import { FeedbackPollClient } from "../service/web-client.ts";
import type { LogEvent } from "../service/usage.ts";

/** What the start-up drives on the card. */
export interface StartupCard {
  agentBusy(): void;
  agentIdle(): void;
  agentAttention?(waiting: readonly WaitingSession[], dismiss: () => void): void;
  agentNewestBusy?(session: WaitingSession | null): void;
  devStart(game: string): void;
  playNow(): void;
  showSetup(): unknown;
  openNearby(): void;
  showSetupIfNeeded(): unknown;
  confirmJoin(code: string, relayHost?: string): Promise<boolean>;
  notice(text: string, ms?: number): unknown;
  isAvailable(game: string): boolean;
  incoming(match: never): void;
}

/** What the transport wiring hands back; no relay when none was chosen (LAN play only). */
export interface Wired<M> {
  relay: { readonly where: string | null; setNearby(on: boolean): void; setOffice(code: string): void } | null;
  matchmaker: M;
}

/** Stands in for the relay when there is none: nearby play has no one to tell and no place. */
const NO_RELAY = { where: null, setNearby: () => {} };

export interface CardCallbacks {
  isAvailable(game: string): boolean;
  onIncoming(match: unknown): void;
}

export interface StartupDeps<M, C extends StartupCard> {
  host: Host;
  timers: Timers;
  logEvent: LogEvent;
  store: KeyValueStore | null;
  /** This page's relay as the setting writes it ("wss://host", "ws://host:port"), "" for none. */
  relayBase: string;
  /** Starts the page again (after the relay setting changed). */
  reload(): void;
  /** Identity, LAN transport, relay client and matchmaker, with its callbacks into the card. */
  wire(callbacks: CardCallbacks): Promise<Wired<M>>;
  makeCard(hooks: AgentHooks, matchmaker: M, nearby: NearbyControl, service: FeedbackPollClient, hostOs: string): C;
}

export interface Started<C> {
  card: C;
  busy: BusyMerge;
  /** Settles when the first-run steps and the setup check are done. */
  settled: Promise<void>;
  /**
   * What the start-up refresh of the agents' hooks asks the user to do, each text once (Codex must
   * trust rewritten hooks again); said when the card is free.
   */
  hookNotices: string[];
}

function readFirstRun(store: KeyValueStore | null): boolean {
  try {
    if (!store) return false;
    if (store.getItem("ambly.firstRun") !== null) return false;
    store.setItem("ambly.firstRun", "1");
    return true;
  } catch {
    // Without storage every run would look like the first; count it as not the first instead.
    return false;
  }
}

/** Runs the start-up; resolves null when the host did not give the token or the system's name. */
export async function startPage<M, C extends StartupCard>(deps: StartupDeps<M, C>): Promise<Started<C> | null> {
  const { host, logEvent } = deps;
  const invoke: Host["invoke"] = (command, args) => host.invoke(command, args);

  let token: unknown;
  let hostOs: unknown;
  try {
    token = await invoke("hook_token");
    hostOs = await invoke("host_os");
  } catch {
    return null;
  }
  if (typeof token !== "string" || typeof hostOs !== "string") return null;

  const refreshed = await refreshStaleHooks(invoke, token, hostOs);

  let card: C | null = null;
  const wired = await deps.wire({
    isAvailable: (game) => card?.isAvailable(game) ?? false,
    onIncoming: (match) => card?.incoming(match as never),
  });

  const nearby = new NearbyControl(wired.relay ?? NO_RELAY, logEvent, deps.store);
  const service = new FeedbackPollClient(hostOs, logEvent);

  card = deps.makeCard(new AgentHooks(invoke, token, hostOs), wired.matchmaker, nearby, service, hostOs);
  const theCard: C = card;

  const busy = new BusyMerge(theCard, deps.timers, logEvent);

  host.listen("agent", (payload) => busy.handle(payload));
  host.listen("dev-start", (payload) => theCard.devStart(String(payload)));
  host.listen("tray", (payload) => {
    switch (payload) {
      case "play":
        theCard.playNow();
        break;
      case "connect":
        void theCard.showSetup();
        break;
      case "nearby":
        theCard.openNearby();
        break;
      case "uninstall":
        void removeAllHooks(invoke).then((outcome) => {
          if (outcome.done) logEvent("offer_dismissed", { uninstalled: true });
          void Promise.resolve(theCard.notice(outcome.text, readingMs(outcome.text))).catch(() => {});
        });
        break;
    }
  });

  const joinDeps: JoinDeps = {
    card: theCard,
    relay: wired.relay,
    relayBase: deps.relayBase,
    switchRelay: async (relayWeb) => {
      await invoke("relay_save", { relay: relayWeb });
      deps.reload();
    },
    logEvent,
    store: deps.store,
  };
  // A start on a relay the user just accepted with an office: that join is said now, and the link
  // that asked for it (still the current one) asks no more.
  const justJoined = finishRelaySwitch(joinDeps);
  const onLinks = (links: unknown) => handleJoinLinks(joinDeps, links);
  try {
    host.currentLinks().then((links) => handleJoinLinks(joinDeps, links, justJoined), () => {});
  } catch {
    // No deep-link facility: nothing to hand over.
  }
  try {
    host.onLinks(onLinks);
  } catch {
    // Same as above.
  }

  const settled = (async () => {
    let invite: JoinInvite | null = null;
    if (readFirstRun(deps.store)) {
      try {
        invite = findJoinInvite(await invoke("read_clipboard"));
      } catch {
        invite = null;
      }
    }
    if (invite) await joinOffice(joinDeps, invite);
    await theCard.showSetupIfNeeded();
  })().catch(() => {});

  return { card: theCard, busy, settled, hookNotices: [...new Set(refreshed.notices)] };
}
