// The messages of a game between two people's programs over a `MessageLink`: moves, blind
// throws by commit and reveal, the chess flag and leaving (`PeerRemote`), and agreeing on a
// rematch over the same link (`RematchChannel`).
import type { Remote, Rng } from "./types.ts";
import type { MessageLink, PeerMessage } from "./link.ts";
import { SEED_RANGE } from "./wire/peer-messages.ts";
import { randomUuid, sha256Hex } from "./hash.ts";
import { realTimers, type TimerHandle, type Timers } from "./timers.ts";

export interface PeerRemoteOptions {
  sha256Hex?: (text: string) => Promise<string>;
  randomUuid?: () => string;
}

/** The text a throw is committed to: its JSON text (quotes included), "|", the nonce. */
const commitText = (move: unknown, nonce: string) => `${JSON.stringify(move)}|${nonce}`;

interface Reveal {
  move: unknown;
  /** Null when the reveal held no text nonce: it cannot open a commit. */
  nonce: string | null;
}

/**
 * The opponent as another person's program. Incoming messages and local commits are handled one
 * at a time in arrival order: hashing is asynchronous, and a message that arrived while a reveal
 * was being checked (the next round's commit, say) must be seen after that check, not lost or
 * handled before it.
 */
// What the other program sends as a move is any JSON: the session's rules judge it, so it is
// passed on as `unknown`, whatever `M` the local side moves with.
export class PeerRemote<S = unknown, M = unknown> implements Remote<S, unknown> {
  moveCb: ((move: unknown) => void) | null = null;
  flagCb: (() => void) | null = null;
  goneCb: (() => void) | null = null;
  mine: { move: M; nonce: string } | null = null;
  /** The hash of the local throw once it is known, for this round. */
  myCommit: string | null = null;
  theirCommit: string | null = null;
  committed = false;
  pendingReveal: Reveal | null = null;
  iRevealed = false;
  theyRevealed = false;
  gone = false;
  dead = false;
  private readonly hash: (text: string) => Promise<string>;
  private readonly uuid: () => string;
  private readonly tasks: Array<() => void | Promise<void>> = [];
  private draining = false;
  private readonly unlisten: Array<() => void>;

  constructor(
    readonly link: MessageLink,
    readonly simultaneous: boolean,
    opts: PeerRemoteOptions = {},
  ) {
    this.hash = opts.sha256Hex ?? sha256Hex;
    this.uuid = opts.randomUuid ?? randomUuid;
    this.unlisten = [
      link.onMessage((message) => this.enqueue(() => this.receive(message))),
      link.onClose(() => this.enqueue(() => this.opponentGone())),
    ];
    // A link that closed before this game was built never calls its close listeners again.
    if (link.closed) this.gone = true;
  }

  onMove(cb: (move: unknown) => void): void {
    this.moveCb = cb;
  }

  onGone(cb: () => void): void {
    this.goneCb = cb;
    if (this.gone) cb();
  }

  onFlag(cb: () => void): void {
    this.flagCb = cb;
  }

  sendMove(move: M): void {
    if (this.dead) return;
    if (!this.simultaneous) {
      this.link.send({ t: "move", move });
      return;
    }
    if (this.mine) return; // one throw per round
    const nonce = this.uuid();
    this.mine = { move, nonce };
    const hashed = this.hash(commitText(move, nonce));
    // The commit goes out in its turn among the link's messages, once its hash is ready.
    this.enqueue(async () => {
      const h = await hashed;
      if (this.dead) return;
      this.link.send({ t: "commit", h });
      this.committed = true;
      this.myCommit = h;
      if (this.echoed()) return;
      this.tryReveal();
      await this.acceptParkedReveal();
    });
  }

  sendFlag(): void {
    if (!this.dead) this.link.send({ t: "flag" });
  }

  // The opponent's program keeps its own time.
  yourTurn(): void {}
  pause(): void {}
  resume(): void {}

  /** The local player abandons the game. */
  close(): void {
    this.stop();
    this.link.send({ t: "bye" });
    this.link.close();
  }

  /** The game is over; the link stays open for a rematch. */
  release(): void {
    this.stop();
  }

  private stop(): void {
    this.dead = true;
    for (const off of this.unlisten) off();
  }

  private enqueue(task: () => void | Promise<void>): void {
    this.tasks.push(task);
    if (!this.draining) void this.drain();
  }

  private async drain(): Promise<void> {
    this.draining = true;
    while (this.tasks.length > 0) {
      const task = this.tasks.shift()!;
      try {
        await task();
      } catch (err) {
        // A failing callback must not stall the link's later messages; report it as an
        // event listener's error would be.
        queueMicrotask(() => {
          throw err;
        });
      }
    }
    this.draining = false;
  }

