// The card: the state machine of what the popup shows (its phase) and when the popup is shown,
// hidden and resized. The card alone changes its phase; a game's course is the match flow's
// (match-flow.ts), which hands the card its steps. Screens are view functions of the state
// (screens.ts), and only the card's drawing touches its elements. Every change asks for one render,
// which draws from the state at the end of the current task; during a game, a change of the match
// or the clock redraws the board alone, which keeps its elements (a press and its release land on
// the same square).
import type { Host } from "../host.ts";
import { realTimers, type Timers } from "../core/timers.ts";
import { isGameId } from "../core/types.ts";
import type { AgentSetup, AgentStatus, FeedbackPoll, LogEvent, NearbySwitch, OfficeRoster, OpponentSearch, PeerMatch } from "./collaborators.ts";
import { h, prefersReducedMotion } from "./dom.ts";
import { cardGame } from "./catalogue.ts";
import { launchConfetti } from "./confetti.ts";
import { makeDraggable } from "./drag.ts";
import { attentionBanner, placeAttention, showAgent } from "./attention.ts";
import { NO_RELAY_NEARBY } from "./side.ts";
import type { WaitingSession } from "../agents/busy-merge.ts";
import { Popup } from "./popup.ts";
import { Panels } from "./panels.ts";
import { gameLoaded } from "./game-setup.ts";
import { MatchFlow, type Step } from "./match-flow.ts";
import { screenView, type ScreenActions } from "./screens.ts";
import type { Phase, SearchingPhase } from "./phases.ts";

const NOTICE_MS = 2600;
const THANKS_MS = 1600;

/** The card's surroundings: the host, the usage log, the invite text and, for tests, time and chance. */
export interface CardEnv {
  host: Host;
  logEvent: LogEvent;
  inviteText: () => string;
  timers?: Timers;
  rng?: () => number;
  /** Wall-clock milliseconds (a game's start, for its length in seconds). */
  wallNow?: () => number;
  /** Runs a callback before the next paint. */
  frame?: (cb: () => void) => void;
  /** False when no relay was chosen: invites, nearby play, feedback and the poll are left out. */
  relay?: boolean;
  /** Who is in the office now, for the invite panel; none without a relay. */
  office?: OfficeRoster;
}

/** What the next render draws: nothing, the game's board alone, or the whole screen. */
type Pending = "none" | "board" | "screen";

export class Card {
  private readonly card: HTMLElement;
  private current: Phase = { t: "offer" };
  /** The answer to the office invitation on show (the confirm phase), for whoever asked. */
  private confirmAnswer: ((yes: boolean) => void) | null = null;
  private offerOpen = false;
  private agents: AgentStatus[] = [];
  private setupDone = false;
  private pollThanks = false;
  /** The banner of the agents that wait for the user, while any does; drawn over every screen. */
  private attention: HTMLElement | null = null;
  /** The popup was shown for the banner alone and goes again with it. */
  private attentionOnly = false;
  /** The newest busy session, for the pill's "Show". */
  private busySession: WaitingSession | null = null;
  private pending: Pending = "none";

  private readonly host: Host;
  private readonly timers: Timers;
  private readonly rng: () => number;
  private readonly logEvent: LogEvent;
  private readonly wallNow: () => number;
  private readonly frame: (cb: () => void) => void;
  /** A relay was chosen: what needs one (invites, nearby play, feedback, the poll) is offered. */
  private readonly relayOn: boolean;
  private readonly popup: Popup;
  private readonly panels: Panels;
  private readonly flow: MatchFlow;
  private readonly actions: ScreenActions;

