// A game on the card from the opponent search through the match to the result and a rematch:
// which opponent (a person found in time, else a bot), the match and its clock, the end after a
// look at the final board, and a rematch with the same person. The flow never changes the card's
// phase itself: it hands the card a step (this phase gives way to that one), which the card takes
// only while the step's starting phase is still the one it shows. What belongs to a phase but is no
// data (a search's cancelling, a game's board) the flow keeps here, by phase.
import type { Timers } from "../core/timers.ts";
import type { GameId, Personal } from "../core/types.ts";
import { nextBotName } from "../core/bot-names.ts";
import { searchPlan } from "../core/matchmaker.ts";
import type { LogEvent, OpponentSearch, PeerMatch } from "./collaborators.ts";
import { cardGame, type AnyRenderer } from "./catalogue.ts";
import { ClockRunner } from "./chess-clock.ts";
import { Rematch } from "./rematch.ts";
import { buildMatch, gameLoaded, gameReady, searchOpponent } from "./game-setup.ts";
import type { BoardSession } from "./renderers.ts";
import type { AskingPhase, OverPhase, Phase, PlayingPhase, SearchingPhase, Session } from "./phases.ts";

/** The final board stays this long before the result screen. */
const RESULT_DELAY_MS = 1400;

/** A change of phase the flow asks of the card. */
export type Step =
  /** A fresh search: whatever was on ends (back to the open game menu), then the search shows. */
  | { readonly t: "search"; readonly to: SearchingPhase }
  /** `from` gives way to `to`, if the card still shows `from`. */
  | { readonly t: "next"; readonly from: Phase; readonly to: Phase }
  /** Back to the game menu from `from` (a search that cannot go on), if the card still shows it. */
  | { readonly t: "leave"; readonly from: Phase };

/** What the flow reads on the card, and the one way it asks for a change. */
export interface FlowCard {
  /** What the card shows now; only the card changes it. */
  readonly phase: Phase;
  /** Takes a step and draws it, or lets it go when its starting phase is no longer shown. */
  apply(step: Step): void;
  /** Only the board changed: it is drawn again. */
  redrawBoard(): void;
}

export interface FlowDeps {
  mm: OpponentSearch;
  timers: Timers;
  rng: () => number;
  wallNow: () => number;
  logEvent: LogEvent;
}

export class MatchFlow {
  private readonly clock: ClockRunner;
  private readonly rematch: Rematch;
  private readonly finished = new WeakSet<PlayingPhase>();
  /** The search under way, with what stops it. */
  private search: { phase: SearchingPhase | AskingPhase; ctrl: AbortController } | null = null;
  /** Each game's board, which remembers what it drew. */
  private readonly boards = new WeakMap<Session, AnyRenderer>();

  constructor(
    private readonly card: FlowCard,
    private readonly deps: FlowDeps,
  ) {
    this.clock = new ClockRunner(deps.timers);
    this.rematch = new Rematch(
      {
        agreed: (next) => this.rematchAgreed(next),
        left: () => this.opponentLeft(),
        timedOut: () => this.rematchTimedOut(),
      },
      { timers: deps.timers, rng: deps.rng },
    );
  }

