import { beforeEach, describe, test } from "node:test";
import assert from "node:assert/strict";
import { RelayClient, type RelayMe, type Visibility } from "./relay.ts";
import { FakeTimers } from "../testing/fake-timers.ts";
import { FakeSocket } from "../testing/fake-websocket.ts";

const ME: RelayMe = { id: "me1", name: "Ada", office: "K7M2QX", nearby: false };

function client(timers = new FakeTimers(), visibility?: Visibility) {
  let n = 0;
  const relay = new RelayClient({
    url: "wss://relay.test.invalid/ws",
    me: ME,
    WebSocket: FakeSocket,
    timers,
    newId: () => `c${n++}`,
    visibility,
  });
  return { relay, timers };
}

/** The card's visibility, switched by the test. */
class FakeCard implements Visibility {
  private shown: Array<() => void> = [];
  constructor(public isHidden: boolean) {}
  hidden(): boolean {
    return this.isHidden;
  }
  onVisible(cb: () => void): () => void {
    this.shown.push(cb);
    return () => (this.shown = this.shown.filter((f) => f !== cb));
  }
  get listeners(): number {
    return this.shown.length;
  }
  show(): void {
    this.isHidden = false;
    for (const cb of this.shown) cb();
  }
  hide(): void {
    this.isHidden = true;
  }
}

/** A client whose first socket is open, with the given players listed. */
function online(peers: unknown[] = []) {
  const c = client();
  FakeSocket.last.accept();
  FakeSocket.last.receive({ t: "peers", peers });
  FakeSocket.last.sent = [];
  return c;
}

beforeEach(() => FakeSocket.reset());

describe("relay connection", () => {
  test("hello goes first on every socket, then the queue in order; the queue survives outages", async () => {
    const { relay, timers } = client();
    assert.equal(FakeSocket.last.url, "wss://relay.test.invalid/ws");
    const link = relay.connect("bob");
    link.send({ t: "challenge", game: "rps", seed: 1, yourSeat: 0, name: "Ada" });
    FakeSocket.last.accept();
    assert.deepEqual(FakeSocket.last.sent, [
      { t: "hello", id: "me1", name: "Ada", office: "K7M2QX", nearby: false },
      { t: "fwd", to: "bob", cid: "c0", data: { t: "challenge", game: "rps", seed: 1, yourSeat: 0, name: "Ada" } },
    ]);

    FakeSocket.last.drop();
    assert.equal(link.closed, true, "a lost socket closes every link");
    relay.setNearby(true);
    const later = relay.connect("carol");
    later.send({ t: "move", move: 4 });
    await timers.advance(1000);
    assert.equal(FakeSocket.made.length, 2);
    FakeSocket.last.accept();
    assert.deepEqual(FakeSocket.last.sent, [
      { t: "hello", id: "me1", name: "Ada", office: "K7M2QX", nearby: true },
      { t: "hello", id: "me1", name: "Ada", office: "K7M2QX", nearby: true },
      { t: "fwd", to: "carol", cid: "c1", data: { t: "move", move: 4 } },
    ]);
    assert.deepEqual(relay.queue, []);
  });

  test("reconnection backs off 1, 2, 4, 8, 16, 30, 30 s, and starts again at 1 s after an open", async () => {
    const { timers } = client();
    const gaps: number[] = [];
    let last = 0;
    for (let i = 0; i < 7; i++) {
      const made = FakeSocket.made.length;
      FakeSocket.last.drop();
      while (FakeSocket.made.length === made) await timers.advance(100);
      gaps.push(timers.now() - last);
      last = timers.now();
    }
    assert.deepEqual(gaps, [1000, 2000, 4000, 8000, 16000, 30000, 30000]);
    FakeSocket.last.accept();
    FakeSocket.last.drop();
    await timers.advance(999);
    assert.equal(FakeSocket.made.length, 8);
    await timers.advance(1);
    assert.equal(FakeSocket.made.length, 9);
  });

  test("a socket that cannot even be made is retried with the same back-off", async () => {
    FakeSocket.failNext = 2;
    const { timers } = client();
    assert.equal(FakeSocket.made.length, 0);
    await timers.advance(1000);
    assert.equal(FakeSocket.made.length, 0);
    await timers.advance(2000);
    assert.equal(FakeSocket.made.length, 1);
  });

  test("close stops for good: no retry, links closed, nothing sent", async () => {
    const { relay, timers } = online([{ id: "bob", name: "Bob" }]);
    const link = relay.connect("bob");
    relay.close();
    await timers.advance(120000);
    assert.equal(FakeSocket.made.length, 1);
    assert.equal(link.closed, true);
    assert.equal(relay.stopped, true);
  });

  test("while the card is hidden an unreachable relay is not retried; showing the card retries at once", async () => {
    const card = new FakeCard(true);
    const { relay, timers } = client(new FakeTimers(), card);
    assert.equal(FakeSocket.made.length, 1, "the first connection is made hidden or not");
    relay.sendRaw({ t: "probe" });
    FakeSocket.last.drop();
    await timers.advance(600_000);
    assert.equal(FakeSocket.made.length, 1);
    assert.equal(timers.size, 0, "no timer waits while the card is hidden");

    card.show();
    assert.equal(FakeSocket.made.length, 2);
    card.show(); // a second show while connecting makes no other socket
    assert.equal(FakeSocket.made.length, 2);
    FakeSocket.last.drop();
    await timers.advance(1000);
    assert.equal(FakeSocket.made.length, 3, "shown, the back-off goes on where it was");
    FakeSocket.last.accept();
    assert.deepEqual(FakeSocket.last.sent, [
      { t: "hello", id: "me1", name: "Ada", office: "K7M2QX", nearby: false },
      { t: "probe" },
    ]);
  });

  test("a retry that falls due after the card hid waits for it to show; close ends the wait", async () => {
    for (const closeFirst of [false, true]) {
      FakeSocket.reset();
      const card = new FakeCard(false);
      const { relay, timers } = client(new FakeTimers(), card);
      FakeSocket.last.drop();
      card.hide();
      await timers.advance(120_000);
      assert.equal(FakeSocket.made.length, 1);
      assert.equal(timers.size, 0);
      if (closeFirst) relay.close();
      assert.equal(card.listeners, closeFirst ? 0 : 1, "close removes the client's visibility listener");
      card.show();
      assert.equal(FakeSocket.made.length, closeFirst ? 1 : 2);
    }
  });

  test("a visible card keeps the back-off; a connection lost while hidden is tried again only once shown", async () => {
    const card = new FakeCard(false);
    const { timers } = client(new FakeTimers(), card);
    FakeSocket.last.drop();
    await timers.advance(1000);
    assert.equal(FakeSocket.made.length, 2);
    FakeSocket.last.accept();
    card.hide();
    FakeSocket.last.drop();
    await timers.advance(60_000);
    assert.equal(FakeSocket.made.length, 2);
    card.show();
    assert.equal(FakeSocket.made.length, 3);
  });

  test("an install secret goes with every hello, on every socket", () => {
    const secret = "0f".repeat(32);
    const relay = new RelayClient({ url: "wss://relay.test.invalid/ws", me: { ...ME, secret }, WebSocket: FakeSocket, timers: new FakeTimers() });
    FakeSocket.last.accept();
    relay.setNearby(true);
    assert.deepEqual(FakeSocket.last.sent, [
      { t: "hello", id: "me1", name: "Ada", office: "K7M2QX", nearby: false, secret },
      { t: "hello", id: "me1", name: "Ada", office: "K7M2QX", nearby: true, secret },
    ]);
    relay.close();
  });

  test("office and nearby changes send a fresh hello at once when online", () => {
    const { relay } = online();
    relay.setOffice("ZZZZZZ");
    relay.setNearby(true);
    assert.deepEqual(FakeSocket.last.sent, [
      { t: "hello", id: "me1", name: "Ada", office: "ZZZZZZ", nearby: false },
      { t: "hello", id: "me1", name: "Ada", office: "ZZZZZZ", nearby: true },
    ]);
  });
});