  constructor(
    root: HTMLElement,
    private readonly hooks: AgentSetup,
    mm: OpponentSearch,
    private readonly nearby: NearbySwitch,
    private readonly service: FeedbackPoll,
    env: CardEnv,
  ) {
    this.host = env.host;
    this.logEvent = env.logEvent;
    this.timers = env.timers ?? realTimers;
    this.rng = env.rng ?? Math.random;
    this.wallNow = env.wallNow ?? (() => Date.now());
    this.frame = env.frame ?? ((cb) => requestAnimationFrame(() => cb()));
    this.relayOn = env.relay ?? true;
    this.card = h("section", { class: "card" });
    root.append(this.card);
    this.popup = new Popup(this.host, this.card, this.timers, this.frame);
    this.panels = new Panels({
      card: this.card,
      popup: this.popup,
      timers: this.timers,
      service,
      office: env.office,
      nearbyOn: () => this.nearby.isOn() === true,
      copyInvite: async () => {
        try {
          await this.host.invoke("copy_text", { text: env.inviteText() });
        } catch {
          return false;
        }
        this.logEvent("invite_copied");
        return true;
      },
    });
    const self = this;
    this.flow = new MatchFlow(
      {
        get phase() {
          return self.current;
        },
        apply: (step) => this.apply(step),
        redrawBoard: () => this.redrawBoard(),
      },
      { mm, timers: this.timers, rng: this.rng, wallNow: this.wallNow, logEvent: this.logEvent },
    );
    this.actions = {
      dismiss: () => this.dismiss(),
      leaveGame: () => this.leaveGame(),
      toggleFeedback: () => this.panels.toggle("feedback"),
      toggleShare: () => this.panels.toggle("share"),
      expandOffer: () => {
        this.offerOpen = true;
        this.logEvent("offer_expanded");
        this.changed();
      },
      start: (game, opp) => void this.flow.start(game, opp),
      rematch: () => {
        if (this.current.t === "over") this.flow.requestRematch(this.current);
      },
      connectAgents: () => void this.connectAgents(),
      answerConfirm: (yes) => this.answerConfirm(yes),
      setNearby: (on) => {
        this.nearby.set(on);
        this.changed();
      },
      showAgent: (session) => showAgent((command, args) => this.host.invoke(command, args), session),
      vote: (yes) => {
        service.voteWager(yes);
        this.pollThanks = true;
        this.changed();
        this.timers.setTimeout(() => {
          this.pollThanks = false;
          if (this.current.t === "offer") this.changed();
        }, THANKS_MS);
      },
    };
  }

  /** What the card shows now. */
  get phase(): Phase {
    return this.current;
  }

  /** The popup is on screen (the latest request was to show it, and the host did). */
  get visible(): boolean {
    return this.popup.visible;
  }

  // ---- drawing ----

  /** The state changed: the whole screen is drawn again, once, at the end of this task. */
  private changed(): void {
    this.request("screen");
  }

  /** Only the game's board changed (a move, the clock): it is redrawn, once, at the end of this task. */
  redrawBoard(): void {
    this.request("board");
  }

  private request(what: Exclude<Pending, "none">): void {
    const idle = this.pending === "none";
    if (what === "screen" || idle) this.pending = what;
    if (idle) queueMicrotask(() => this.render());
  }

  /** The one place that draws: what is pending, from the state as it is now. */
  private render(): void {
    const what = this.pending;
    this.pending = "none";
    if (what === "none") return;
    const p = this.current;
    const body = p.t === "playing" ? this.card.querySelector<HTMLElement>(":scope > .body") : null;
    if (what === "board" && p.t === "playing" && body) {
      this.flow.drawBoard(p, body);
      return;
    }
    this.drawScreen();
    this.popup.fit();
  }

  /** Replaces the card's contents with the current phase's screen; panels go with it. */
  private drawScreen(): void {
    this.panels.forget();
    const p = this.current;
    this.card.replaceChildren(
      ...screenView(
        {
          phase: p,
          offerOpen: this.offerOpen,
          agents: this.agents,
          setupDone: this.setupDone,
          relayOn: this.relayOn,
          nearbyOn: this.nearby.isOn(),
          nearbyPlace: this.nearby.where(),
          poll: this.pollThanks ? "thanks" : this.service.wagerAnswer() == null ? "ask" : null,
          busySession: this.busySession,
        },
        this.actions,
      ),
    );
    for (const child of Array.from(this.card.children)) child.classList.add("phase-in");
    for (const el of Array.from(this.card.querySelectorAll<HTMLElement>("header, .pill"))) makeDraggable(el, this.host);
    if (p.t === "playing") this.flow.drawBoard(p, this.card.querySelector<HTMLElement>(":scope > .body")!);
    if (p.t === "searching") this.animateSearchBar(p);
    if (this.attention) placeAttention(this.card, this.attention);
    if (p.t === "over" && p.celebrate) {
      this.current = { ...p, celebrate: false };
      launchConfetti(this.card, 46, this.rng, this.timers);
    }
  }

