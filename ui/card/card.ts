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
import { installDocs, noRelayLine } from "../core/install-docs.ts";
import type { WaitingSession } from "../agents/busy-merge.ts";
import { Popup } from "./popup.ts";
import { Panels } from "./panels.ts";
import { gameLoaded } from "./game-setup.ts";
import { MatchFlow, type Step } from "./match-flow.ts";
import { screenView, type ScreenActions } from "./screens.ts";
import type { Phase, QuestionPhase, SearchingPhase } from "./phases.ts";
import { QUESTION_MS, type Question } from "../core/matchmaker.ts";
import { gameWords } from "./meet-screens.ts";

/** A screen that appears because of someone else takes no pointer input for this long. */
export const ARRIVAL_GUARD_MS = 300;
/** After "Play", how long the card waits for the colleague's program to start the game. */
const STARTING_MS = 4000;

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
  /** What the host refused in the user's settings, each message whole; the menus show them. */
  settingsProblems?: readonly string[];
}

/** What the next render draws: nothing, the game's board alone, or the whole screen. */
type Pending = "none" | "board" | "screen";

export class Card {
  private readonly card: HTMLElement;
  private current: Phase = { t: "offer" };
  /** The answer to the office invitation on show (the confirm phase), for whoever asked. */
  private confirmAnswer: ((yes: boolean) => void) | null = null;
  /**
   * Invitations that came while one was on show: each waits its turn, so a link that arrives under
   * the user's pointer never takes the place of the question being answered.
   */
  private readonly laterQuestions: Array<{ code: string; relayHost: string | undefined; resolve: (yes: boolean) => void }> = [];
  /** Called once no question is on show or waiting (notices wait for that). */
  private questionsDone: Array<() => void> = [];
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
  /** Those waiting for the setup screen to end. */
  private setupWaiters: Array<() => void> = [];
  /** The colleague's question on show (the question phase), to answer. */
  private question: Question | null = null;
  /** The colleague the next game asks first (none: the closest). */
  private chosen: string | null = null;
  /** Until then (the timers' clock) the card takes no pointer input: a screen just arrived. */
  private guardUntil = 0;
  /** The kind of screen a pointer press began on, until its click. */
  private pressOn: Phase["t"] | null = null;

  private readonly host: Host;
  private readonly timers: Timers;
  private readonly rng: () => number;
  private readonly logEvent: LogEvent;
  private readonly wallNow: () => number;
  private readonly frame: (cb: () => void) => void;
  /** A relay was chosen: what needs one (invites, nearby play, feedback, the poll) is offered. */
  private readonly relayOn: boolean;
  private readonly problems: readonly string[];
  private readonly popup: Popup;
  private readonly panels: Panels;
  private readonly flow: MatchFlow;
  private readonly actions: ScreenActions;

