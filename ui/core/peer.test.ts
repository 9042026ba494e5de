import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { PeerRemote, RematchChannel } from "./peer.ts";
import { memoryLinkPair, messageType, type MemoryLink } from "./link.ts";
import { randomUuid, sha256Hex } from "./hash.ts";
import { FakeTimers, settle } from "../testing/fake-timers.ts";
import { MatchSession } from "./session.ts";
import { ticTacToeRules } from "./tictactoe.ts";

const nodeSha = async (text: string) => createHash("sha256").update(text, "utf8").digest("hex");
const commitOf = (move: unknown, nonce: string) => nodeSha(`${JSON.stringify(move)}|${nonce}`);

/** A PeerRemote on one end; the test speaks for the other program on the raw end. */
function rig(simultaneous: boolean, opts: { hashDelay?: number } = {}) {
  const timers = new FakeTimers();
  const [mine, theirs] = memoryLinkPair();
  let n = 0;
  const hash = opts.hashDelay
    ? (t: string) => new Promise<string>((res) => timers.setTimeout(() => res(nodeSha(t)), opts.hashDelay!))
    : nodeSha;
  const remote = new PeerRemote<unknown, unknown>(mine, simultaneous, { sha256Hex: hash, randomUuid: () => `nonce-${++n}` });
  const got: unknown[] = [];
  const events: string[] = [];
  remote.onMove((m) => got.push(m));
  remote.onGone(() => events.push("gone"));
  remote.onFlag(() => events.push("flag"));
  const heard = () => theirs.received.map((m) => messageType(m));
  return { timers, mine, theirs, remote, got, events, heard };
}

