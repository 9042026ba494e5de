import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { MemoryLink, type MessageLink } from "./link.ts";
import { ASK_WAIT_MS, Matchmaker, QUESTION_MS, findOpponent, type PeerMatch, type Question } from "./matchmaker.ts";
import type { GameId } from "./types.ts";
import type { PeerEntry, Transport } from "./transport.ts";
import { FakeTimers, settle } from "../testing/fake-timers.ts";
import { MemoryNetwork, type MemoryTransport } from "../testing/memory-network.ts";
import { PeerRemote } from "./peer.ts";
import { MatchSession } from "./session.ts";
import { ticTacToeRules } from "./tictactoe.ts";

/** A transport whose roster the test sets and whose far link ends the test drives by hand. */
class HandTransport implements Transport {
  list: PeerEntry[] = [];
  inboundCb: ((peer: PeerEntry, link: MessageLink) => void) | null = null;
  changedCbs: Array<() => void> = [];
  /** The far end of every link the matchmaker opened, with the time it was opened. */
  far: { peerId: string; end: MemoryLink; at: number }[] = [];

  constructor(
    readonly name: string,
    private readonly timers: FakeTimers,
  ) {}
  peers(): PeerEntry[] {
    return this.list;
  }
  onInbound(cb: (peer: PeerEntry, link: MessageLink) => void): void {
    this.inboundCb = cb;
  }
  onPeersChanged(cb: () => void): void {
    this.changedCbs.push(cb);
  }
  connect(peerId: string): MessageLink {
    const [near, end] = MemoryLink.pair();
    this.far.push({ peerId, end, at: this.timers.now() });
    return near;
  }
  close(): void {}
  setPeers(list: PeerEntry[]): void {
    this.list = list;
    for (const cb of this.changedCbs) cb();
  }
  /** Another player opens a link to the matchmaker; returns that player's end. */
  dial(peer: PeerEntry): MemoryLink {
    const [end, near] = MemoryLink.pair();
    this.inboundCb?.(peer, near);
    return end;
  }
  farTo(peerId: string): MemoryLink[] {
    return this.far.filter((f) => f.peerId === peerId).map((f) => f.end);
  }
}

const types = (link: MemoryLink) => link.received.map((m) => (m as { t: string }).t);

function handRig(opts: { available?: (game: GameId) => boolean; id?: string } = {}) {
  const timers = new FakeTimers();
  const lan = new HandTransport("lan", timers);
  const incoming: PeerMatch[] = [];
  const mm = new Matchmaker({
    transports: [lan],
    me: { id: opts.id ?? "m", name: "Mia" },
    isAvailable: opts.available ?? (() => true),
    onIncoming: (m) => incoming.push(m),
    timers,
    random: () => 0.25,
  });
  const ctl = new AbortController();
  return { timers, lan, mm, incoming, ctl };
}

const CHALLENGE = { t: "challenge", game: "tictactoe", seed: 99, yourSeat: 1, name: "Mallory" } as const;

/** A player with a matchmaker on one or two in-memory networks, and a card that tracks its state. */
interface Player {
  id: string;
  mm: Matchmaker;
  nets: MemoryTransport[];
  available: boolean;
  incoming: PeerMatch[];
}

function player(id: string, nets: MemoryNetwork[], timers: FakeTimers): Player {
  const p: Player = { id, mm: undefined as unknown as Matchmaker, nets: [], available: true, incoming: [] };
  p.nets = nets.map((n) => n.join({ id, name: id.toUpperCase() }));
  p.mm = new Matchmaker({
    transports: p.nets,
    me: { id, name: id.toUpperCase() },
    isAvailable: () => p.available,
    onIncoming: (m) => {
      p.available = false;
      p.incoming.push(m);
    },
    timers,
  });
  return p;
}

/** Searches like the card: a match found takes the card off the menu. */
async function search(p: Player, game: GameId, signal = new AbortController().signal): Promise<PeerMatch | null> {
  const m = await p.mm.find(game, signal);
  if (m) p.available = false;
  return m;
}

function assertAgree(a: PeerMatch, b: PeerMatch, ids: [string, string]): void {
  assert.equal(a.id, ids[1]);
  assert.equal(b.id, ids[0]);
  assert.equal(a.game, b.game);
  assert.equal(a.seed, b.seed);
  assert.equal(a.mySeat + b.mySeat, 1);
  assert.equal(a.via, b.via);
}