describe("relay roster", () => {
  test("peers replace the roster; a player who left has every link closed, without a __close", () => {
    const { relay } = online([
      { id: "bob", name: "Bob" },
      { id: "carol", name: "Carol", tier: 3 },
    ]);
    let changes = 0;
    relay.onPeersChanged(() => changes++);
    const toBob = [relay.connect("bob"), relay.connect("bob")];
    const toCarol = relay.connect("carol");
    const closedSeen: string[] = [];
    toBob.forEach((l, i) => l.onClose(() => closedSeen.push(`bob${i}`)));
    toCarol.onClose(() => closedSeen.push("carol"));

    FakeSocket.last.receive({ t: "peers", peers: [{ id: "carol", name: "Carol", tier: 2 }, { bad: 1 }], where: "Berlin" });
    assert.deepEqual(relay.peers(), [{ id: "carol", name: "Carol", tier: 2 }]);
    assert.equal(relay.where, "Berlin");
    assert.deepEqual(closedSeen, ["bob0", "bob1"]);
    assert.equal(changes, 1);
    assert.deepEqual(FakeSocket.last.sent, []);

    FakeSocket.last.receive({ t: "peers", peers: [], where: 7 });
    assert.equal(relay.where, null);
    assert.deepEqual(closedSeen, ["bob0", "bob1", "carol"]);
  });

  test("a peers frame whose peers is not a list empties the roster and closes its links", () => {
    for (const peers of [undefined, null, "bob", { id: "bob", name: "Bob" }, 3]) {
      const { relay } = online([{ id: "bob", name: "Bob" }]);
      FakeSocket.last.receive({ t: "peers", peers: [{ id: "bob", name: "Bob" }], where: "Berlin" });
      let changes = 0;
      relay.onPeersChanged(() => changes++);
      const link = relay.connect("bob");
      FakeSocket.last.receive({ t: "peers", peers, where: ["Paris"] });
      const label = JSON.stringify(peers) ?? "absent";
      assert.deepEqual([relay.peers(), relay.where, link.closed, changes], [[], null, true, 1], label);
    }
  });

  test("a lost socket empties the roster but keeps where", () => {
    const { relay } = online();
    FakeSocket.last.receive({ t: "peers", peers: [{ id: "bob", name: "Bob" }], where: "Berlin" });
    let changes = 0;
    relay.onPeersChanged(() => changes++);
    FakeSocket.last.drop();
    assert.deepEqual(relay.peers(), []);
    assert.equal(relay.where, "Berlin");
    assert.equal(changes, 1);
  });
});