  /** The search's bar fills over the search's whole time; drawn again, it goes on where it stood. */
  private animateSearchBar(p: SearchingPhase): void {
    const bar = this.card.querySelector<HTMLElement>(".bar > i");
    const elapsed = Math.max(0, this.timers.now() - p.startedAt);
    this.frame(() => {
      if (!bar || typeof bar.animate !== "function") return;
      const reduced = prefersReducedMotion();
      bar.animate([{ transform: "scaleX(0)" }, { transform: "scaleX(1)" }], {
        duration: reduced ? 0.01 : p.plan.total,
        delay: reduced ? 0 : -elapsed,
        easing: "cubic-bezier(.3,.7,.3,1)",
        fill: "forwards",
      });
    });
  }

  /** Draws the current phase at once and shows the popup. */
  private async open(): Promise<void> {
    this.attentionOnly = false;
    // Drawn now rather than at the end of the task: the popup shows what it was opened for.
    this.pending = "none";
    this.drawScreen();
    await this.popup.show();
  }

  private close(): void {
    this.attentionOnly = false;
    this.popup.hide();
  }

  /**
   * The sessions now waiting for the user, newest first (none: the banner goes). The banner goes on
   * top of whatever is shown, changing nothing beneath; a hidden popup is shown for it, without
   * focus, and hidden again when the banner goes.
   */
  agentAttention(waiting: readonly WaitingSession[], dismiss: () => void): void {
    if (waiting.length === 0) {
      this.attention = null;
      placeAttention(this.card, null);
      if (this.attentionOnly && this.visible) this.close();
      else this.popup.fit();
      return;
    }
    this.attention = attentionBanner(waiting, { onDismiss: dismiss, onShow: (session) => this.actions.showAgent!(session) });
    if (this.visible) {
      placeAttention(this.card, this.attention);
      this.popup.fit();
      return;
    }
    void this.open();
    this.attentionOnly = true;
  }

  /** The newest busy session changed: the pill's "Show" goes to it (redrawn only when it shows). */
  agentNewestBusy(session: WaitingSession | null): void {
    const hadShow = this.busySession?.pid !== undefined;
    this.busySession = session;
    if (this.current.t === "offer" && !this.offerOpen && (hadShow || session?.pid !== undefined)) this.changed();
  }

  /** "Connect" on the setup screen: install the hooks, then show how each agent fared. */
  private async connectAgents(): Promise<void> {
    let agents: AgentStatus[];
    try {
      agents = await this.hooks.enable();
    } catch {
      return;
    }
    this.agents = agents;
    this.logEvent("hooks_installed", { agents: agents.filter((a) => a.installed).map((a) => a.id).join(",") });
    this.setupDone = true;
    if (this.current.t === "setup") this.changed();
  }

  // ---- transitions ----

  /** A step of the match flow, taken (and drawn) while its starting phase is still the one shown. */
  private apply(step: Step): void {
    if (step.t === "search") {
      this.reset();
      this.current = step.to;
    } else if (this.current !== step.from) {
      return;
    } else if (step.t === "leave") {
      this.leaveGame();
      return;
    } else {
      this.current = step.to;
    }
    this.changed();
  }

  /** Back to the open game menu: cancels a search, hangs up, stops the clock. Draws nothing. */
  private reset(): void {
    if (this.current.t === "searching") this.flow.cancelSearch(this.current);
    this.flow.stop();
    this.current = { t: "offer" };
    this.offerOpen = true;
  }

  private leaveGame(): void {
    const p = this.current;
    if (p.t === "playing") {
      this.logEvent("game_abandoned", { game: p.game });
      p.match.close();
    }
    this.reset();
    this.changed();
  }

  private dismiss(): void {
    const p = this.current;
    if (p.t === "confirm") {
      this.answerConfirm(false);
      return;
    }
    if (p.t === "nearby" || p.t === "setup") this.current = { t: "offer" };
    else if (p.t === "playing") {
      this.logEvent("game_abandoned", { game: p.game });
      p.match.close();
      this.flow.stopClock();
      this.current = { t: "offer" };
    } else if (p.t === "searching" || p.t === "over") this.reset();
    this.offerOpen = false;
    this.close();
  }

  private answerConfirm(yes: boolean): void {
    if (this.current.t !== "confirm") return;
    const answer = this.confirmAnswer;
    this.confirmAnswer = null;
    this.current = { t: "offer" };
    answer?.(yes);
    if (!yes) this.close();
  }

  // ---- what the page's start-up and the agents' reports drive ----