describe("matchmakers meeting each other", () => {
  // "Zed" sorts before "adam" by code unit (capitals first), though not alphabetically.
  for (const [first, second] of [
    ["adam", "Zed"],
    ["Zed", "adam"],
    ["p1", "p2"],
  ] as const) {
    test(`${first} and ${second} search at once: one match, the lower id challenges`, async () => {
      const timers = new FakeTimers();
      const lan = new MemoryNetwork("lan");
      const a = player(first, [lan], timers);
      const b = player(second, [lan], timers);
      const found = Promise.all([search(a, "chess"), search(b, "chess")]);
      await timers.advance(10);
      const [ma, mb] = await found;
      assert.ok(ma && mb);
      assertAgree(ma, mb, [first, second]);
      const lower = first < second ? a : b;
      const lowerMatch = lower === a ? ma : mb;
      assert.ok(lower.nets[0]!.opened.some((o) => o.link === lowerMatch.link), "the lower id opened the match's link");
      assert.equal(lan.pairId(ma.link), lan.pairId(mb.link));
      assert.deepEqual([a.incoming, b.incoming], [[], []]);
      assert.equal(a.mm.outgoing.size + b.mm.outgoing.size, 0);
    });
  }

  test("a chess searcher declines tic-tac-toe; a player on the menu takes it through onIncoming", async () => {
    const timers = new FakeTimers();
    const lan = new MemoryNetwork("lan");
    const ttt = player("a", [lan], timers);
    const chess = player("b", [lan], timers);
    const menu = player("c", [lan], timers);
    const tttFound = search(ttt, "tictactoe");
    const chessStop = new AbortController();
    const chessFound = search(chess, "chess", chessStop.signal);
    await timers.advance(300);
    const m = await tttFound;
    assert.ok(m);
    assert.equal(m.id, "c");
    assert.equal(menu.incoming.length, 1);
    assertAgree(m, menu.incoming[0]!, ["a", "c"]);
    assert.equal(menu.incoming[0]!.game, "tictactoe");
    const toChess = ttt.nets[0]!.opened.find((o) => o.peerId === "b")!.link as MemoryLink;
    assert.deepEqual(types(toChess), ["decline"]);
    assert.ok(chess.nets[0]!.opened.length >= 3, "the declined chess search keeps asking every 120 ms");
    chessStop.abort();
    assert.equal(await chessFound, null);
  });

  test("with a round trip longer than the reservation, the challenger's game ends at once as left", async () => {
    const timers = new FakeTimers();
    const lan = new MemoryNetwork("lan", timers, () => 1000);
    const a = player("a", [lan], timers);
    const b = player("b", [lan], timers);
    const found = search(a, "tictactoe");
    await timers.advance(2000); // the challenge took 1 s, the accept 1 s: start goes out now
    const m = await found;
    assert.ok(m);
    const session = new MatchSession(ticTacToeRules, new PeerRemote(m.link, false), () => {}, {
      seed: m.seed,
      mySeat: m.mySeat,
      moveMs: 10000,
      timers,
    });
    session.resume();
    // The start reaches b at 3 s, after its 1500 ms reservation lapsed; b's close is back at 4 s.
    await timers.advance(2001);
    assert.deepEqual([b.incoming, session.opponentLeft], [[], true]);
  });

  test("a player on both transports is challenged once, over the first transport", async () => {
    const timers = new FakeTimers();
    const lan = new MemoryNetwork("lan");
    const relay = new MemoryNetwork("relay");
    const a = player("a", [lan, relay], timers);
    const b = player("b", [lan, relay], timers);
    const relayOnly = player("r", [relay], timers);
    relayOnly.available = false;
    const found = search(a, "rps");
    await timers.advance(10);
    const m = await found;
    assert.equal(m?.via, "lan");
    assert.deepEqual(
      [...a.nets[0]!.opened, ...a.nets[1]!.opened].map((o) => o.peerId),
      ["b", "r"],
    );
    assert.equal(b.incoming[0]?.via, "lan");
  });
});