  /**
   * Searches for an opponent and plays: a person searching the same game at once; else, with a
   * colleague around (`peerId`, or the closest), that colleague is asked while the card says so;
   * else, or when they say no, a bot (under `opponentName` or a fresh name: a bot's rematch asks
   * nobody).
   */
  async start(game: GameId, opponentName?: string, peerId?: string): Promise<void> {
    const { timers, rng, logEvent } = this.deps;
    const ctrl = new AbortController();
    const plan = searchPlan(rng);
    const phase: SearchingPhase = { t: "searching", game, plan, startedAt: timers.now() };
    // The card ends what was on first (an earlier search among it), then shows this one.
    this.card.apply({ t: "search", to: phase });
    this.search = { phase, ctrl };
    logEvent("game_started", { game });
    const t0 = timers.now();
    const botName = opponentName ?? nextBotName(rng);
    // A game whose code comes apart (chess), if it has not arrived yet, gets it during the search.
    const ready = gameReady(game);
    const found = await searchOpponent(game, plan.total, botName, ctrl.signal, { mm: this.deps.mm, timers });
    const canPlay = await ready;
    if (this.search?.phase === phase) this.search = null;
    // Only this very search may take the result: a later one (even for the same game) has its own.
    if (this.card.phase !== phase || !canPlay) {
      if (found.kind === "human") found.peer.link.close();
      // The game's code could not be fetched: back to the game menu, as after a cancelled search.
      this.card.apply({ t: "leave", from: phase });
      return;
    }
    if (found.kind === "human") {
      const pm = found.peer;
      logEvent("match_resolved", { game, opponent: "human", via: pm.via, ms: Math.round(timers.now() - t0) });
      this.play(game, pm.peer.name, pm);
      return;
    }
    const ask = opponentName === undefined ? this.whomToAsk(peerId) : null;
    const pm = ask ? await this.askColleague(phase, game, ask) : null;
    if (pm === undefined) return; // the card moved on while asking
    const ms = Math.round(timers.now() - t0);
    if (pm) {
      logEvent("match_resolved", { game, opponent: "human", via: pm.via, ms, asked: true });
      this.play(game, pm.peer.name, pm);
    } else {
      logEvent("match_resolved", { game, opponent: "bot", via: "bot", ms });
      this.play(game, found.name);
    }
  }

  /** The colleague a search asks: the one picked, if still around, else the closest; none if nobody is. */
  private whomToAsk(peerId?: string): { id: string; name: string } | null {
    const around = this.deps.mm.available?.() ?? [];
    if (!this.deps.mm.ask) return null;
    return around.find((p) => p.id === peerId) ?? around[0] ?? null;
  }

  /**
   * Asks `who` while the card shows it: their match, null (no, no answer, or "Play a bot instead")
   * or undefined when the card left the wait for something else.
   */
  private async askColleague(from: SearchingPhase, game: GameId, who: { id: string; name: string }): Promise<PeerMatch | null | undefined> {
    const ctrl = new AbortController();
    let phase: AskingPhase = { t: "asking", game, name: who.name, shown: false };
    this.card.apply({ t: "next", from, to: phase });
    if (this.card.phase !== phase) return undefined;
    this.search = { phase, ctrl };
    const onAsking = () => {
      if (this.card.phase !== phase) return;
      const shown: AskingPhase = { ...phase, shown: true };
      this.card.apply({ t: "next", from: phase, to: shown });
      phase = shown;
      if (this.search?.ctrl === ctrl) this.search.phase = shown;
    };
    let pm: PeerMatch | null | undefined = null;
    try {
      pm = await this.deps.mm.ask!(game, ctrl.signal, who.id, onAsking);
    } catch {
      pm = null;
    }
    if (this.search?.ctrl === ctrl) this.search = null;
    if (this.card.phase !== phase) {
      pm?.link.close();
      return undefined;
    }
    return pm ?? null;
  }

  /** Stops the search of `phase`, if it is the one under way (its result then goes unused). */
  cancelSearch(phase: SearchingPhase | AskingPhase): void {
    if (this.search?.phase === phase) this.search.ctrl.abort();
  }

  /** "Play a bot instead": the colleague is asked no longer, and the bot plays at once. */
  botInstead(phase: AskingPhase): void {
    // The wait ends with no match while the card still shows it: the search goes on to the bot.
    if (this.search?.phase === phase) this.search.ctrl.abort();
  }

  /** An accepted challenge while no own search was waiting for it: play it now. */
  incoming(pm: PeerMatch): void {
    const p = this.card.phase;
    if (p.t === "searching" || p.t === "asking") this.cancelSearch(p);
    if (!cardGame(pm.game) || !gameLoaded(pm.game as GameId)) {
      pm.link.close();
      return;
    }
    const game = pm.game as GameId;
    this.deps.logEvent("match_resolved", { game, opponent: "human", via: pm.via, ms: 0, incoming: true });
    this.play(game, pm.peer.name, pm);
  }

