// Finding a person to play: challenge the players every transport lists, answer other players'
// challenges, and agree on game, seed and seats over the link that then carries the game.
//
// A challenged player promises the challenge's game and seed when it accepts. If the "start" for
// that promise arrives while the player has meanwhile begun searching for another game, the search
// ends with none and the match goes to `onIncoming`: the promised game is played (the card's
// `incoming` drops its own search), and a search never returns a match for a game it did not ask
// for, which would make the two programs build different games from one seed.
//
// A program that can ask its player (the card gives `ask`) never takes a game it did not search for
// on its own: a challenge that says it will wait ("ask": true) becomes a question to the player,
// answered "accept" or "decline" (silence declines after QUESTION_MS); one that wants an answer at
// once is declined. A challenge for the game being searched is accepted at once, as ever. The
// challenger's side of a question is `ask`: one named player, asked while the search waits.
import type { MessageLink } from "./link.ts";
import type { GameId, Seat } from "./types.ts";
import { SEED_RANGE, type ChallengeOffer } from "./wire/peer-messages.ts";
import { realTimers, type TimerHandle, type Timers } from "./timers.ts";
import type { PeerEntry, Transport } from "./transport.ts";

/** A match both programs agreed on. */
export interface PeerMatch {
  /** The opponent's id. */
  id: string;
  game: GameId;
  seed: number;
  mySeat: Seat;
  peer: PeerEntry;
  /** Carries the game from now on. */
  link: MessageLink;
  /** The transport's name: "lan" or "relay". */
  via: string;
}

export interface MatchmakerOptions {
  /** In the order they are tried: the LAN first. */
  transports: Transport[];
  me: { id: string; name: string };
  /** The card can take a match of this game now. */
  isAvailable: (game: GameId) => boolean;
  /** A challenge accepted while no search (for its game) ran has started. */
  onIncoming: (match: PeerMatch) => void;
  /**
   * Puts a waiting challenge to the player; false when they cannot be asked now (then it is
   * declined). Without it, a challenge is taken at once whenever `isAvailable` says so.
   */
  ask?: (question: Question) => boolean;
  /** How long an accepted challenge waits for its "start". */
  reserveMs?: number;
  timers?: Timers;
  random?: () => number;
}

export const RESERVE_MS = 1500;
/** How long a question waits for the player's answer before it counts as "Not now". */
export const QUESTION_MS = 10_000;
/** How long an asking challenger waits: the question's time, and the way there and back. */
export const ASK_WAIT_MS = QUESTION_MS + 2000;

/** A waiting challenge put to the player. */
export interface Question {
  /** The challenger, as the roster names it. */
  peer: PeerEntry;
  game: GameId;
  /** "Play" (true) or "Not now" (false); only the first answer counts, and none after a withdrawal. */
  answer(yes: boolean): void;
  /** Called once if the question ends without the player's answer (withdrawn, dropped, timed out). */
  onGone(cb: () => void): void;
}

/** A player who can be asked now, closest first. */
export interface Available {
  id: string;
  name: string;
  via: string;
}
export const RETRY_AFTER_DECLINE_MS = 120;
export const TIER_STEP_MS = 80;

interface Search {
  game: GameId;
  /** Asking one player: nobody else is challenged, and a decline ends the search. */
  asking: boolean;
  done(result: PeerMatch | null): void;
}

interface Pending {
  link: MessageLink;
  peer: PeerEntry;
  via: string;
  challenge: ChallengeOffer;
  timer: TimerHandle;
  gone: Array<() => void>;
}


interface Outgoing {
  search: Search;
  link: MessageLink;
  peer: PeerEntry;
  /** Answered, withdrawn or dropped: later messages on the link are not ours. */
  over: boolean;
}

interface Reservation {
  link: MessageLink;
  peer: PeerEntry;
  via: string;
  challenge: ChallengeOffer;
  timer: TimerHandle;
}

export class Matchmaker {
  seeking: Search | null = null;
  reserved: Reservation | null = null;
  /** The question on the player's screen, if any. */
  question: Pending | null = null;
  outgoing = new Map<string, Outgoing>();
  tried = new Set<string>();
  private readonly transports: Transport[];
  private readonly me: { id: string; name: string };
  private readonly isAvailable: (game: GameId) => boolean;
  private readonly onIncoming: (match: PeerMatch) => void;
  private readonly askPlayer: ((question: Question) => boolean) | undefined;
  private readonly reserveMs: number;
  private readonly timers: Timers;
  private readonly random: () => number;