describe("challenging", () => {
  test("tiers wait 80 ms a step above 1; a delayed player is skipped if the search ended", async () => {
    const { timers, lan, mm, ctl } = handRig();
    lan.list = [
      { id: "t3", name: "T", tier: 3 },
      { id: "t1", name: "O", tier: 1 },
      { id: "t2", name: "W", tier: 2 },
      { id: "t0", name: "Z" },
      { id: "m", name: "Me" },
    ];
    void mm.find("rps", ctl.signal);
    await timers.advance(200);
    assert.deepEqual(
      lan.far.map((f) => [f.peerId, f.at]),
      [
        ["t1", 0],
        ["t0", 0],
        ["t2", 80],
        ["t3", 160],
      ],
    );
    ctl.abort();
    const again = new AbortController();
    lan.far = [];
    void mm.find("rps", again.signal);
    again.abort();
    await timers.advance(200);
    assert.deepEqual(
      lan.far.map((f) => f.peerId),
      ["t1", "t0"],
    );
  });

  test("a challenge carries game, seed, the other seat and the local name; roster changes bring new players in", async () => {
    const { timers, lan, mm, ctl } = handRig();
    void mm.find("blackjack", ctl.signal);
    assert.equal(lan.far.length, 0);
    lan.setPeers([{ id: "b", name: "Bob" }]);
    lan.setPeers([{ id: "b", name: "Bob" }, { id: "c", name: "Cy" }]);
    await settle();
    assert.deepEqual(
      lan.far.map((f) => [f.peerId, f.end.received]),
      [
        ["b", [{ t: "challenge", game: "blackjack", seed: Math.floor(0.25 * 2147483647), yourSeat: 1, name: "Mia" }]],
        ["c", [{ t: "challenge", game: "blackjack", seed: Math.floor(0.25 * 2147483647), yourSeat: 1, name: "Mia" }]],
      ],
    );
    void timers;
  });

  test("a decline is asked again 120 ms later, for as long as the search runs", async () => {
    const { timers, lan, mm, ctl } = handRig();
    lan.list = [{ id: "b", name: "Bob" }];
    const seen: number[] = [];
    const answerAll = () => {
      for (const f of lan.far) {
        if (f.end.received.length === 1 && !f.end.sent.length) {
          seen.push(timers.now());
          f.end.send({ t: "decline" });
        }
      }
    };
    const found = mm.find("chess", ctl.signal);
    for (let t = 0; t < 500; t += 10) {
      await timers.advance(10);
      answerAll();
    }
    ctl.abort();
    await timers.advance(1000);
    answerAll();
    assert.deepEqual(seen, [10, 130, 250, 370, 490]);
    assert.equal(await found, null);
    assert.ok(lan.far.every((f) => f.end.isClosed), "each declined link was closed");
  });

  test("the first accept gets start; every other challenged player gets cancel and the link closes", async () => {
    const { lan, mm, ctl } = handRig();
    lan.list = ["b", "c", "d"].map((id) => ({ id, name: id }));
    const found = mm.find("tictactoe", ctl.signal);
    await settle();
    lan.farTo("c")[0]!.send({ t: "accept" });
    const m = await found;
    await settle();
    assert.equal(m?.id, "c");
    assert.equal(m?.mySeat, 0);
    assert.deepEqual(
      ["b", "c", "d"].map((id) => [id, types(lan.farTo(id)[0]!), lan.farTo(id)[0]!.isClosed]),
      [
        ["b", ["challenge", "cancel"], true],
        ["c", ["challenge", "start"], false],
        ["d", ["challenge", "cancel"], true],
      ],
    );
    lan.farTo("c")[0]!.send({ t: "accept" });
    await settle();
    assert.deepEqual(types(lan.farTo("c")[0]!), ["challenge", "start"], "a repeated accept cannot cancel the game");
    assert.equal(m?.link && (m.link as MemoryLink).isClosed, false);
  });

  test("aborting a search answers none and cancels every open challenge", async () => {
    const { lan, mm, ctl } = handRig();
    lan.list = [{ id: "b", name: "Bob" }];
    const found = mm.find("rps", ctl.signal);
    await settle();
    ctl.abort();
    assert.equal(await found, null);
    await settle();
    assert.deepEqual(types(lan.farTo("b")[0]!), ["challenge", "cancel"]);
    const late = mm.find("rps", ctl.signal);
    assert.equal(await late, null, "an already aborted signal ends the search at once");
  });

  test("a new find ends the previous one with none", async () => {
    const { mm } = handRig();
    const first = mm.find("rps", new AbortController().signal);
    void mm.find("chess", new AbortController().signal);
    assert.equal(await first, null);
  });
});