  private async receive(m: PeerMessage): Promise<void> {
    // Once the opponent counts as gone the game is decided: nothing they send changes it.
    if (this.dead || this.gone) return;
    switch (m.t) {
      case "move":
        // The move is any JSON; the session hands it to the rules, which refuse a wrong shape.
        if (!this.simultaneous) this.moveCb?.(m.move);
        return;
      case "commit":
        if (!this.simultaneous || this.theirCommit !== null) return;
        this.theirCommit = m.h;
        if (this.echoed()) return;
        this.tryReveal();
        await this.acceptParkedReveal();
        return;
      case "reveal":
        if (!this.simultaneous || this.theyRevealed) return;
        await this.acceptReveal({ move: m.move, nonce: m.nonce });
        return;
      case "flag":
        this.flagCb?.();
        return;
      case "bye":
        this.opponentGone();
        return;
    }
  }

  /**
   * An opponent who sends back our own commit would reveal our own throw after ours and tie every
   * round, so the game could never end: that is not playing, and counts as leaving. Two honest
   * commits never match, their nonces being fresh random UUIDs.
   */
  private echoed(): boolean {
    if (this.myCommit === null || this.theirCommit !== this.myCommit) return false;
    this.opponentGone();
    return true;
  }

  private tryReveal(): void {
    if (!this.mine || !this.committed || this.theirCommit === null || this.iRevealed) return;
    this.iRevealed = true;
    this.link.send({ t: "reveal", move: this.mine.move, nonce: this.mine.nonce });
    this.endRoundIfDone();
  }

  private async acceptParkedReveal(): Promise<void> {
    const parked = this.pendingReveal;
    if (!parked || this.theirCommit === null || !this.committed) return;
    this.pendingReveal = null;
    await this.acceptReveal(parked);
  }

  private async acceptReveal(reveal: Reveal): Promise<void> {
    // An honest program reveals only after our commit has reached it; a reveal before that (or
    // before its own commit) waits, so the session never sees the opponent's throw before ours.
    if (this.theirCommit === null || !this.committed) {
      if (!this.pendingReveal) this.pendingReveal = reveal;
      return;
    }
    const commit = this.theirCommit;
    // A reveal that cannot open the commit leaves the round unfinishable: as good as leaving.
    const h = reveal.nonce !== null ? await this.hash(commitText(reveal.move, reveal.nonce)) : null;
    if (this.dead) return;
    if (h !== commit) {
      this.opponentGone();
      return;
    }
    this.theyRevealed = true;
    // The round is cleared before the throw is passed on: the session may throw again at once.
    this.endRoundIfDone();
    this.moveCb?.(reveal.move);
  }

  private endRoundIfDone(): void {
    if (!this.iRevealed || !this.theyRevealed) return;
    this.mine = null;
    this.myCommit = null;
    this.theirCommit = null;
    this.committed = false;
    this.pendingReveal = null;
    this.iRevealed = false;
    this.theyRevealed = false;
  }

  private opponentGone(): void {
    if (this.dead || this.gone) return;
    this.gone = true;
    this.goneCb?.();
  }
}

export interface RematchCallbacks {
  onBoth(seed: number): void;
  onLeft(): void;
  onTimeout(): void;
}

export interface RematchOptions {
  timers?: Timers;
  rng?: Rng;
}

/** Both players' consent to a rematch on the same link, and its seed made from both halves. */
export class RematchChannel {
  left = false;
  waiting = false;
  mine: number | null = null;
  theirs: number | null = null;
  timer: TimerHandle | null = null;
  private readonly timers: Timers;
  private readonly rng: Rng;

  constructor(
    readonly link: MessageLink,
    readonly cb: RematchCallbacks,
    opts: RematchOptions = {},
  ) {
    this.timers = opts.timers ?? realTimers;
    this.rng = opts.rng ?? Math.random;
    link.onMessage((message) => {
      if (this.left) return;
      if (message.t === "bye") this.otherLeft();
      else if (message.t === "rematch") {
        this.theirs = message.r;
        this.check();
      }
    });
    link.onClose(() => this.otherLeft());
  }

  request(timeoutMs = 4000): void {
    if (this.left || this.waiting) return;
    this.mine = Math.floor(this.rng() * SEED_RANGE);
    this.waiting = true;
    this.link.send({ t: "rematch", r: this.mine });
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      if (!this.waiting) return;
      this.waiting = false;
      this.cb.onTimeout();
    }, timeoutMs);
    this.check();
  }

  /** A new match started on the link: forget both requests. */
  newGame(): void {
    this.cancelTimer();
    this.mine = null;
    this.theirs = null;
    this.waiting = false;
  }

  hangUp(): void {
    this.cancelTimer();
    if (this.left) return;
    this.left = true;
    this.link.send({ t: "bye" });
    this.link.close();
  }

  private check(): void {
    if (this.mine === null || this.theirs === null) return;
    const seed = ((this.mine ^ this.theirs) >>> 0) % SEED_RANGE;
    this.newGame();
    this.cb.onBoth(seed);
  }

  private otherLeft(): void {
    if (this.left) return;
    this.left = true;
    this.cancelTimer();
    this.cb.onLeft();
  }

  private cancelTimer(): void {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
  }
}
