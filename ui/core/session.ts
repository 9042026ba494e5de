// One game seen from the local player's seat: the state, the turn order, the local move timer,
// blind Rock Paper Scissors throws and forfeits. The opponent sits behind a `Remote`: a bot
// (`BotRemote`) or another person's program (`PeerRemote`); the session treats both alike.
import type { Bot, GameRules, Personal, Remote, Result, Rng, Seat } from "./types.ts";
import { otherSeat } from "./types.ts";
import { realTimers, type TimerHandle, type Timers } from "./timers.ts";

export type ForfeitReason = "left" | "timeout";

export interface MatchOptions<S = unknown, M = unknown> {
  /** Default 0. */
  mySeat?: Seat;
  /** Default: the current time in ms modulo 2147483647. */
  seed?: number;
  /** The local player's limit per move; absent or 0 means none. */
  moveMs?: number | null;
  /** The move played when the limit runs out; a random legal move where it gives none. */
  timeoutMove?: (state: S) => M | null | undefined;
  timers?: Timers;
  /** For the random timed-out move. */
  rng?: Rng;
}

const sameMove = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

/**
 * How far past the move limit the opponent's move may come before the opponent counts as gone.
 * Their own program plays a move for them when their limit runs out, so a move that has not come
 * by then plus this much (the way there and back, a busy machine) is not coming: the program is
 * stuck or does not play fair. Games without a limit per move (chess) end on the clock instead.
 */
export const STALL_GRACE_MS = 5000;

export class MatchSession<S = unknown, M = unknown> {
  state: S;
  prev: S;
  lastMove: M | null = null;
  lastMoveBy: Seat | null = null;
  forfeited: Seat | null = null;
  forfeitReason: ForfeitReason = "left";
  readonly mySeat: Seat;
  readonly theirSeat: Seat;
  readonly moveMs: number | null;
  humanTimer: TimerHandle | null = null;
  /** Runs while the opponent is to move in a game with a move limit; see `STALL_GRACE_MS`. */
  stallTimer: TimerHandle | null = null;
  turnStart: number | null = null;
  carried = 0;
  committed = false;
  pending: M | null = null;
  private readonly timers: Timers;
  private readonly rng: Rng;

  constructor(
    readonly game: GameRules<S, M>,
    readonly remote: Remote<S, M>,
    readonly onChange: () => void,
    readonly opts: MatchOptions<S, M> = {},
  ) {
    this.mySeat = opts.mySeat ?? 0;
    this.theirSeat = otherSeat(this.mySeat);
    this.moveMs = opts.moveMs ? opts.moveMs : null;
    this.timers = opts.timers ?? realTimers;
    this.rng = opts.rng ?? Math.random;
    this.state = game.newState(opts.seed ?? Date.now() % 2147483647);
    this.prev = this.state;
    // A remote that is already gone calls back at once: everything above must be in place.
    remote.onMove((move) => this.remoteMove(move));
    remote.onGone(() => {
      if (!this.outcome) this.forfeit(this.theirSeat, "left");
    });
    remote.onFlag(() => {
      if (!this.outcome) this.forfeit(this.theirSeat, "timeout");
    });
  }

  get simultaneous(): boolean {
    return this.game.simultaneous === true;
  }

  get outcome(): Result {
    if (this.forfeited !== null) return { winner: otherSeat(this.forfeited) };
    return this.game.result(this.state);
  }

  get personal(): Personal | null {
    const outcome = this.outcome;
    if (!outcome) return null;
    if (this.forfeited !== null) return this.forfeited === this.mySeat ? "lost" : "won";
    if (this.game.personal) return this.game.personal(this.state, this.mySeat);
    if (outcome.winner === "draw") return "drew";
    return outcome.winner === this.mySeat ? "won" : "lost";
  }

  get humanToMove(): boolean {
    if (this.outcome) return false;
    if (this.simultaneous) return !this.committed;
    return this.game.turn(this.state) === this.mySeat;
  }

  get opponentLeft(): boolean {
    return this.forfeited === this.theirSeat && this.forfeitReason === "left";
  }

  get timedOut(): "me" | "them" | null {
    if (this.forfeited === null || this.forfeitReason !== "timeout") return null;
    return this.forfeited === this.mySeat ? "me" : "them";
  }

  get elapsedMs(): number {
    return this.turnStart === null ? 0 : this.timers.now() - this.turnStart;
  }

  /** The local player's move. A move the rules refuse, or one made out of turn, is ignored. */
  play(move: M): void {
    if (!this.humanToMove) return;
    if (this.simultaneous) {
      if (!this.isLegalForMe(move)) return;
      this.stopTimer();
      this.carried = 0;
      this.remote.sendMove(move);
      this.committed = true;
      if (this.mySeat === 0) this.apply(move, 0);
      else if (this.game.turn(this.state) === 1) this.apply(move, 1); // seat 0's throw is already in
      else {
        this.pending = move;
        this.onChange();
      }
    } else {
      let next: S;
      try {
        next = this.game.applyMove(this.state, move);
      } catch {
        return;
      }
      this.stopTimer();
      this.carried = 0;
      this.remote.sendMove(move);
      this.takeState(next, move, this.mySeat);
    }
    this.handOver();
  }

  resume(): void {
    this.armTimer();
    this.remote.resume();
    this.handOver();
  }

  pause(): void {
    if (this.humanTimer !== null) this.carried = this.elapsedMs;
    this.stopTimer();
    this.stopStall();
    this.remote.pause();
  }

  /** Ends the game with `seat` losing. Once the game has an outcome, nothing changes it. */
  forfeit(seat: Seat, reason: ForfeitReason = "left"): void {
    if (this.outcome) return;
    this.pause();
    this.forfeited = seat;
    this.forfeitReason = reason;
    this.onChange();
  }