describe("being challenged", () => {
  const declines: [string, Partial<{ available: (game: GameId) => boolean; searching: GameId }>, Record<string, unknown>][] = [
    ["card not available", { available: () => false }, CHALLENGE],
    ["card cannot take this game yet", { available: (game) => game !== "chess" }, { ...CHALLENGE, game: "chess" }],
    ["searching another game", { searching: "chess" }, CHALLENGE],
    ["unknown game", {}, { ...CHALLENGE, game: "poker" }],
    ["seed out of range", {}, { ...CHALLENGE, seed: 2147483647 }],
    ["seat not 0 or 1", {}, { ...CHALLENGE, yourSeat: 2 }],
  ];
  for (const [name, state, challenge] of declines) {
    test(`declines: ${name}`, async () => {
      const { lan, mm } = handRig({ available: state.available ?? (() => true) });
      if (state.searching) void mm.find(state.searching, new AbortController().signal);
      const end = lan.dial({ id: "b", name: "Bob" });
      end.send(challenge as never);
      await settle();
      assert.deepEqual(types(end), ["decline"]);
      assert.equal(end.isClosed, true);
      assert.equal(mm.reserved, null);
    });
  }

  test("accepts, names the opponent from the roster, and starts the match on start", async () => {
    const { lan, incoming } = handRig();
    const end = lan.dial({ id: "b", name: "Bob" });
    end.send(CHALLENGE);
    await settle();
    assert.deepEqual(types(end), ["accept"]);
    end.send({ t: "challenge", game: "rps", seed: 1, yourSeat: 0, name: "x" });
    end.send({ t: "start" });
    await settle();
    assert.deepEqual(types(end), ["accept"], "a second challenge on the link is ignored");
    assert.equal(incoming.length, 1);
    const m = incoming[0]!;
    assert.deepEqual(
      { id: m.id, game: m.game, seed: m.seed, mySeat: m.mySeat, peer: m.peer, via: m.via },
      { id: "b", game: "tictactoe", seed: 99, mySeat: 1, peer: { id: "b", name: "Bob" }, via: "lan" },
    );
  });

  test("while reserved: other challenges are declined, no new challenges go out, own accepts are cancelled", async () => {
    const { timers, lan, mm, ctl } = handRig();
    lan.list = [{ id: "c", name: "Cy" }];
    const found = mm.find("tictactoe", ctl.signal);
    await settle();
    const bob = lan.dial({ id: "b", name: "Bob" });
    bob.send(CHALLENGE);
    await settle();
    assert.ok(mm.reserved);
    const eve = lan.dial({ id: "e", name: "Eve" });
    eve.send(CHALLENGE);
    lan.setPeers([{ id: "c", name: "Cy" }, { id: "d", name: "Di" }]);
    lan.farTo("c")[0]!.send({ t: "accept" });
    await settle();
    assert.deepEqual(types(eve), ["decline"]);
    assert.deepEqual(types(lan.farTo("c")[0]!), ["challenge", "cancel"]);
    assert.equal(lan.farTo("d").length, 0);
    bob.send({ t: "start" });
    const m = await found;
    assert.equal(m?.id, "b");
    void timers;
  });

  test("an accept whose start never comes frees the player after 1500 ms and its search goes on", async () => {
    const { timers, lan, mm, ctl } = handRig();
    const found = mm.find("tictactoe", ctl.signal);
    const bob = lan.dial({ id: "b", name: "Bob" });
    bob.send(CHALLENGE);
    await timers.advance(10);
    lan.setPeers([{ id: "c", name: "Cy" }]);
    await timers.advance(1489);
    assert.ok(mm.reserved);
    assert.equal(lan.far.length, 0);
    await timers.advance(1);
    assert.equal(mm.reserved, null);
    assert.deepEqual(lan.far.map((f) => [f.peerId, f.at]), [["c", 1500]]);
    assert.equal(bob.isClosed, false, "a release leaves the link open");
    bob.send({ t: "start" });
    await timers.advance(10);
    // Bob's program now plays on this link: closing it tells Bob at once that nobody is there.
    assert.deepEqual([types(bob), bob.isClosed], [["accept", "bye"], true], "a late start is turned away");
    lan.farTo("c")[0]!.send({ t: "accept" });
    assert.equal((await found)?.id, "c", "the late start was ignored");
  });

  test("a start that no reservation waits for closes its link; one on a started game's link does not", async () => {
    const { lan, incoming } = handRig();
    const stray = lan.dial({ id: "s", name: "Sam" });
    stray.send({ t: "start" });
    await settle();
    assert.deepEqual([types(stray), stray.isClosed], [["bye"], true]);

    const bob = lan.dial({ id: "b", name: "Bob" });
    bob.send(CHALLENGE);
    bob.send({ t: "start" });
    bob.send({ t: "start" });
    await settle();
    assert.equal(incoming.length, 1);
    assert.deepEqual([types(bob), bob.isClosed], [["accept"], false], "the game's link stays open");
  });

  test("cancel or a closed link releases the reservation at once", async () => {
    for (const end of ["cancel", "close"] as const) {
      const { lan, mm } = handRig();
      const bob = lan.dial({ id: "b", name: "Bob" });
      bob.send(CHALLENGE);
      await settle();
      assert.ok(mm.reserved);
      if (end === "cancel") bob.send({ t: "cancel" });
      else bob.close();
      await settle();
      assert.equal(mm.reserved, null, end);
    }
  });

  test("crossing challenges: the higher id withdraws its own and accepts; the lower id declines", async () => {
    for (const [me, them, answer] of [
      ["b", "a", "accept"],
      ["a", "b", "decline"],
    ] as const) {
      const { lan, mm } = handRig({ id: me });
      lan.list = [{ id: them, name: them }];
      void mm.find("tictactoe", new AbortController().signal);
      await settle();
      const mine = lan.farTo(them)[0]!;
      const theirs = lan.dial({ id: them, name: them });
      theirs.send(CHALLENGE);
      await settle();
      assert.deepEqual(types(theirs), [answer], me);
      assert.deepEqual(types(mine), answer === "accept" ? ["challenge", "cancel"] : ["challenge"], me);
      assert.equal(mm.outgoing.has(them), answer === "decline");
    }
  });

  test("a start for another game than the running search ends it with none and plays the promise", async () => {
    const { lan, mm, incoming } = handRig();
    const bob = lan.dial({ id: "b", name: "Bob" });
    bob.send({ ...CHALLENGE, game: "chess" });
    await settle();
    const found = mm.find("tictactoe", new AbortController().signal);
    bob.send({ t: "start" });
    assert.equal(await found, null);
    assert.equal(incoming.length, 1);
    assert.equal(incoming[0]!.game, "chess");
  });

  test("a start for the searched game ends the search with the match instead of onIncoming", async () => {
    const { lan, mm, incoming } = handRig();
    const bob = lan.dial({ id: "b", name: "Bob" });
    bob.send(CHALLENGE);
    await settle();
    const found = mm.find("tictactoe", new AbortController().signal);
    bob.send({ t: "start" });
    assert.equal((await found)?.seed, 99);
    assert.equal(incoming.length, 0);
  });
});