  constructor(opts: MatchmakerOptions) {
    this.transports = opts.transports;
    this.me = opts.me;
    this.isAvailable = opts.isAvailable;
    this.onIncoming = opts.onIncoming;
    this.askPlayer = opts.ask;
    this.reserveMs = opts.reserveMs ?? RESERVE_MS;
    this.timers = opts.timers ?? realTimers;
    this.random = opts.random ?? Math.random;
    for (const t of this.transports) {
      t.onInbound((peer, link) => this.inbound(t, peer, link));
      t.onPeersChanged(() => this.challengeNew());
    }
  }

  /** Searches for a person to play `game`; none when the signal aborts or a newer search starts. */
  find(game: GameId, signal: AbortSignal): Promise<PeerMatch | null> {
    return this.begin(game, signal, false, () => this.challengeNew());
  }

  /**
   * Asks the player `peerId` (the closest available one when none is given) to play `game`, and
   * waits up to ASK_WAIT_MS for the answer; none when they decline, do not answer, cannot be
   * reached, or the signal aborts. Meanwhile a challenge for `game` from anyone is taken at once.
   * `onAsking` hears when their program has put the question on screen.
   */
  ask(game: GameId, signal: AbortSignal, peerId?: string, onAsking?: () => void): Promise<PeerMatch | null> {
    const target = this.available().find((p) => peerId === undefined || p.id === peerId);
    const t = target && this.transports.find((tr) => tr.name === target.via);
    const entry = t?.peers().find((p) => p.id === target!.id);
    if (!t || !entry) return Promise.resolve(null);
    return this.begin(game, signal, true, (search) => {
      const timer = this.timers.setTimeout(() => search.done(null), ASK_WAIT_MS);
      const done = search.done;
      search.done = (result) => {
        this.timers.clearTimeout(timer);
        done(result);
      };
      this.tried.add(entry.id);
      this.challenge(t, entry, search, onAsking);
    });
  }

  /** The players who can be asked now, each once: the LAN first, then the relay's, closest first. */
  available(): Available[] {
    const seen = new Set<string>([this.me.id]);
    const out: Available[] = [];
    for (const t of this.transports) {
      const peers = t.peers().map((p, i) => ({ p, i }));
      peers.sort((a, b) => (a.p.tier ?? 0) - (b.p.tier ?? 0) || a.i - b.i);
      for (const { p } of peers) {
        if (seen.has(p.id)) continue;
        seen.add(p.id);
        out.push({ id: p.id, name: p.name, via: t.name });
      }
    }
    return out;
  }

  private begin(game: GameId, signal: AbortSignal, asking: boolean, go: (search: Search) => void): Promise<PeerMatch | null> {
    this.seeking?.done(null);
    return new Promise((resolve) => {
      const onAbort = () => search.done(null);
      const search: Search = {
        game,
        asking,
        done: (result) => {
          if (this.seeking !== search) return;
          this.seeking = null;
          signal.removeEventListener("abort", onAbort);
          const open = [...this.outgoing.values()];
          this.outgoing.clear();
          for (const ch of open) {
            ch.over = true;
            ch.link.send({ t: "cancel" });
            ch.link.close();
          }
          resolve(result);
        },
      };
      this.seeking = search;
      this.tried.clear();
      if (signal.aborted) {
        search.done(null);
        return;
      }
      signal.addEventListener("abort", onAbort);
      go(search);
    });
  }

  /** Challenges every listed player not yet tried in this search. */
  private challengeNew(): void {
    const search = this.seeking;
    if (!search || search.asking || this.reserved) return;
    const still = () => this.seeking === search && !this.reserved;
    for (const t of this.transports) {
      for (const peer of t.peers()) {
        // A challenge answered at once may already have ended the search or reserved us.
        if (!still()) return;
        if (peer.id === this.me.id || this.tried.has(peer.id)) continue;
        this.tried.add(peer.id);
        const delay = TIER_STEP_MS * Math.max(0, (peer.tier ?? 0) - 1);
        if (delay === 0) this.challenge(t, peer, search);
        else this.timers.setTimeout(() => still() && this.challenge(t, peer, search), delay);
      }
    }
  }