  /** The local player's chess clock ran out. */
  flag(): void {
    if (this.outcome) return;
    this.remote.sendFlag();
    this.forfeit(this.mySeat, "timeout");
  }

  /** Abandons the game; the opponent is told. */
  close(): void {
    this.pause();
    this.remote.close();
  }

  /** Gives up the remote after the game has ended, leaving its link for a rematch. */
  release(): void {
    this.pause();
    this.remote.release();
  }

  private isLegalForMe(move: M): boolean {
    if (this.simultaneous && this.mySeat === 1 && this.game.turn(this.state) === 0) {
      // Seat 0's throw is not known yet, so the move cannot be applied; check it against the list.
      return this.game.legalMoves(this.state).some((m) => sameMove(m, move));
    }
    try {
      this.game.applyMove(this.state, move);
      return true;
    } catch {
      return false;
    }
  }

  private remoteMove(move: M): void {
    if (this.outcome) return;
    const seat = this.simultaneous && this.mySeat === 1 ? 0 : this.theirSeat;
    if (this.game.turn(this.state) !== seat) return;
    // Only the rules' refusal counts against the opponent: whatever the redraw after a legal move
    // does, it must not hand the local player a win.
    let next: S;
    try {
      next = this.game.applyMove(this.state, move);
    } catch {
      // The opponent's program sent a move the rules refuse: as good as leaving.
      this.forfeit(this.theirSeat, "left");
      return;
    }
    this.takeState(next, move, seat);
    if (this.simultaneous && this.pending !== null) {
      // Seat 0's throw is in: the local throw held back can be applied now.
      const mine = this.pending;
      this.pending = null;
      this.apply(mine, 1);
    }
    this.handOver();
  }

  private apply(move: M, seat: Seat): void {
    this.takeState(this.game.applyMove(this.state, move), move, seat);
  }

  /** Takes the state that `move` by `seat` led to. */
  private takeState(next: S, move: M, seat: Seat): void {
    this.prev = this.state;
    this.state = next;
    this.lastMove = move;
    this.lastMoveBy = seat;
    if (this.simultaneous && this.game.turn(next) === 0) this.committed = false;
    if (seat === this.theirSeat) {
      this.carried = 0;
      this.stopStall();
    }
    this.armTimer();
    this.onChange();
  }

  private handOver(): void {
    if (!this.outcome && this.game.turn(this.state) === this.theirSeat) {
      this.remote.yourTurn(this.state);
      this.armStall();
    }
  }

  /** The opponent owes a move: their turn, and (in a blind game) the local throw is in. */
  private awaitingOpponent(): boolean {
    return !this.outcome && !this.humanToMove && this.game.turn(this.state) === this.theirSeat;
  }

  /** Starts the wait for the opponent's move; a wait already running keeps its deadline. */
  private armStall(): void {
    if (this.stallTimer !== null || this.moveMs === null || !this.awaitingOpponent()) return;
    this.stallTimer = this.timers.setTimeout(() => {
      this.stallTimer = null;
      if (this.awaitingOpponent()) this.forfeit(this.theirSeat, "left");
    }, this.moveMs + STALL_GRACE_MS);
  }

  private stopStall(): void {
    if (this.stallTimer !== null) this.timers.clearTimeout(this.stallTimer);
    this.stallTimer = null;
  }

  private armTimer(): void {
    this.stopTimer();
    if (this.moveMs === null || !this.humanToMove) return;
    this.turnStart = this.timers.now() - this.carried;
    this.humanTimer = this.timers.setTimeout(() => this.timeUp(), Math.max(0, this.moveMs - this.carried));
  }

  private stopTimer(): void {
    if (this.humanTimer !== null) this.timers.clearTimeout(this.humanTimer);
    this.humanTimer = null;
    this.turnStart = null;
  }

  private timeUp(): void {
    this.humanTimer = null;
    this.carried = 0;
    const chosen = this.opts.timeoutMove?.(this.state);
    if (chosen !== null && chosen !== undefined && this.isLegalForMe(chosen)) {
      this.play(chosen);
      return;
    }
    const moves = this.game.legalMoves(this.state);
    if (moves.length > 0) this.play(moves[Math.floor(this.rng() * moves.length)]!);
  }
}

export interface BotRemoteOptions {
  timers?: Timers;
  rng?: Rng;
}

/** A bot as the opponent: asked when it is its turn, answering after its think delay. */
export class BotRemote<S = unknown, M = unknown> implements Remote<S, M> {
  cb: ((move: M) => void) | null = null;
  timer: TimerHandle | null = null;
  pending: S | null = null;
  private readonly timers: Timers;
  private readonly rng: Rng;

  constructor(
    readonly bot: Bot<S, M>,
    opts: BotRemoteOptions = {},
  ) {
    this.timers = opts.timers ?? realTimers;
    this.rng = opts.rng ?? Math.random;
  }

  onMove(cb: (move: M) => void): void {
    this.cb = cb;
  }
  // A bot never leaves, and its chess clock is judged by the card.
  onGone(): void {}
  onFlag(): void {}
  sendMove(): void {}
  sendFlag(): void {}

  yourTurn(state: S): void {
    this.pending = state;
    this.schedule();
  }

  pause(): void {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
  }

  /** The think delay starts again from zero, with a new random length. */
  resume(): void {
    this.schedule();
  }

  release(): void {
    this.pause();
    this.pending = null;
    this.cb = null;
  }

  close(): void {
    this.release();
  }

  private schedule(): void {
    if (this.timer !== null || this.pending === null) return;
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      const state = this.pending;
      this.pending = null;
      if (state !== null && this.cb) this.cb(this.bot.chooseMove(state, this.rng));
    }, this.bot.thinkDelayMs(this.rng));
  }
}