  /** Starts the match against the person of `pm`, or else a bot, and shows it. */
  private play(game: GameId, opp: string, pm?: PeerMatch): void {
    if (pm) this.rematch.watch(pm);
    const { phase, board } = buildMatch(game, opp, pm, this.deps, (phase) => this.matchChanged(phase));
    this.boards.set(phase.match, board);
    this.card.apply({ t: "next", from: this.card.phase, to: phase });
    this.resume();
  }

  /** Draws the game of `phase` into `container`, keeping what its board drew there before. */
  drawBoard(phase: PlayingPhase, container: HTMLElement): void {
    this.boards.get(phase.match)?.(container, phase.match as BoardSession<any, any>);
  }

  /** The session's change callback: ends the game after 1400 ms on the final board, else redraws it. */
  private matchChanged(phase: PlayingPhase): void {
    if (this.card.phase !== phase) return;
    const match = phase.match;
    if (match.outcome && !this.finished.has(phase)) {
      this.finished.add(phase);
      this.clock.stop();
      const result: Personal = match.personal ?? "drew";
      this.deps.logEvent("game_finished", {
        game: phase.game,
        result,
        secs: Math.round((this.deps.wallNow() - phase.startedAt) / 1000),
      });
      this.deps.timers.setTimeout(() => {
        if (this.card.phase !== phase) return;
        match.release();
        const left = !!match.opponentLeft;
        const over: OverPhase = {
          t: "over",
          game: phase.game,
          opp: phase.opp,
          human: phase.human,
          left,
          forfeited: left,
          waiting: false,
          result,
          celebrate: result === "won" && !left,
          ...(match.timedOut ? { timeout: match.timedOut } : {}),
          ...(left ? {} : { final: { state: match.state, seat: match.mySeat } }),
        };
        this.card.apply({ t: "next", from: phase, to: over });
      }, RESULT_DELAY_MS);
    }
    this.card.redrawBoard();
  }

  /** Runs the game's timers again; chess also (re)starts its clock. */
  resume(): void {
    const p = this.card.phase;
    if (p.t !== "playing") return;
    // A session that ended while it was being built (the opponent already gone) still ends the game.
    if (p.match.outcome) this.matchChanged(p);
    p.match.resume();
    if (!p.clock) return;
    this.clock.run(
      { match: p.match, clock: p.clock, human: p.human },
      () => this.card.phase === p,
      () => this.card.redrawBoard(),
    );
  }

  /** Holds the game's timers and its clock. */
  pause(): void {
    const p = this.card.phase;
    if (p.t !== "playing") return;
    p.match.pause();
    this.clock.stop();
  }

  /** The game is given up: its clock stops. */
  stopClock(): void {
    this.clock.stop();
  }

  /** Leaves the person of the last game and stops the clock. */
  stop(): void {
    this.rematch.hangUp();
    this.clock.stop();
  }

  // ---- rematch ----

  /** "Rematch" on the result `over`: a bot plays again under its name; a person is asked, unless they left. */
  requestRematch(over: OverPhase): void {
    if (!over.human) {
      void this.start(over.game, over.opp);
      return;
    }
    if (!this.rematch.request()) {
      void this.start(over.game);
      return;
    }
    this.card.apply({ t: "next", from: over, to: { ...over, waiting: true } });
  }

  private rematchAgreed(next: PeerMatch): void {
    if (this.card.phase.t !== "over") return;
    const game = next.game as GameId;
    this.deps.logEvent("game_started", { game, rematch: true });
    this.play(game, next.peer.name, next);
  }

  private opponentLeft(): void {
    const p = this.card.phase;
    if (p.t !== "over") return;
    if (p.waiting) {
      this.rematch.forget();
      void this.start(p.game);
    } else {
      this.card.apply({ t: "next", from: p, to: { ...p, left: true } });
    }
  }

  private rematchTimedOut(): void {
    const p = this.card.phase;
    if (p.t !== "over") return;
    this.rematch.hangUp();
    void this.start(p.game);
  }
}