  /** An accepted challenge while no own search was waiting for it: play it now. */
  incoming(pm: PeerMatch): void {
    this.flow.incoming(pm);
  }

  /** True when an incoming challenge for `game` may be taken now (once the game's code is here). */
  isAvailable(game: string): boolean {
    const t = this.current.t;
    if (!this.visible || !(t === "offer" || t === "searching" || t === "notice")) return false;
    return isGameId(game) && gameLoaded(game);
  }

  /** An agent became busy: show the collapsed offer, or the paused game. */
  agentBusy(): void {
    const t = this.current.t;
    if (t === "setup") this.current = { t: "offer" };
    else if (t === "over" || t === "searching") this.reset();
    const p = this.current;
    if (p.t === "playing") {
      this.flow.resume();
      this.logEvent("game_resumed", { game: p.game });
    } else {
      this.offerOpen = false;
      this.logEvent("offer_shown");
    }
    void this.open();
  }

  /** No agent is busy any more: hide, unless a game against a person runs. */
  agentIdle(): void {
    const p = this.current;
    if (p.t === "setup") this.current = { t: "offer" };
    else if (p.t === "searching") {
      this.flow.cancelSearch(p);
      this.current = { t: "offer" };
    }
    const q = this.current;
    if (q.t === "playing" && q.human) return;
    if (q.t === "over") this.reset();
    else if (q.t === "playing") this.flow.pause();
    if (this.current.t === "offer" && this.visible) this.logEvent("offer_dismissed");
    this.close();
  }

  /** The tray's "play": the game menu, or the game in progress. */
  playNow(): void {
    const t = this.current.t;
    if (t === "setup") {
      void this.open();
      return;
    }
    if (t === "over" || t === "searching" || t === "notice") this.reset();
    if (this.current.t === "playing") this.flow.resume();
    else this.offerOpen = true;
    void this.open();
  }

  /** The tray's "connect": the agent setup screen. */
  async showSetup(): Promise<void> {
    const agents = await this.agentStatus();
    if (agents) await this.openSetup(agents);
  }

  /** At start-up: the setup screen unless some agent already carries our hooks. */
  async showSetupIfNeeded(): Promise<void> {
    const agents = await this.agentStatus();
    if (!agents) return;
    this.agents = agents;
    // The status just read is the one the setup screen shows: no second read of the settings files.
    // A problem on any row (a settings file that cannot be read, agents that cannot reach Ambly)
    // opens it too, even with agents connected: nothing else would tell the user.
    if (!agents.some((a) => a.installed) || agents.some((a) => a.error)) await this.openSetup(agents);
  }

  /** The agents' status, or null when it cannot be had (the caller then leaves the phase alone). */
  private async agentStatus(): Promise<AgentStatus[] | null> {
    try {
      return await this.hooks.status();
    } catch {
      return null;
    }
  }

  private async openSetup(agents: AgentStatus[]): Promise<void> {
    this.agents = agents;
    this.setupDone = false;
    this.current = { t: "setup" };
    await this.open();
  }

  /** The tray's "nearby": the nearby-play screen, or a notice when no relay was chosen. */
  openNearby(): void {
    if (this.current.t === "playing") return;
    if (!this.relayOn) {
      void this.notice(NO_RELAY_NEARBY);
      return;
    }
    this.reset();
    this.current = { t: "nearby" };
    void this.open();
  }

  /**
   * Asks the user to join an office, on the relay `relayHost` names when the invitation brings
   * another relay; false at once during a game.
   */
  confirmJoin(code: string, relayHost?: string): Promise<boolean> {
    if (this.current.t === "playing") return Promise.resolve(false);
    this.reset();
    return new Promise<boolean>((resolve) => {
      this.current = { t: "confirm", code, relayHost };
      this.confirmAnswer = resolve;
      void this.open();
    });
  }

  /** A one-line message that goes by itself `ms` (2600 by default) after it appeared. */
  async notice(text: string, ms = NOTICE_MS): Promise<void> {
    if (this.current.t === "playing") return;
    this.reset();
    const p: Phase = { t: "notice", text };
    this.current = p;
    await this.open();
    this.timers.setTimeout(() => {
      if (this.current !== p) return;
      this.current = { t: "offer" };
      this.close();
    }, ms);
  }

  /** The developer's "start this game now". */
  devStart(game: string): void {
    const row = cardGame(game);
    if (!row) return;
    this.reset();
    void this.open();
    void this.flow.start(row.id);
  }
}
