// Whole games between two sessions over an in-memory link, as two programs would play them: both
// sides must hold the same states throughout, whatever the timing, and rematches must agree on
// the seed and swap the seats. Then a hostile or broken program on the other end.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { BotRemote, MatchSession, type MatchOptions } from "./session.ts";
import { CORE_GAMES, timing, type GamePlay } from "./catalogue.ts";
import { chessPlay } from "./chess-play.ts";
import { PeerRemote, RematchChannel } from "./peer.ts";
import { memoryLinkPair, messageType, type MemoryLink } from "./link.ts";
import { seededRandom } from "./random.ts";
import { FakeTimers } from "../testing/fake-timers.ts";
import { GAME_IDS, type GameId, type Rng, type Seat } from "./types.ts";

const nodeSha = async (text: string) => createHash("sha256").update(text, "utf8").digest("hex");

/** The rules and bot of the games whose code comes apart, as their own scripts bring them. */
const APART: Partial<Record<GameId, GamePlay>> = { chess: chessPlay };

/** A game's rules and bot from the catalogue, those that come apart included. */
function playOf(game: GameId): GamePlay {
  const play = CORE_GAMES[game].play;
  const apart = APART[game];
  if (play !== "apart") return play;
  assert.ok(apart, `${game}: its rules come apart, and this test has not been given them`);
  return apart;
}

test("every game has its row in the catalogue, and its rules to play here", () => {
  assert.deepEqual(Object.keys(CORE_GAMES).sort(), [...GAME_IDS].sort());
  for (const game of GAME_IDS) assert.equal(typeof playOf(game).rules.newState, "function", game);
});

/** The random players of a game with a clock let it fall once they have made this many moves. */
const CLOCK_GAME_PLAYS = 30;
const maxPlays = (game: GameId) => (CORE_GAMES[game].clockMs ? CLOCK_GAME_PLAYS : undefined);

interface Side {
  name: string;
  session: MatchSession;
  states: string[];
  plays: number;
}

/** One program: builds each match's session on the shared link and plays random legal moves. */
class Program {
  side: Side | null = null;
  seeds: number[] = [];
  seats: Seat[] = [];
  finished: Side[] = [];
  readonly rematch: RematchChannel;
  private idCount = 0;

  constructor(
    readonly name: string,
    readonly link: MemoryLink,
    readonly game: GameId,
    readonly timers: FakeTimers,
    readonly rng: Rng,
    readonly hashDelayMax: number,
  ) {
    this.rematch = new RematchChannel(
      link,
      {
        onBoth: (seed) => this.start(seed, this.seats.at(-1) === 0 ? 1 : 0),
        onLeft: () => {},
        onTimeout: () => assert.fail(`${name}: rematch timed out`),
      },
      { timers, rng },
    );
  }

  start(seed: number, seat: Seat): void {
    if (this.side) this.finished.push(this.side);
    this.seeds.push(seed);
    this.seats.push(seat);
    const rules = playOf(this.game).rules;
    const limit = maxPlays(this.game);
    const remote = new PeerRemote(this.link, rules.simultaneous === true, {
      sha256Hex: (t) => new Promise((res) => this.timers.setTimeout(() => res(nodeSha(t)), Math.floor(this.rng() * this.hashDelayMax))),
      randomUuid: () => `${this.name}-${++this.idCount}-${Math.floor(this.rng() * 1e9)}`,
    });
    const opts: MatchOptions = { ...timing(CORE_GAMES[this.game]), mySeat: seat, seed, timers: this.timers, rng: this.rng };
    const side: Side = { name: this.name, session: undefined as unknown as MatchSession, states: [], plays: 0 };
    let thinking = false;
    const onChange = () => {
      const s = side.session;
      if (!s) return;
      const text = JSON.stringify(s.state);
      if (side.states.at(-1) !== text) side.states.push(text);
      if (!s.humanToMove || thinking) return;
      const move = () => {
        if (!s.humanToMove) return;
        if (limit !== undefined && side.plays >= limit) return s.flag();
        // Now and then the player lets the move timer decide.
        if (s.moveMs !== null && this.rng() < 0.05) return;
        const moves = s.game.legalMoves(s.state);
        side.plays++;
        s.play(moves[Math.floor(this.rng() * moves.length)]);
      };
      // Some answers come at once, from inside the change callback, as a quick program's might.
      if (this.rng() < 0.2) return move();
      thinking = true;
      this.timers.setTimeout(() => {
        thinking = false;
        move();
      }, Math.floor(this.rng() * 40));
    };
    side.session = new MatchSession(rules as never, remote, onChange, opts);
    side.states.push(JSON.stringify(side.session.state));
    this.side = side;
    side.session.resume();
    onChange(); // the card draws the new game once, which is when its player first looks

  }
}

