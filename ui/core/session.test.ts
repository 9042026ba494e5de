import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { BotRemote, MatchSession, STALL_GRACE_MS, type MatchOptions } from "./session.ts";
import { FakeTimers } from "../testing/fake-timers.ts";
import { ticTacToeRules } from "./tictactoe.ts";
import { rpsRules } from "./rps.ts";
import { blackjackRules } from "./blackjack.ts";
import { chessRules } from "./chess.ts";
import { rpsBot } from "./bots.ts";
import type { Bot, GameRules, Remote } from "./types.ts";

/** A remote driven by hand: records what the session tells it and delivers what the test says. */
class HandRemote<S, M> implements Remote<S, M> {
  sent: M[] = [];
  flags = 0;
  turns: S[] = [];
  calls: string[] = [];
  moveCb: ((m: M) => void) | null = null;
  goneCb: (() => void) | null = null;
  flagCb: (() => void) | null = null;
  constructor(private goneAlready = false) {}
  onMove(cb: (m: M) => void) {
    this.moveCb = cb;
  }
  onGone(cb: () => void) {
    this.goneCb = cb;
    if (this.goneAlready) cb();
  }
  onFlag(cb: () => void) {
    this.flagCb = cb;
  }
  sendMove(m: M) {
    this.sent.push(m);
  }
  sendFlag() {
    this.flags++;
  }
  yourTurn(s: S) {
    this.turns.push(s);
  }
  pause() {
    this.calls.push("pause");
  }
  resume() {
    this.calls.push("resume");
  }
  close() {
    this.calls.push("close");
  }
  release() {
    this.calls.push("release");
  }
  deliver(m: M) {
    this.moveCb!(m);
  }
}

function setup<S, M>(game: GameRules<S, M>, opts: MatchOptions<S, M> = {}, remote = new HandRemote<S, M>()) {
  const timers = new FakeTimers();
  let changes = 0;
  const session = new MatchSession(game, remote, () => changes++, { seed: 1, timers, rng: () => 0.5, ...opts });
  return { session, remote, timers, changes: () => changes };
}

describe("move timer", () => {
  test("paused after 3000 of 10000 ms, it fires 7000 ms after resume with a random free cell", async () => {
    const { session, remote, timers } = setup(ticTacToeRules, { moveMs: 10000, rng: () => 0.99 });
    session.resume();
    await timers.advance(3000);
    session.pause();
    assert.equal(session.carried, 3000);
    assert.equal(session.elapsedMs, 0, "no move is being timed while paused");
    await timers.advance(60000);
    assert.deepEqual(remote.sent, []);
    session.resume();
    assert.equal(session.elapsedMs, 3000);
    await timers.advance(6999);
    assert.deepEqual(remote.sent, []);
    await timers.advance(1);
    assert.deepEqual(remote.sent, [8], "the last free cell under rng 0.99 goes out like any move");
    assert.equal(session.state.board[8], 0);
    assert.equal(session.humanToMove, false);
    assert.equal(session.elapsedMs, 0);
  });

  test("resume while the local timer runs restarts the full limit, since nothing was carried", async () => {
    const { session, remote, timers } = setup(ticTacToeRules, { moveMs: 10000 });
    session.resume();
    await timers.advance(4000);
    session.resume();
    await timers.advance(9999);
    assert.deepEqual(remote.sent, []);
    await timers.advance(1);
    assert.equal(remote.sent.length, 1);
  });

  test("the timeout move decides where given (blackjack stands); a refused one falls back to a random move", async () => {
    const bj = setup(blackjackRules, { moveMs: 10000, timeoutMove: () => "stand" });
    bj.session.resume();
    await bj.timers.advance(10000);
    assert.deepEqual(bj.remote.sent, ["stand"]);

    const odd = setup(ticTacToeRules, { moveMs: 100, timeoutMove: () => 42, rng: () => 0 });
    odd.session.resume();
    await odd.timers.advance(100);
    assert.deepEqual(odd.remote.sent, [0]);
  });

  test("the timer runs again on the local player's next turn, counting from the opponent's move", async () => {
    const { session, remote, timers } = setup(ticTacToeRules, { moveMs: 10000 });
    session.resume();
    await timers.advance(2000);
    session.play(4);
    assert.deepEqual(remote.turns.length, 1, "the opponent is asked");
    await timers.advance(14000); // within the opponent's limit plus the stall grace
    assert.equal(remote.sent.length, 1, "no timer while the opponent thinks");
    remote.deliver(0);
    assert.equal(session.elapsedMs, 0);
    await timers.advance(1500);
    assert.equal(session.elapsedMs, 1500);
    await timers.advance(8500);
    assert.equal(remote.sent.length, 2);
  });
});