describe("findOpponent", () => {
  const never = () => new Promise<null>(() => {});
  const fakeMatch = (id: string): PeerMatch => {
    const [link] = MemoryLink.pair();
    return { id, game: "rps", seed: 1, mySeat: 0, peer: { id, name: id }, link, via: "lan" };
  };

  test("with nobody listed the bot comes exactly at the limit", async () => {
    const timers = new FakeTimers();
    const { mm } = handRig();
    let result: unknown;
    void findOpponent("rps", { finders: { net: (g, s) => mm.find(g, s) }, timeoutMs: 420, botName: () => "Ben", timers }).then(
      (r) => (result = r),
    );
    await timers.advance(419);
    assert.equal(result, undefined);
    await timers.advance(1);
    assert.deepEqual(result, { kind: "bot", name: "Ben" });
    assert.equal(mm.seeking, null, "the matchmaker's search was aborted");
  });

  test("no finders: a bot at once; all finders empty or failing: a bot before the limit", async () => {
    const timers = new FakeTimers();
    assert.deepEqual(await findOpponent("rps", { botName: () => "Ann", timers }), { kind: "bot", name: "Ann" });
    const r = findOpponent("rps", {
      finders: { a: async () => null, b: () => Promise.reject(new Error("down")), c: () => { throw new Error("sync"); } },
      timeoutMs: 6000,
      botName: () => "Ann",
      timers,
    });
    await timers.advance(1);
    assert.deepEqual(await r, { kind: "bot", name: "Ann" });
  });

  test("a failing finder is ignored; a person found in time wins, once", async () => {
    const timers = new FakeTimers();
    const m = fakeMatch("bob");
    let names = 0;
    const r = findOpponent("rps", {
      finders: {
        broken: () => Promise.reject(new Error("x")),
        net: async () => m,
        slow: never,
      },
      timeoutMs: 500,
      botName: () => `bot${names++}`,
      timers,
    });
    await timers.advance(600);
    assert.deepEqual(await r, { kind: "human", id: "bob", via: "net", peer: m });
    assert.equal(names, 0);
  });

  test("every finder is aborted on settling; a person found too late is let go", async () => {
    const timers = new FakeTimers();
    const m = fakeMatch("bob");
    let signal: AbortSignal | undefined;
    let deliver: (v: PeerMatch) => void = () => {};
    const r = findOpponent("rps", {
      finders: {
        net: (_g, s) => {
          signal = s;
          return new Promise((res) => (deliver = res));
        },
      },
      timeoutMs: 400,
      botName: () => "Ben",
      timers,
    });
    await timers.advance(400);
    assert.equal((await r).kind, "bot");
    assert.equal(signal?.aborted, true);
    deliver(m);
    await settle();
    assert.equal((m.link as MemoryLink).isClosed, true);
  });
});