async function untilBothOver(timers: FakeTimers, a: Program, b: Program, label: string): Promise<void> {
  for (let step = 0; step < 2000; step++) {
    if (a.side!.session.outcome && b.side!.session.outcome) return;
    await timers.advance(500);
  }
  const show = (p: Program) => JSON.stringify({ seat: p.side!.session.mySeat, state: p.side!.session.state, h: p.side!.session.humanToMove, plays: p.side!.plays, out: p.side!.session.outcome });
  assert.fail(`${label}: the game did not end ${show(a)} ${show(b)}`);
}

function assertSame(a: Side, b: Side, label: string): void {
  assert.deepEqual(a.session.outcome, b.session.outcome, `${label}: outcomes`);
  assert.deepEqual(a.states, b.states, `${label}: state sequences`);
  assert.notEqual(a.session.mySeat, b.session.mySeat, `${label}: seats`);
  const mine = a.session.personal;
  const theirs = b.session.personal;
  if (a.session.game.id !== "blackjack") {
    const flip = { won: "lost", lost: "won", drew: "drew" } as const;
    assert.equal(theirs, flip[mine!], `${label}: personal results mirror each other`);
  }
}

describe("two programs play whole games over an in-memory link", () => {
  for (const game of GAME_IDS) {
    test(`${game}: same states on both sides, rematches with swapped seats and one seed`, async () => {
      const runs = game === "chess" ? 4 : 20;
      for (let run = 0; run < runs; run++) {
        const rng = seededRandom(1000 * GAME_IDS.indexOf(game) + run);
        const timers = new FakeTimers();
        // Links with no delay and with a delay; hashing from instant to slower than the link.
        const delayMs = run % 3 === 0 ? undefined : Math.floor(rng() * 30);
        const [la, lb] = memoryLinkPair(delayMs === undefined ? {} : { timers, delayMs });
        const hashMax = [1, 5, 60][run % 3]!;
        const a = new Program("A", la, game, timers, rng, hashMax);
        const b = new Program("B", lb, game, timers, rng, hashMax);
        const seed = Math.floor(rng() * 2147483647);
        const seatA: Seat = rng() < 0.5 ? 0 : 1;
        a.start(seed, seatA);
        b.start(seed, seatA === 0 ? 1 : 0);
        const label = `${game} run ${run}`;
        for (let match = 0; match < 3; match++) {
          await untilBothOver(timers, a, b, `${label} match ${match}`);
          assertSame(a.side!, b.side!, `${label} match ${match}`);
          if (match === 2) break;
          a.side!.session.release();
          b.side!.session.release();
          const before = a.seeds.length;
          a.rematch.request();
          await timers.advance(Math.floor(rng() * 3000));
          b.rematch.request();
          for (let i = 0; i < 100 && (a.seeds.length === before || b.seeds.length === before); i++) await timers.advance(10);
          assert.equal(a.seeds.at(-1), b.seeds.at(-1), `${label}: rematch seeds`);
          assert.notEqual(a.seats.at(-1), a.seats.at(-2), `${label}: A changed seats`);
        }
      }
    });
  }
});

describe("a player against each bot", () => {
  test("every game against its bot plays to its end", async () => {
    for (const game of GAME_IDS) {
      for (let run = 0; run < (game === "chess" ? 2 : 4); run++) {
        const rng = seededRandom(77 + run);
        const timers = new FakeTimers();
        const { rules, bot } = playOf(game);
        const limit = maxPlays(game);
        const remote = new BotRemote(bot() as never, { timers, rng });
        let plays = 0;
        const session: MatchSession = new MatchSession(rules as never, remote, () => {}, {
          seed: run,
          timers,
          rng,
          moveMs: CORE_GAMES[game].moveMs ?? null,
        });
        session.resume();
        const label = `${game} run ${run}`;
        for (let step = 0; step < 500 && !session.outcome; step++) {
          if (session.humanToMove) {
            if (limit !== undefined && plays >= limit) session.flag();
            else {
              const moves = session.game.legalMoves(session.state);
              plays++;
              session.play(moves[Math.floor(rng() * moves.length)]);
            }
          }
          // The bot may move several times in a row (a blackjack hand); each answer is due
          // within its longest think delay.
          await timers.advance(3000);
          if (!session.outcome && !session.humanToMove) assert.notEqual(remote.timer, null, `${label}: the bot is thinking`);
        }
        assert.ok(session.outcome, label);
      }
    }
  });
});