describe("hashing", () => {
  test("sha256Hex digests UTF-8 text to lowercase hex; nonces are v4 UUIDs", async () => {
    assert.equal(await sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    assert.equal(await sha256Hex('"rock"|é'), await nodeSha('"rock"|é'));
    assert.match(randomUuid(), /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });
});

describe("commit and reveal", () => {
  test("the opponent commits first and the local player throws 4 s later: commit, then reveal at once", async () => {
    const { timers, theirs, remote, got, heard } = rig(true);
    theirs.send({ t: "commit", h: await commitOf("rock", "x") });
    await timers.advance(4000);
    assert.deepEqual(heard(), []);
    remote.sendMove("paper");
    await timers.advance(0);
    assert.deepEqual(theirs.received, [
      { t: "commit", h: await commitOf("paper", "nonce-1") },
      { t: "reveal", move: "paper", nonce: "nonce-1" },
    ]);
    theirs.send({ t: "reveal", move: "rock", nonce: "x" });
    await timers.advance(0);
    assert.deepEqual(got, ["rock"]);
    assert.deepEqual([remote.mine, remote.theirCommit, remote.committed, remote.iRevealed, remote.theyRevealed], [null, null, false, false, false]);
  });

  test("a reveal that comes before its commit, or before the local commit, waits and is then accepted", async () => {
    const early = rig(true);
    early.remote.sendMove("rock");
    await early.timers.advance(0);
    early.theirs.send({ t: "reveal", move: "scissors", nonce: "s" });
    await early.timers.advance(0);
    assert.deepEqual([early.got, early.heard()], [[], ["commit"]]);
    early.theirs.send({ t: "commit", h: await commitOf("scissors", "s") });
    await early.timers.advance(0);
    assert.deepEqual([early.got, early.heard()], [["scissors"], ["commit", "reveal"]]);

    // A program that reveals before our commit reached it learns nothing and gains nothing: its
    // throw reaches the session only after the local throw.
    const eager = rig(true);
    eager.theirs.send({ t: "commit", h: await commitOf("paper", "p") });
    eager.theirs.send({ t: "reveal", move: "paper", nonce: "p" });
    await eager.timers.advance(1000);
    assert.deepEqual(eager.got, []);
    eager.remote.sendMove("rock");
    await eager.timers.advance(0);
    assert.deepEqual([eager.got, eager.heard()], [["paper"], ["commit", "reveal"]]);
  });

  test("a reveal with a changed throw or nonce counts as the opponent gone; the throw is not used", async () => {
    for (const reveal of [
      { t: "reveal", move: "paper", nonce: "n" },
      { t: "reveal", move: "rock", nonce: "m" },
    ]) {
      const { timers, theirs, remote, got, events } = rig(true);
      remote.sendMove("scissors");
      theirs.send({ t: "commit", h: await commitOf("rock", "n") });
      theirs.send(reveal);
      theirs.send({ t: "bye" });
      theirs.close();
      await timers.advance(0);
      assert.deepEqual([got, events], [[], ["gone"]], JSON.stringify(reveal));
    }
  });

  test("a reveal whose nonce is not text cannot open the commit: the opponent counts as gone", async () => {
    for (const nonce of [7, null, undefined, { n: "x" }, ["x"]]) {
      for (const early of [false, true]) {
        const { timers, theirs, remote, got, events } = rig(true);
        const reveal = { t: "reveal", move: "rock", nonce };
        if (early) theirs.send(reveal); // held until the commit arrives, then checked
        remote.sendMove("scissors");
        theirs.send({ t: "commit", h: await commitOf("rock", String(nonce)) });
        if (!early) theirs.send(reveal);
        await timers.advance(0);
        assert.deepEqual([got, events], [[], ["gone"]], `${JSON.stringify(nonce)}, early ${early}`);
      }
    }
  });

  test("an opponent who sends back our own commit counts as gone and never sees our reveal", async () => {
    const { timers, theirs, remote, got, events, heard } = rig(true);
    remote.sendMove("rock");
    await timers.advance(0);
    const [ours] = theirs.received as Array<{ h: string }>;
    theirs.send({ t: "commit", h: ours!.h });
    theirs.send({ t: "reveal", move: "rock", nonce: "nonce-1" });
    await timers.advance(0);
    assert.deepEqual([got, events, heard()], [[], ["gone"], ["commit"]]);
  });

  test("the next round's commit that arrives while a reveal is still being checked is kept", async () => {
    const { timers, theirs, remote, got } = rig(true, { hashDelay: 5 });
    remote.sendMove("rock");
    theirs.send({ t: "commit", h: await commitOf("paper", "a") });
    await timers.advance(20);
    // Their reveal and, right behind it, their next round's commit and reveal.
    theirs.send({ t: "reveal", move: "paper", nonce: "a" });
    theirs.send({ t: "commit", h: await commitOf("scissors", "b") });
    theirs.send({ t: "reveal", move: "scissors", nonce: "b" });
    await timers.advance(20);
    assert.deepEqual(got, ["paper"]);
    remote.sendMove("rock");
    await timers.advance(20);
    assert.deepEqual(got, ["paper", "scissors"]);
    assert.deepEqual(theirs.received.map((m) => messageType(m)), ["commit", "reveal", "commit", "reveal"]);
  });

  test("a second commit or reveal in a round is ignored", async () => {
    const { timers, theirs, remote, got, events } = rig(true);
    theirs.send({ t: "commit", h: await commitOf("rock", "1") });
    theirs.send({ t: "commit", h: await commitOf("paper", "2") });
    remote.sendMove("rock");
    theirs.send({ t: "reveal", move: "rock", nonce: "1" });
    theirs.send({ t: "reveal", move: "rock", nonce: "1" });
    await timers.advance(0);
    assert.deepEqual([got, events], [["rock"], []]);
  });

  test("each kind of game ignores the other kind's messages", async () => {
    const rps = rig(true);
    rps.theirs.send({ t: "move", move: "rock" });
    const ttt = rig(false);
    ttt.theirs.send({ t: "commit", h: await commitOf(4, "n") });
    ttt.theirs.send({ t: "reveal", move: 4, nonce: "n" });
    ttt.theirs.send({ t: "move", move: 4 });
    ttt.remote.sendMove(0);
    await settle();
    assert.deepEqual([rps.got, ttt.got, ttt.heard()], [[], [4], ["move"]]);
    assert.deepEqual(ttt.theirs.received, [{ t: "move", move: 0 }]);
  });
});

describe("flag, leaving and releasing", () => {
  test("flag passes both ways; bye and the link's close report the opponent gone once", async () => {
    const { timers, theirs, remote, events, heard } = rig(false);
    remote.sendFlag();
    theirs.send({ t: "flag" });
    theirs.send({ t: "bye" });
    await timers.advance(0);
    theirs.close();
    await timers.advance(0);
    assert.deepEqual([events, heard()], [["flag", "gone"], ["flag"]]);
    let late = 0;
    remote.onGone(() => late++);
    assert.equal(late, 1, "a gone callback registered afterwards is called at once");
  });

  test("a remote built on a link that has already closed reports the opponent gone at once", async () => {
    const [mine, theirs] = memoryLinkPair();
    theirs.close();
    await settle();
    assert.equal(mine.closed, true);
    const remote = new PeerRemote(mine, false);
    const session = new MatchSession(ticTacToeRules, remote, () => {}, { seed: 1, mySeat: 1, timers: new FakeTimers() });
    assert.deepEqual([session.opponentLeft, session.personal], [true, "won"]);
  });

  test("close says bye and closes the link; a commit still hashing after release is never sent", async () => {
    const closing = rig(false);
    closing.remote.close();
    await closing.timers.advance(0);
    assert.deepEqual([closing.heard(), closing.mine.isClosed, closing.theirs.isClosed, closing.events], [["bye"], true, true, []]);

    const released = rig(true, { hashDelay: 5 });
    released.remote.sendMove("rock");
    released.remote.release();
    released.remote.sendFlag();
    await released.timers.advance(50);
    assert.deepEqual(released.heard(), []);
  });

  test("after release a bye still reaches the rematch channel, not the released remote", async () => {
    const { timers, mine, theirs, remote, events } = rig(false);
    const left: string[] = [];
    new RematchChannel(mine, { onBoth: () => {}, onLeft: () => left.push("left"), onTimeout: () => {} }, { timers });
    remote.release();
    theirs.send({ t: "bye" });
    theirs.close();
    await timers.advance(0);
    assert.deepEqual([events, left], [[], ["left"]]);
  });
});

describe("rematch", () => {
  function pair(rngs: [number, number], timeoutMs?: number) {
    const timers = new FakeTimers();
    const [a, b] = memoryLinkPair();
    const log: string[] = [];
    const make = (link: MemoryLink, name: string, half: number) =>
      new RematchChannel(
        link,
        {
          onBoth: (seed) => log.push(`${name} both ${seed}`),
          onLeft: () => log.push(`${name} left`),
          onTimeout: () => log.push(`${name} timeout`),
        },
        { timers, rng: () => (half + 0.5) / 2147483647 },
      );
    return { timers, a, b, log, A: make(a, "A", rngs[0]), B: make(b, "B", rngs[1]), timeoutMs };
  }

  test("seed halves are XORed as unsigned 32-bit numbers, modulo 2147483647", async () => {
    const rows: Array<[number, number, number]> = [
      [5, 3, 6],
      [2147483646, 1, 0],
      [0, 0, 0],
      [1234567890, 987654321, (1234567890 ^ 987654321) >>> 0],
    ];
    for (const [x, y, seed] of rows) {
      const { timers, A, B, log } = pair([x, y]);
      A.request();
      B.request();
      await timers.advance(0);
      assert.deepEqual(log.sort(), [`A both ${seed}`, `B both ${seed}`], `${x} ^ ${y}`);
      await timers.advance(10000);
      assert.equal(log.length, 2, "no timeout after both agreed");
    }
  });

  test("an early request is remembered until the local player asks, or forgotten at newGame", async () => {
    const early = pair([5, 3]);
    early.B.request();
    await early.timers.advance(3000);
    early.A.request();
    assert.deepEqual(early.log, ["A both 6"], "the rematch starts at once for the one asking second");

    const forgotten = pair([5, 3]);
    forgotten.B.request();
    await forgotten.timers.advance(0);
    forgotten.A.newGame();
    forgotten.A.request();
    await forgotten.timers.advance(0);
    assert.deepEqual(forgotten.log, ["B both 6"], "B, still waiting, agrees; A does not reuse B's old half");
    await forgotten.timers.advance(4000);
    assert.deepEqual(forgotten.log, ["B both 6", "A timeout"]);
  });

  test("no answer within the wait ends in onTimeout; r given as text is ignored", async () => {
    const { timers, A, b, log } = pair([5, 3]);
    b.send({ t: "rematch", r: "3" });
    A.request();
    await timers.advance(3999);
    assert.deepEqual(log, []);
    await timers.advance(1);
    assert.deepEqual(log, ["A timeout"]);
  });

  test("hanging up says bye and closes; the other side hears onLeft once and asks no more", async () => {
    const { timers, a, b, A, B, log } = pair([5, 3]);
    B.request();
    A.hangUp();
    A.hangUp();
    await timers.advance(10000);
    assert.deepEqual(log, ["B left"]);
    assert.deepEqual(a.sent.map((m) => messageType(m)), ["bye"]);
    const sentBefore = b.sent.length;
    B.request();
    await timers.advance(10000);
    assert.deepEqual([B.left, b.sent.length, log], [true, sentBefore, ["B left"]]);
  });
});