/** A player whose card asks: `questions` collects what it was asked, `answer` decides at once or later. */
function asker(id: string, nets: MemoryNetwork[], timers: FakeTimers, canAsk = () => true) {
  const p = player(id, nets, timers);
  const questions: Question[] = [];
  const gone: Question[] = [];
  p.mm = new Matchmaker({
    transports: p.nets,
    me: { id, name: id.toUpperCase() },
    isAvailable: () => p.available,
    onIncoming: (m) => {
      p.available = false;
      p.incoming.push(m);
    },
    ask: (q) => {
      if (!canAsk()) return false;
      questions.push(q);
      q.onGone(() => gone.push(q));
      return true;
    },
    timers,
  });
  return { ...p, p, questions, gone };
}

describe("asking a player who is not searching", () => {
  test("the question names the challenger and game; Play starts the same game on both sides", async () => {
    const timers = new FakeTimers();
    const lan = new MemoryNetwork("lan");
    const a = asker("ann", [lan], timers);
    const b = asker("bob", [lan], timers);
    let asking = 0;
    const found = a.mm.ask("chess", new AbortController().signal, "bob", () => asking++);
    await settle();
    assert.equal(b.questions.length, 1);
    assert.equal(b.questions[0]!.peer.name, "ANN");
    assert.equal(b.questions[0]!.game, "chess");
    assert.equal(asking, 1, "the challenger hears that the question is on screen");
    assert.deepEqual(b.p.incoming, [], "nothing starts before the answer");
    b.questions[0]!.answer(true);
    await settle();
    const ma = await found;
    assert.ok(ma);
    assert.equal(b.p.incoming.length, 1);
    assertAgree(ma, b.p.incoming[0]!, ["ann", "bob"]);
    assert.deepEqual(b.gone, [], "an answered question is not reported gone");
  });

  for (const [how, act] of [
    ["Not now", async (_t: FakeTimers, q: Question) => q.answer(false)],
    ["silence", async (t: FakeTimers) => t.advance(QUESTION_MS)],
  ] as const) {
    test(`${how} declines: the asker gets none well before its own wait ends`, async () => {
      const timers = new FakeTimers();
      const lan = new MemoryNetwork("lan");
      const a = asker("ann", [lan], timers);
      const b = asker("bob", [lan], timers);
      let result: PeerMatch | null | undefined;
      void a.mm.ask("rps", new AbortController().signal).then((m) => (result = m));
      await settle();
      const started = timers.now();
      await act(timers, b.questions[0]!);
      await settle();
      assert.equal(result, null);
      assert.ok(timers.now() - started < ASK_WAIT_MS);
      assert.deepEqual(b.p.incoming, []);
      assert.equal(b.mm.question, null);
      assert.equal(b.gone.length, how === "silence" ? 1 : 0, "silence takes the question off the screen");
      // A late "Play" after the decline does nothing.
      b.questions[0]!.answer(true);
      await settle();
      assert.deepEqual(b.p.incoming, []);
    });
  }

  test("the asker giving up takes the question away", async () => {
    const timers = new FakeTimers();
    const lan = new MemoryNetwork("lan");
    const a = asker("ann", [lan], timers);
    const b = asker("bob", [lan], timers);
    const ctl = new AbortController();
    const found = a.mm.ask("rps", ctl.signal);
    await settle();
    ctl.abort();
    assert.equal(await found, null);
    await settle();
    assert.equal(b.gone.length, 1);
    b.questions[0]!.answer(true);
    await settle();
    assert.deepEqual(b.p.incoming, []);
  });

  test("a player who cannot be asked now (in a game, hidden) declines at once", async () => {
    const timers = new FakeTimers();
    const lan = new MemoryNetwork("lan");
    const a = asker("ann", [lan], timers);
    asker("bob", [lan], timers, () => false);
    const found = a.mm.ask("rps", new AbortController().signal);
    await settle();
    assert.equal(await found, null);
    assert.equal(timers.now(), 0);
  });

  test("a challenge that wants an answer at once never becomes a question: declined", async () => {
    const timers = new FakeTimers();
    const lan = new MemoryNetwork("lan");
    const old = player("old", [lan], timers);
    const b = asker("bob", [lan], timers);
    const ctl = new AbortController();
    const found = old.mm.find("chess", ctl.signal);
    await timers.advance(500);
    ctl.abort();
    assert.equal(await found, null);
    assert.deepEqual(b.questions, []);
    assert.deepEqual(b.p.incoming, []);
  });

  test("two players searching the same game meet at once, without a question", async () => {
    const timers = new FakeTimers();
    const lan = new MemoryNetwork("lan");
    const a = asker("ann", [lan], timers);
    const b = asker("bob", [lan], timers);
    const [ma, mb] = await Promise.all([a.mm.find("chess", new AbortController().signal), b.mm.find("chess", new AbortController().signal)]);
    assert.ok(ma && mb);
    assertAgree(ma, mb, ["ann", "bob"]);
    assert.deepEqual([a.questions, b.questions], [[], []]);
  });

  test("a player searching the game asked for takes the waiting challenge at once", async () => {
    const timers = new FakeTimers();
    const lan = new MemoryNetwork("lan");
    const a = asker("ann", [lan], timers);
    const b = asker("zed", [lan], timers);
    const mb = b.mm.find("tictactoe", new AbortController().signal);
    const ma = await a.mm.ask("tictactoe", new AbortController().signal, "zed");
    assert.ok(ma);
    assertAgree(ma, (await mb)!, ["ann", "zed"]);
    assert.deepEqual(b.questions, []);
  });

  test("an older program that accepts at once still matches an asker", async () => {
    const timers = new FakeTimers();
    const lan = new MemoryNetwork("lan");
    const a = asker("ann", [lan], timers);
    const old = player("old", [lan], timers);
    const ma = await a.mm.ask("rps", new AbortController().signal);
    assert.ok(ma);
    await settle();
    assertAgree(ma, old.incoming[0]!, ["ann", "old"]);
  });

  test("available lists each player once, the LAN first, then the relay closest first", () => {
    const timers = new FakeTimers();
    const lan = new MemoryNetwork("lan");
    const relay = new MemoryNetwork("relay");
    const a = player("ann", [lan, relay], timers);
    lan.join({ id: "bob", name: "Bob" });
    relay.join({ id: "bob", name: "Bob" });
    relay.join({ id: "far", name: "Far", tier: 3 });
    relay.join({ id: "near", name: "Near", tier: 1 });
    assert.deepEqual(
      a.mm.available().map((p) => `${p.name}/${p.via}`),
      ["Bob/lan", "Near/relay", "Far/relay"],
    );
  });
});