/** Our program's session on one end; the test speaks for the other program on the raw end. */
function hostile<G extends GameId>(game: G, mySeat: Seat = 0) {
  const timers = new FakeTimers();
  const [mine, theirs] = memoryLinkPair();
  const rules = playOf(game).rules;
  const remote = new PeerRemote(mine, rules.simultaneous === true, { sha256Hex: nodeSha, randomUuid: () => "our-nonce" });
  const session = new MatchSession(rules as never, remote, () => {}, { mySeat, seed: 1, timers }) as MatchSession;
  session.resume();
  return { timers, mine, theirs, session };
}

describe("a hostile or broken program on the other end", () => {
  test("malformed, non-object and unknown messages are ignored and the game goes on", async () => {
    for (const game of GAME_IDS) {
      const { timers, theirs, session } = hostile(game, 1);
      for (const junk of [5, null, "move", [1, 2], { t: 5 }, { move: 4 }, { t: "move" }, { t: "commit", h: 5 }, { t: "reveal", move: "rock" }, { t: "rematch", r: {} }, { t: "challenge" }, { t: "" }]) {
        theirs.sendRaw(junk);
      }
      await timers.advance(100);
      assert.equal(session.outcome, null, game);
      assert.deepEqual(session.state, session.game.newState(1), game);
    }
    // And the game still plays after all that.
    const { timers, theirs, session } = hostile("tictactoe", 1);
    theirs.sendRaw("junk");
    theirs.send({ t: "move", move: 4 });
    await timers.advance(0);
    assert.equal((session.state as { board: unknown[] }).board[4], 0);
  });

  test("a move out of turn is dropped; an illegal move or a move of the wrong shape forfeits them as gone", async () => {
    const outOfTurn = hostile("tictactoe", 0);
    outOfTurn.theirs.send({ t: "move", move: 4 });
    await outOfTurn.timers.advance(0);
    assert.deepEqual([outOfTurn.session.outcome, outOfTurn.session.humanToMove], [null, true]);

    const rows: Array<[GameId, unknown]> = [
      ["tictactoe", 9],
      ["tictactoe", "4"],
      ["blackjack", "double"],
      ["chess", "e4"],
      ["chess", null],
      ["chess", { from: "e2", to: "e5" }],
    ];
    for (const [game, move] of rows) {
      const { timers, theirs, session } = hostile(game, 1);
      theirs.send({ t: "move", move });
      await timers.advance(0);
      assert.deepEqual([session.forfeited, session.opponentLeft, session.personal], [0, true, "won"], `${game} ${JSON.stringify(move)}`);
    }
  });

  test("a reveal that does not match its commit ends the game: they left", async () => {
    const { timers, theirs, session, mine } = hostile("rps", 0);
    theirs.send({ t: "commit", h: await nodeSha('"rock"|n') });
    session.play("scissors");
    await timers.advance(0);
    assert.deepEqual(theirs.received.map(messageType), ["commit", "reveal"]);
    theirs.send({ t: "reveal", move: "paper", nonce: "n" });
    await timers.advance(0);
    assert.deepEqual([session.opponentLeft, session.personal], [true, "won"]);
    assert.deepEqual((session.state as { picks: unknown[] }).picks, ["scissors", null], "the changed throw was not used");
    assert.equal(mine.isClosed, false, "the link is left to the card");
  });

  test("a revealed throw that is no throw at all forfeits them; a second commit cannot replace the first", async () => {
    const bogus = hostile("rps", 1);
    bogus.session.play("rock");
    bogus.theirs.send({ t: "commit", h: await nodeSha("42|n") });
    bogus.theirs.send({ t: "reveal", move: 42, nonce: "n" });
    await bogus.timers.advance(0);
    assert.deepEqual([bogus.session.opponentLeft, bogus.session.personal], [true, "won"]);

    const twice = hostile("rps", 1);
    twice.theirs.send({ t: "commit", h: await nodeSha('"paper"|1') });
    twice.theirs.send({ t: "commit", h: await nodeSha('"scissors"|2') });
    twice.session.play("rock");
    await twice.timers.advance(0);
    twice.theirs.send({ t: "reveal", move: "scissors", nonce: "2" });
    await twice.timers.advance(0);
    assert.equal(twice.session.opponentLeft, true, "switching to a second commit is caught");
  });
});