  private challenge(t: Transport, peer: PeerEntry, search: Search, onAsking?: () => void): void {
    const link = t.connect(peer.id);
    const seed = Math.floor(this.random() * SEED_RANGE);
    const mySeat: Seat = this.random() < 0.5 ? 0 : 1;
    const ch: Outgoing = { search, link, peer, over: false };
    this.outgoing.set(peer.id, ch);
    link.onMessage((msg) => {
      if (ch.over) return;
      if (msg.t === "asking") onAsking?.();
      else if (msg.t === "accept") {
        ch.over = true;
        this.forget(ch);
        if (this.seeking !== search || this.reserved) {
          link.send({ t: "cancel" });
          link.close();
          return;
        }
        link.send({ t: "start" });
        search.done({ id: peer.id, game: search.game, seed, mySeat, peer, link, via: t.name });
      } else if (msg.t === "decline") {
        ch.over = true;
        this.forget(ch);
        link.close();
        if (search.asking) {
          search.done(null);
          return;
        }
        this.timers.setTimeout(() => {
          if (this.seeking !== search) return;
          this.tried.delete(peer.id);
          this.challengeNew();
        }, RETRY_AFTER_DECLINE_MS);
      }
    });
    link.onClose(() => {
      const was = ch.over;
      ch.over = true;
      this.forget(ch);
      // The one player asked is gone: nobody else will answer this search.
      if (!was && search.asking) search.done(null);
    });
    link.send({
      t: "challenge",
      game: search.game,
      seed,
      yourSeat: mySeat === 0 ? 1 : 0,
      name: this.me.name,
      ...(search.asking ? { ask: true } : {}),
    });
  }

  /** Drops a challenge from `outgoing`, unless a newer challenge to the same player took its place. */
  private forget(ch: Outgoing): void {
    if (this.outgoing.get(ch.peer.id) === ch) this.outgoing.delete(ch.peer.id);
  }

  private inbound(t: Transport, peer: PeerEntry, link: MessageLink): void {
    let answered = false;
    let started = false;
    link.onMessage((msg) => {
      if (started) return; // the link carries a game now
      if (msg.t === "challenge") {
        if (answered) return;
        answered = true;
        this.answer(t, peer, link, msg.offer, msg.ask);
      } else if (msg.t === "start") {
        started = this.startReserved(link);
        // The challenger now plays on this link: one we will not play on (the reservation lapsed,
        // or there never was one) is closed, so it sees at once that nobody is there.
        if (!started) {
          link.send({ t: "bye" });
          link.close();
        }
      } else if (msg.t === "cancel") this.release(link);
    });
    link.onClose(() => this.release(link));
  }

  /** Answers a challenge; one whose offer this build cannot play (none) is declined. */
  private answer(t: Transport, peer: PeerEntry, link: MessageLink, challenge: ChallengeOffer | null, mayAsk: boolean): void {
    const decline = () => {
      link.send({ t: "decline" });
      link.close();
    };
    if (!challenge || this.reserved || (this.seeking && this.seeking.game !== challenge.game)) {
      decline();
      return;
    }
    if (!this.seeking && this.askPlayer) {
      // Not searching for this game: only the player may take it, and only if the challenger waits.
      if (mayAsk && !this.question) this.putQuestion(t, peer, link, challenge);
      else decline();
      return;
    }
    if (!this.isAvailable(challenge.game)) {
      decline();
      return;
    }
    this.acceptNow(t, peer, link, challenge);
  }

  private acceptNow(t: Transport, peer: PeerEntry, link: MessageLink, challenge: ChallengeOffer): void {
    const mine = this.outgoing.get(peer.id);
    if (mine) {
      // Both challenged each other: the challenge of the player whose id sorts lower stands.
      if (this.me.id < peer.id) {
        link.send({ t: "decline" });
        link.close();
        return;
      }
      mine.over = true;
      this.outgoing.delete(peer.id);
      mine.link.send({ t: "cancel" });
      mine.link.close();
    }
    link.send({ t: "accept" });
    const timer = this.timers.setTimeout(() => this.release(link), this.reserveMs);
    this.reserved = { link, peer, via: t.name, challenge, timer };
  }

