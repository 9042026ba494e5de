// The page's start-up: ask the host for what the run needs, repair the agents' hooks, wire the
// transports, matchmaker and card together, then react to the host's events and deep links. The
// order matters: the card must exist before any event can reach it, and on a first run an office
// invitation in the clipboard is offered before the setup screen.
import { listenEvent, type Host } from "../host.ts";
import type { Timers } from "../core/timers.ts";
import { findJoinInvite, type JoinInvite, type KeyValueStore } from "../core/offices.ts";
import { AgentHooks, refreshStaleHooks, removeAllHooks } from "../agents/agent-hooks.ts";
import { BusyMerge, type WaitingSession } from "../agents/busy-merge.ts";
import { NearbyControl } from "./nearby.ts";
import { readingMs } from "./tray-notice.ts";
import { finishRelaySwitch, handleJoinLinks, joinOffice, type JoinDeps } from "./office-join.ts";
import { FeedbackPollClient } from "../service/web-client.ts";
import { installDocs } from "../core/install-docs.ts";
import type { MenuItem } from "../core/wire/host-events.ts";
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
  /** Settles once the setup screen is not shown (at once when it is not). */
  whenSetupEnds?(): Promise<void>;
  confirmJoin(code: string, relayHost?: string): Promise<boolean>;
  notice(text: string, ms?: number): unknown;
  /** The tray's choices on the card (a later start, `ambly --menu`, with no tray to show them). */
  showMenu?(items: readonly MenuItem[]): void;
  isAvailable(game: string): boolean;
  incoming(match: never): void;
  /** Puts a challenge to the player; false when they cannot be asked now. */
  ask?(question: never): boolean;
}

/** What the transport wiring hands back; no relay when none was chosen (LAN play only). */
export interface Wired<M> {
  relay: { readonly where: string | null; setNearby(on: boolean): void; setOffice(code: string): void } | null;
  matchmaker: M;
}

/** How long "Joined office CODE" stays after a start on the relay the join switched to. */
const JOINED_MS = 3000;

/** Stands in for the relay when there is none: nearby play has no one to tell and no place. */
const NO_RELAY = { where: null, setNearby: () => {} };

export interface CardCallbacks {
  isAvailable(game: string): boolean;
  onIncoming(match: unknown): void;
  ask(question: unknown): boolean;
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
    ask: (question) => card?.ask?.(question as never) ?? false,
  });

  const nearby = new NearbyControl(wired.relay ?? NO_RELAY, logEvent, deps.store);
  const service = new FeedbackPollClient(hostOs, logEvent);

  card = deps.makeCard(new AgentHooks(invoke, token, hostOs), wired.matchmaker, nearby, service, hostOs);
  const theCard: C = card;

  const busy = new BusyMerge(theCard, deps.timers, logEvent);

  host.listen("agent", (payload) => busy.handle(payload));
  host.listen("dev-start", (payload) => theCard.devStart(String(payload)));
  listenEvent(host, "menu", (items) => theCard.showMenu?.(items));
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
    docs: () => installDocs((command) => invoke(command)),
  };
  // Join links wait for the setup screen to end (Done or ×): asked over it, the question would be
  // lost under it. A link that starts Ambly for the first time is then asked about, once.
  let setupChecked!: () => void;
  const setupOver = new Promise<void>((resolve) => (setupChecked = resolve)).then(() => theCard.whenSetupEnds?.()).catch(() => {});
  // A start on a relay the user just accepted with an office: that join is said now, and the link
  // that asked for it (still the current one) asks no more.
  const justJoined = finishRelaySwitch(joinDeps);
  // The same link handed over twice while waiting (at start and as an event) is asked about once.
  let waiting = true;
  const held = new Set<string>();
  const once = (links: unknown): unknown => {
    if (!waiting || !Array.isArray(links)) return links;
    const fresh = links.filter((l) => typeof l !== "string" || !held.has(l));
    for (const l of fresh) if (typeof l === "string") held.add(l);
    return fresh;
  };
  void setupOver.then(() => (waiting = false));
  const onLinks = (links: unknown) => {
    const kept = once(links);
    void setupOver.then(() => handleJoinLinks(joinDeps, kept));
  };
  try {
    host.currentLinks().then((links) => {
      const kept = once(links);
      return setupOver.then(() => handleJoinLinks(joinDeps, kept, justJoined));
    }, () => {});
  } catch {
    // No deep-link facility: nothing to hand over.
  }
  try {
    host.onLinks(onLinks);
  } catch {
    // Same as above.
  }

  const settled = (async () => {
    if (justJoined) {
      // Said before the setup check, which would otherwise draw over it at once; the check waits
      // until the line has gone.
      const text = `Joined office ${justJoined}`;
      await theCard.notice(text, JOINED_MS);
      await new Promise<void>((resolve) => deps.timers.setTimeout(resolve, JOINED_MS + 400));
    }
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
  void settled.then(() => setupChecked());

  return { card: theCard, busy, settled, hookNotices: [...new Set(refreshed.notices)] };
}