describe("relay links", () => {
  test("two links to the same player keep their own messages", () => {
    const { relay } = online([{ id: "bob", name: "Bob" }]);
    const a = relay.connect("bob");
    const b = relay.connect("bob");
    const got: string[] = [];
    a.onMessage((m) => got.push(`a:${(m as { t: string }).t}`));
    b.onMessage((m) => got.push(`b:${(m as { t: string }).t}`));
    FakeSocket.last.receive({ t: "fwd", from: "bob", cid: "c1", data: { t: "decline" } });
    FakeSocket.last.receive({ t: "fwd", from: "bob", cid: "c0", data: { t: "accept" } });
    assert.deepEqual(got, ["b:decline", "a:accept"]);
    b.close();
    a.send({ t: "start" });
    b.send({ t: "start" });
    assert.deepEqual(FakeSocket.last.sent, [
      { t: "fwd", to: "bob", cid: "c1", data: { t: "__close" } },
      { t: "fwd", to: "bob", cid: "c0", data: { t: "start" } },
    ]);
  });

  test("a first fwd opens an inbound link named from the roster, or Player when unlisted", () => {
    const { relay } = online([{ id: "bob", name: "Bob", tier: 1 }]);
    const inbound: { peer: unknown; msgs: unknown[] }[] = [];
    relay.onInbound((peer, link) => {
      const rec = { peer, msgs: [] as unknown[] };
      link.onMessage((m) => rec.msgs.push(m));
      inbound.push(rec);
    });
    FakeSocket.last.receive({ t: "fwd", from: "bob", cid: "x", data: { t: "challenge", game: "rps" } });
    FakeSocket.last.receive({ t: "fwd", from: "bob", cid: "x", data: { t: "start" } });
    FakeSocket.last.receive({ t: "fwd", from: "zed", cid: "y", data: { t: "challenge" } });
    assert.deepEqual(inbound, [
      { peer: { id: "bob", name: "Bob", tier: 1 }, msgs: [{ t: "challenge", offer: null, ask: false }, { t: "start" }] },
      { peer: { id: "zed", name: "Player" }, msgs: [{ t: "challenge", offer: null, ask: false }] },
    ]);
  });

  test("__close ends the link; one for an unknown key is ignored; a later fwd on the key opens anew", () => {
    const { relay } = online([{ id: "bob", name: "Bob" }]);
    const links: { closed: boolean }[] = [];
    relay.onInbound((_p, link) => links.push(link));
    FakeSocket.last.receive({ t: "fwd", from: "bob", cid: "nobody", data: { t: "__close" } });
    assert.equal(links.length, 0);
    FakeSocket.last.receive({ t: "fwd", from: "bob", cid: "x", data: { t: "challenge" } });
    FakeSocket.last.receive({ t: "fwd", from: "bob", cid: "x", data: { t: "__close" } });
    assert.equal(links[0]!.closed, true);
    assert.equal(relay.links.size, 0);
    FakeSocket.last.receive({ t: "fwd", from: "bob", cid: "x", data: { t: "challenge" } });
    assert.equal(links.length, 2);
    assert.equal(links[1]!.closed, false);
  });

  test("frames that are not JSON, not objects, or carry non-object data are dropped", () => {
    const { relay } = online([{ id: "bob", name: "Bob" }]);
    const seen: unknown[] = [];
    relay.onInbound((_p, link) => link.onMessage((m) => seen.push(m)));
    for (const frame of ["{oops", "[1,2]", "42", { t: "fwd", from: "bob", cid: "x", data: "text" }, { t: "fwd", from: "bob", cid: "x", data: [1] }, { t: "mystery" }]) {
      FakeSocket.last.receive(frame);
    }
    FakeSocket.last.receive({ t: "fwd", from: "bob", cid: "x", data: { t: "move", move: 1 } });
    assert.deepEqual(seen, [{ t: "move", move: 1 }]);
  });

  test("a listener that throws does not break the next frame", () => {
    const { relay } = online([{ id: "bob", name: "Bob" }]);
    const seen: unknown[] = [];
    relay.onInbound((_p, link) =>
      link.onMessage((m) => {
        seen.push(m);
        throw new Error("listener bug");
      }),
    );
    FakeSocket.last.receive({ t: "fwd", from: "bob", cid: "x", data: { t: "accept" } });
    FakeSocket.last.receive({ t: "fwd", from: "bob", cid: "x", data: { t: "decline" } });
    assert.equal(seen.length, 2);
  });
});