  /** Shows the challenge to the player; their answer, or QUESTION_MS of silence, answers it. */
  private putQuestion(t: Transport, peer: PeerEntry, link: MessageLink, challenge: ChallengeOffer): void {
    let answered = false;
    const q: Pending = {
      link,
      peer,
      via: t.name,
      challenge,
      gone: [],
      timer: this.timers.setTimeout(() => end(false, true), QUESTION_MS),
    };
    /** Ends the question: `yes` takes the game; `silent` tells the screen it went by itself. */
    const end = (yes: boolean, silent: boolean) => {
      if (answered || this.question !== q) return;
      answered = true;
      this.question = null;
      this.timers.clearTimeout(q.timer);
      if (silent) for (const cb of q.gone) cb();
      if (yes && !this.reserved && !(this.seeking && this.seeking.game !== challenge.game)) {
        this.acceptNow(t, peer, link, challenge);
      } else {
        link.send({ t: "decline" });
        link.close();
      }
    };
    const withdrawn = () => {
      if (answered || this.question !== q) return;
      answered = true;
      this.question = null;
      this.timers.clearTimeout(q.timer);
      for (const cb of q.gone) cb();
    };
    link.onMessage((msg) => {
      if (msg.t === "cancel") withdrawn();
    });
    link.onClose(withdrawn);
    const question: Question = {
      peer,
      game: challenge.game,
      answer: (yes) => end(yes, false),
      onGone: (cb) => q.gone.push(cb),
    };
    this.question = q;
    let shown = false;
    try {
      shown = this.askPlayer!(question);
    } catch {
      shown = false;
    }
    if (this.question !== q) return; // answered already, inside the call
    if (!shown) {
      this.question = null;
      this.timers.clearTimeout(q.timer);
      answered = true;
      link.send({ t: "decline" });
      link.close();
      return;
    }
    link.send({ t: "asking" });
  }

  /** Starts the match reserved for this link; false when the link holds no reservation. */
  private startReserved(link: MessageLink): boolean {
    const r = this.reserved;
    if (!r || r.link !== link) return false;
    this.timers.clearTimeout(r.timer);
    this.reserved = null;
    const { game, seed, yourSeat } = r.challenge;
    const match: PeerMatch = { id: r.peer.id, game, seed, mySeat: yourSeat, peer: r.peer, link, via: r.via };
    const search = this.seeking;
    if (search && search.game === game) {
      search.done(match);
      return true;
    }
    search?.done(null);
    this.onIncoming(match);
    return true;
  }

  /** Frees a reservation held for this link; the link itself stays open. */
  private release(link: MessageLink): void {
    const r = this.reserved;
    if (!r || r.link !== link) return;
    this.timers.clearTimeout(r.timer);
    this.reserved = null;
    this.challengeNew();
  }
}

export type Opponent =
  | { kind: "bot"; name: string }
  | { kind: "human"; id: string; via: string; peer: PeerMatch };

/** A way of finding a person: resolves with a match, or none when it gives up or is aborted. */
export type Finder = (game: GameId, signal: AbortSignal) => Promise<PeerMatch | null | undefined>;

export interface FindOpponentOptions {
  finders?: Record<string, Finder>;
  timeoutMs?: number;
  /** Names the bot, when a bot is chosen. */
  botName: () => string;
  timers?: Timers;
}

/** A person found by any finder within the time limit, or else a bot. */
export function findOpponent(game: GameId, options: FindOpponentOptions): Promise<Opponent> {
  const timers = options.timers ?? realTimers;
  return new Promise((resolve) => {
    const abort = new AbortController();
    let settled = false;
    const settle = (result: () => Opponent) => {
      if (settled) return;
      settled = true;
      timers.clearTimeout(timer);
      abort.abort();
      resolve(result());
    };
    const bot = () => settle(() => ({ kind: "bot", name: options.botName() }));
    const timer = timers.setTimeout(bot, options.timeoutMs ?? 6000);
    const finders = Object.entries(options.finders ?? {});
    if (finders.length === 0) {
      bot();
      return;
    }
    let running = finders.length;
    for (const [via, finder] of finders) {
      new Promise<PeerMatch | null | undefined>((res) => res(finder(game, abort.signal)))
        .then(
          (match) => {
            if (!match) return;
            // Found too late: the other player has started, so let them know at once it is off.
            if (settled) match.link.close();
            else settle(() => ({ kind: "human", id: match.id, via, peer: match }));
          },
          () => {},
        )
        .finally(() => {
          if (--running === 0) bot();
        });
    }
  });
}

/** How long an opponent search may take, and how long its progress bar runs. */
export function searchPlan(rng: () => number = Math.random): { total: number } {
  return { total: 350 + rng() * 150 };
}