describe("blind throws", () => {
  test("as seat 1 the throw waits in pending until seat 0's arrives, then both apply in order", async () => {
    const { session, remote, timers } = setup(rpsRules, { mySeat: 1, moveMs: 5000 });
    session.resume();
    assert.equal(session.humanToMove, true);
    session.play("rock");
    assert.deepEqual([session.pending, session.committed, session.humanToMove], ["rock", true, false]);
    assert.deepEqual(remote.sent, ["rock"]);
    await timers.advance(9000);
    assert.deepEqual(remote.sent, ["rock"], "no timer while committed");
    remote.deliver("scissors");
    assert.deepEqual(session.state, { picks: [null, null], wins: [0, 1], round: 2 });
    assert.deepEqual(session.prev.picks, ["scissors", null], "prev holds seat 0's pick of the resolved round");
    assert.deepEqual([session.pending, session.committed, session.humanToMove, session.lastMoveBy], [null, false, true, 1]);
    await timers.advance(5000);
    assert.equal(remote.sent.length, 2, "the move timer runs for the next round");
  });

  test("as seat 0 against the bot, the throw applies at once and the bot answers after 500–1200 ms", async () => {
    const timers = new FakeTimers();
    const remote = new BotRemote(rpsBot, { timers, rng: () => 0 });
    const session = new MatchSession(rpsRules, remote, () => {}, { seed: 1, timers });
    session.resume();
    session.play("paper");
    assert.deepEqual(session.state.picks, ["paper", null]);
    await timers.advance(499);
    assert.deepEqual(session.state.picks, ["paper", null]);
    await timers.advance(1);
    assert.deepEqual(session.state, { picks: [null, null], wins: [1, 0], round: 2 }, "the bot threw rock at rng 0");
  });
});

describe("opponent's moves and departures", () => {
  test("a move out of turn is dropped and the game goes on", () => {
    const { session, remote } = setup(ticTacToeRules);
    session.resume();
    remote.deliver(3);
    assert.equal(session.state.board[3], null);
    session.play(0);
    remote.deliver(4);
    remote.deliver(5);
    assert.deepEqual(session.state.board.slice(0, 6), [0, null, null, null, 1, null]);
    assert.equal(session.outcome, null);
  });

  test("a move the rules refuse forfeits the opponent as having left", () => {
    const { session, remote } = setup(ticTacToeRules, { mySeat: 1 });
    session.resume();
    remote.deliver("4" as unknown as number);
    assert.deepEqual([session.outcome, session.personal, session.opponentLeft, session.timedOut], [{ winner: 1 }, "won", true, null]);
    assert.ok(remote.calls.includes("pause"));
  });

  test("forfeits by flag, by the local clock and by departure; nothing changes a decided game", () => {
    const theirs = setup(ticTacToeRules);
    theirs.remote.flagCb!();
    assert.deepEqual([theirs.session.timedOut, theirs.session.opponentLeft, theirs.session.personal], ["them", false, "won"]);
    theirs.remote.goneCb!();
    assert.equal(theirs.session.forfeitReason, "timeout");

    const mine = setup(ticTacToeRules);
    mine.session.flag();
    mine.session.flag();
    assert.deepEqual([mine.session.timedOut, mine.session.personal, mine.remote.flags], ["me", "lost", 1]);
    mine.remote.goneCb!();
    assert.deepEqual([mine.session.forfeited, mine.session.forfeitReason], [0, "timeout"]);
    mine.session.play(0);
    assert.deepEqual(mine.remote.sent, [], "no moves after the end");

    const gone = setup(ticTacToeRules, {}, new HandRemote(true));
    assert.equal(gone.changes(), 1, "an already gone opponent forfeits during construction");
    assert.equal(gone.session.opponentLeft, true);
  });

  test("personal results: blackjack asks the rules; a draw is drew; a rules win follows the seat", () => {
    const bj = setup(blackjackRules, { seed: 1, mySeat: 1 });
    // Seed 1: seat 0 holds 16, seat 1 holds 20, the dealer 11.
    bj.remote.deliver("stand");
    bj.session.play("stand");
    assert.deepEqual(bj.session.outcome, { winner: "draw" });
    assert.equal(bj.session.personal, blackjackRules.personal!(bj.session.state, 1));

    const ttt = setup(ticTacToeRules, { mySeat: 1 });
    for (const [who, cell] of [["them", 0], ["me", 3], ["them", 1], ["me", 4], ["them", 2]] as const) {
      if (who === "me") ttt.session.play(cell);
      else ttt.remote.deliver(cell);
    }
    assert.deepEqual([ttt.session.outcome, ttt.session.personal, ttt.session.humanToMove], [{ winner: 0 }, "lost", false]);
  });

  test("close and release pause and hand the remote its ending without changing the outcome", () => {
    const { session, remote } = setup(ticTacToeRules);
    session.close();
    session.release();
    assert.deepEqual(remote.calls, ["pause", "close", "pause", "release"]);
    assert.equal(session.outcome, null);
  });
});