  constructor(
    root: HTMLElement,
    private readonly hooks: AgentSetup,
    private readonly mm: OpponentSearch,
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
    this.problems = env.settingsProblems ?? [];
    this.card = h("section", { class: "card" });
    root.append(this.card);
    this.guardPointer();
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
      start: (game, opp) => void this.flow.start(game, opp, opp === undefined ? (this.chosen ?? undefined) : undefined),
      choosePlayer: (id) => {
        this.chosen = this.chosen === id ? null : id;
        this.changed();
      },
      answerQuestion: (yes) => this.answerQuestion(yes),
      botInstead: () => {
        if (this.current.t === "asking") this.flow.botInstead(this.current);
      },
      rematch: () => {
        if (this.current.t === "over") this.flow.requestRematch(this.current);
      },
      connectAgents: () => void this.connectAgents(),
      lookAgain: () => void this.lookAgain(),
      chooseMenu: (id) => void this.host.invoke("menu_choose", { id }).catch(() => {}),
      answerConfirm: (yes, asked) => {
        // Only the question the press began on is answered by it.
        if (this.current === asked) this.answerConfirm(yes);
      },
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
    this.checkSetupEnded();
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
          around: this.mm.available?.() ?? [],
          chosen: this.chosen,
          problems: this.problems,
          busySession: this.busySession,
        },
        this.actions,
      ),
    );
    for (const child of Array.from(this.card.children)) child.classList.add("phase-in");
    for (const el of Array.from(this.card.querySelectorAll<HTMLElement>("header, .pill"))) makeDraggable(el, this.host);
    if (p.t === "playing") this.flow.drawBoard(p, this.card.querySelector<HTMLElement>(":scope > .body")!);
    if (p.t === "searching") this.animateSearchBar(p);
    if (p.t === "question") this.animateCountdown(p);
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

  /** The question's bar empties over the time left to answer it. */
  private animateCountdown(p: QuestionPhase): void {
    const bar = this.card.querySelector<HTMLElement>(".bar.countdown > i");
    const elapsed = Math.max(0, this.timers.now() - p.startedAt);
    this.frame(() => {
      if (!bar || typeof bar.animate !== "function") return;
      bar.animate([{ transform: "scaleX(1)" }, { transform: "scaleX(0)" }], {
        duration: prefersReducedMotion() ? 0.01 : p.ms,
        delay: prefersReducedMotion() ? 0 : -elapsed,
        fill: "forwards",
      });
    });
  }

  /**
   * Keeps pointer input where it was aimed: for ARRIVAL_GUARD_MS after a screen arrived because
   * of someone else every press is dropped, and a press that began on another kind of screen never
   * ends (its release and click are dropped) on the one shown now.
   */
  private guardPointer(): void {
    const drop = (ev: Event) => {
      ev.preventDefault();
      ev.stopImmediatePropagation();
    };
    const guarded = () => this.timers.now() < this.guardUntil;
    for (const type of ["pointerdown", "mousedown", "touchstart"]) {
      this.card.addEventListener(
        type,
        (ev) => {
          if (guarded()) drop(ev);
          else if (type === "pointerdown") this.pressOn = this.current.t;
        },
        { capture: true },
      );
    }
    for (const type of ["pointerup", "mouseup", "touchend", "click"]) {
      this.card.addEventListener(
        type,
        (ev) => {
          // A click from the keyboard (detail 0) comes with no press.
          const pressed = !(ev instanceof MouseEvent && type === "click" && ev.detail === 0);
          const crossed = pressed && this.pressOn !== null && this.pressOn !== this.current.t;
          if (type === "click") this.pressOn = null;
          if (guarded() || crossed) drop(ev);
        },
        { capture: true },
      );
    }
  }

  /** A screen arrives that the user did not ask for: presses wait ARRIVAL_GUARD_MS. */
  private arrived(): void {
    this.guardUntil = this.timers.now() + ARRIVAL_GUARD_MS;
  }

  /** Settles once the setup screen is not shown: at once, or when it ends (Done, ×, an agent). */
  whenSetupEnds(): Promise<void> {
    if (this.current.t !== "setup") return Promise.resolve();
    return new Promise((resolve) => this.setupWaiters.push(resolve));
  }

  /** Tells those waiting that the setup screen ended, if it has. */
  private checkSetupEnded(): void {
    if (this.current.t === "setup" || this.setupWaiters.length === 0) return;
    const waiters = this.setupWaiters;
    this.setupWaiters = [];
    for (const w of waiters) w();
  }

  /** Draws the current phase at once and shows the popup. */
  private async open(): Promise<void> {
    this.checkSetupEnded();
    this.attentionOnly = false;
    // Drawn now rather than at the end of the task: the popup shows what it was opened for.
    this.pending = "none";
    this.drawScreen();
    await this.popup.show();
  }

  private close(): void {
    this.checkSetupEnded();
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
    // Whether the agents can reach Ambly (the hook port) shows on connected rows only: a second look
    // puts it on the rows just connected too; a row whose file could not be written keeps its error.
    try {
      const now = await this.hooks.status();
      agents = agents.map((a) => (a.error ? a : (now.find((b) => b.id === a.id) ?? a)));
    } catch {
      // The rows as enable() gave them.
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
    // A game with a person starts when the other side is ready, not when the user pressed here.
    if (this.current.t === "playing" && this.current.human) this.arrived();
    this.changed();
  }

  /** Back to the open game menu: cancels a search, hangs up, stops the clock. Draws nothing. */
  private reset(): void {
    // A question put away unanswered is a no, and so is every one waiting behind it.
    if (this.current.t === "confirm") {
      const answers = [this.confirmAnswer, ...this.laterQuestions.splice(0).map((q) => q.resolve)];
      this.confirmAnswer = null;
      this.current = { t: "offer" };
      for (const answer of answers) answer?.(false);
      for (const done of this.questionsDone.splice(0)) done();
    }
    if (this.current.t === "searching" || this.current.t === "asking") this.flow.cancelSearch(this.current);
    if (this.current.t === "question") this.question?.answer(false);
    this.question = null;
    this.flow.stop();
    this.current = { t: "offer" };
    this.offerOpen = true;
    this.checkSetupEnded();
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
    if (p.t === "nearby" || p.t === "setup" || p.t === "menu") this.current = { t: "offer" };
    else if (p.t === "question" || p.t === "asking") this.reset();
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
    const next = this.laterQuestions.shift();
    if (next) {
      this.askJoin(next.code, next.relayHost, next.resolve);
      return;
    }
    for (const done of this.questionsDone.splice(0)) done();
    if (!yes) this.close();
  }

  private askJoin(code: string, relayHost: string | undefined, resolve: (yes: boolean) => void): void {
    this.current = { t: "confirm", code, relayHost };
    this.confirmAnswer = resolve;
    void this.open();
  }

  // ---- what the page's start-up and the agents' reports drive ----

  /** An accepted challenge while no own search was waiting for it: play it now. */
  incoming(pm: PeerMatch): void {
    this.flow.incoming(pm);
  }

  /** True when an incoming challenge for `game` may be taken now (once the game's code is here). */
  isAvailable(game: string): boolean {
    const t = this.current.t;
    if (!this.visible || !(t === "offer" || t === "searching" || t === "asking" || t === "notice")) return false;
    return isGameId(game) && gameLoaded(game);
  }

  /**
   * A colleague's challenge, put to the user over the pill or the menu: false (declined at once)
   * unless one of those is on screen and the game can be played now.
   */
  ask(q: Question): boolean {
    const t = this.current.t;
    if (!this.visible || !(t === "offer" || t === "notice") || !isGameId(q.game) || !gameLoaded(q.game)) return false;
    const wasOpen = this.offerOpen;
    const phase: QuestionPhase = { t: "question", game: q.game, name: q.peer.name, startedAt: this.timers.now(), ms: QUESTION_MS };
    this.current = phase;
    this.question = q;
    q.onGone(() => {
      if (this.current !== phase) return;
      this.question = null;
      this.current = { t: "offer" };
      this.offerOpen = wasOpen;
      this.changed();
    });
    this.logEvent("challenge_asked", { game: q.game });
    this.arrived();
    this.changed();
    return true;
  }

  /** "Play" or "Not now" on the question shown. */
  private answerQuestion(yes: boolean): void {
    const p = this.current;
    const q = this.question;
    if (p.t !== "question" || !q) return;
    this.question = null;
    this.logEvent("challenge_answered", { game: p.game, play: yes });
    if (!yes) {
      this.current = { t: "offer" };
      q.answer(false);
      this.changed();
      return;
    }
    // The colleague's program starts the game within a round trip; if it never does, back to the menu.
    const starting: Phase = { t: "notice", text: `Starting ${gameWords(p.game)} with ${p.name}…` };
    this.current = starting;
    this.offerOpen = true;
    q.answer(true);
    this.changed();
    this.timers.setTimeout(() => {
      if (this.current !== starting) return;
      this.current = { t: "offer" };
      this.changed();
    }, STARTING_MS);
  }

  /** An agent became busy: show the collapsed offer, or the paused game. */
  agentBusy(): void {
    const t = this.current.t;
    if (t === "setup" || t === "menu") this.current = { t: "offer" };
    else if (t === "over" || t === "searching" || t === "asking") this.reset();
    const p = this.current;
    if (p.t === "question") {
      void this.open();
      return;
    }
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
    if (p.t === "setup" || p.t === "menu") this.current = { t: "offer" };
    else if (p.t === "searching") {
      this.flow.cancelSearch(p);
      this.current = { t: "offer" };
    }
    else if (p.t === "asking" || p.t === "question") this.reset();
    const q = this.current;
    if (q.t === "playing" && q.human) return;
    if (q.t === "over") this.reset();
    else if (q.t === "playing") this.flow.pause();
    if (this.current.t === "offer" && this.visible) this.logEvent("offer_dismissed");
    this.close();
  }

  /** "Look again" on the setup screen: the agents' folders are read afresh. */
  private async lookAgain(): Promise<void> {
    const agents = await this.agentStatus();
    if (!agents || this.current.t !== "setup") return;
    this.agents = agents;
    this.changed();
  }

  /** The tray's choices, on the card (a desktop with no tray; a second start, `ambly --menu`). */
  showMenu(items: readonly { id: string; label: string }[]): void {
    if (this.current.t === "playing" || this.current.t === "confirm") {
      void this.open();
      return;
    }
    this.reset();
    this.current = { t: "menu", items };
    void this.open();
  }

  /** The tray's "play": the game menu, or the game in progress. */
  playNow(): void {
    const t = this.current.t;
    if (t === "setup") {
      // The setup screen shown again looks for agents again.
      void this.showSetup();
      return;
    }
    if (t === "over" || t === "searching" || t === "asking" || t === "notice" || t === "menu") this.reset();
    if (this.current.t === "question") {
      void this.open();
      return;
    }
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
      // A refused setting is the reason, whole; else where to write one.
      if (this.problems.length > 0) {
        this.reset();
        this.offerOpen = true;
        void this.open();
        return;
      }
      void installDocs((c) => this.host.invoke(c)).then((docs) => {
        const text = noRelayLine("Nearby play", docs);
        return this.notice(text, Math.min(12_000, 1500 + text.length * 60));
      });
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
    return new Promise<boolean>((resolve) => {
      if (this.current.t === "confirm") {
        this.laterQuestions.push({ code, relayHost, resolve });
        return;
      }
      this.reset();
      this.askJoin(code, relayHost, resolve);
    });
  }

  /** A one-line message that goes by itself `ms` (2600 by default) after it appeared. */
  async notice(text: string, ms = NOTICE_MS): Promise<void> {
    if (this.current.t === "playing") return;
    // A question on show is answered first (a "Joined office" must not take its place).
    if (this.current.t === "confirm") {
      await new Promise<void>((done) => this.questionsDone.push(done));
      if ((this.current as Phase).t === "playing") return;
    }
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