describe("BotRemote", () => {
  const counting = (): Bot<unknown, number> & { asked: number } => {
    const bot = {
      asked: 0,
      chooseMove: () => {
        bot.asked++;
        return 7;
      },
      thinkDelayMs: () => 1000,
    };
    return bot;
  };

  test("resume while the bot is to move asks it again once, after a fresh think delay", async () => {
    const timers = new FakeTimers();
    const bot = counting();
    const remote = new BotRemote(bot, { timers });
    const got: number[] = [];
    remote.onMove((m) => got.push(m));
    remote.yourTurn("state");
    await timers.advance(600);
    remote.pause();
    await timers.advance(5000);
    remote.resume();
    remote.yourTurn("state");
    await timers.advance(999);
    assert.deepEqual(got, []);
    await timers.advance(1);
    assert.deepEqual([got, bot.asked], [[7], 1]);
    await timers.advance(5000);
    assert.deepEqual(got, [7]);
  });

  test("released or closed, it never answers", async () => {
    for (const end of ["release", "close"] as const) {
      const timers = new FakeTimers();
      const bot = counting();
      const remote = new BotRemote(bot, { timers });
      const got: number[] = [];
      remote.onMove((m) => got.push(m));
      remote.yourTurn("state");
      remote[end]();
      remote.resume();
      await timers.advance(5000);
      assert.deepEqual([got, bot.asked], [[], 0], end);
    }
  });
});

describe("an opponent who never moves", () => {
  test("counts as gone once their move is STALL_GRACE_MS past the limit; a move in time resets the wait", async () => {
    const { session, remote, timers } = setup(ticTacToeRules, { moveMs: 10000 });
    session.resume();
    session.play(4);
    await timers.advance(14000);
    remote.deliver(0);
    session.play(8);
    await timers.advance(10000 + STALL_GRACE_MS - 1);
    assert.equal(session.outcome, null);
    await timers.advance(1);
    assert.deepEqual([session.opponentLeft, session.personal, session.stallTimer], [true, "won", null]);
    remote.deliver(1);
    assert.equal(session.state.board[1], null, "a move after the end changes nothing");
  });

  test("as seat 1 the wait starts with the game, and resume does not push the deadline back", async () => {
    const { session, timers } = setup(ticTacToeRules, { mySeat: 1, moveMs: 10000 });
    session.resume();
    await timers.advance(12000);
    session.resume(); // the card shows the game again
    await timers.advance(3000);
    assert.equal(session.opponentLeft, true);
  });

  test("in a blind game the wait starts only once the local throw is in", async () => {
    const { session, remote, timers } = setup(rpsRules, { mySeat: 1, moveMs: 5000 });
    session.resume();
    await timers.advance(5000);
    assert.equal(remote.sent.length, 1, "the local limit threw for us");
    await timers.advance(5000 + STALL_GRACE_MS - 1);
    assert.equal(session.outcome, null);
    await timers.advance(1);
    assert.equal(session.opponentLeft, true);
  });

  test("no wait without a move limit (chess ends on its clock), and none while paused", async () => {
    const chess = setup(chessRules);
    chess.session.resume();
    chess.session.play({ from: "e2", to: "e4" });
    await chess.timers.advance(600000);
    assert.deepEqual([chess.session.outcome, chess.timers.size], [null, 0]);

    const paused = setup(ticTacToeRules, { moveMs: 10000 });
    paused.session.resume();
    paused.session.play(4);
    paused.session.pause();
    await paused.timers.advance(60000);
    assert.equal(paused.session.outcome, null);
    paused.session.resume();
    await paused.timers.advance(10000 + STALL_GRACE_MS);
    assert.equal(paused.session.opponentLeft, true, "resumed, the wait runs in full");
  });
});

describe("a fault while drawing", () => {
  test("a redraw that throws after the opponent's legal move does not forfeit them", () => {
    const cases = [
      { game: ticTacToeRules as GameRules<any, any>, opts: { mySeat: 1 as const }, mine: null, theirs: 4 },
      { game: rpsRules as GameRules<any, any>, opts: { mySeat: 1 as const }, mine: "rock", theirs: "paper" },
    ];
    for (const { game, opts, mine, theirs } of cases) {
      const remote = new HandRemote<any, any>();
      let broken = false;
      const session = new MatchSession(game, remote, () => {
        if (broken) throw new Error("renderer fault");
      }, { seed: 1, timers: new FakeTimers(), ...opts });
      session.resume();
      if (mine !== null) session.play(mine);
      broken = true;
      assert.throws(() => remote.deliver(theirs), /renderer fault/, game.id);
      assert.deepEqual([session.outcome, session.forfeited, session.lastMoveBy], [null, null, 0], game.id);
    }
  });
});
