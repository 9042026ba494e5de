// The page's three edges against hostile input: a table of bad and good values per parser, and
// random JSON that must give a typed value or a drop, never an exception.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { parsePeerMessage } from "./peer-messages.ts";
import { parseRelayFrame } from "./relay-frames.ts";
import { parseHostEvent, HOST_EVENT_NAMES } from "./host-events.ts";

const proto = (text: string): unknown => JSON.parse(text);

describe("parsePeerMessage", () => {
  const cases: Array<[string, unknown, unknown]> = [
    ["not an object", 7, null],
    ["null", null, null],
    ["an array", [{ t: "bye" }], null],
    ["no type", { move: 4 }, null],
    ["type not text", { t: 5 }, null],
    ["unknown type", { t: "late" }, null],
    ["empty type", { t: "" }, null],
    ["the relay's close is no peer message", { t: "__close" }, null],
    ["type only inherited", proto('{"__proto__":{"t":"bye"}}'), null],
    ["bye, extra fields ignored", { t: "bye", x: [1], constructor: 1 }, { t: "bye" }],
    ["move of any JSON", { t: "move", move: { from: "e2", to: "e4" } }, { t: "move", move: { from: "e2", to: "e4" } }],
    ["move null is a move", { t: "move", move: null }, { t: "move", move: null }],
    ["move without a move", { t: "move" }, null],
    ["move only under __proto__", proto('{"t":"move","__proto__":{"move":4}}'), null],
    ["commit", { t: "commit", h: "ab" }, { t: "commit", h: "ab" }],
    ["commit with a number", { t: "commit", h: 5 }, null],
    ["reveal", { t: "reveal", move: "rock", nonce: "n" }, { t: "reveal", move: "rock", nonce: "n" }],
    ["reveal with a non-text nonce opens nothing", { t: "reveal", move: "rock", nonce: 5 }, { t: "reveal", move: "rock", nonce: null }],
    ["rematch", { t: "rematch", r: 0 }, { t: "rematch", r: 0 }],
    ["rematch as text", { t: "rematch", r: "12" }, null],
    ["rematch out of range", { t: "rematch", r: 2147483647 }, null],
    ["rematch not whole", { t: "rematch", r: 1.5 }, null],
    ["rematch negative", { t: "rematch", r: -1 }, null],
    ["challenge", { t: "challenge", game: "rps", seed: 7, yourSeat: 1, name: "Ada" }, { t: "challenge", offer: { game: "rps", seed: 7, yourSeat: 1 }, ask: false }],
    ["challenge, unknown game: declined, not dropped", { t: "challenge", game: "poker", seed: 7, yourSeat: 1 }, { t: "challenge", offer: null, ask: false }],
    ["challenge, game a prototype key", { t: "challenge", game: "constructor", seed: 7, yourSeat: 1 }, { t: "challenge", offer: null, ask: false }],
    ["challenge, seed as text", { t: "challenge", game: "rps", seed: "7", yourSeat: 1 }, { t: "challenge", offer: null, ask: false }],
    ["challenge, seat as text", { t: "challenge", game: "rps", seed: 7, yourSeat: "1" }, { t: "challenge", offer: null, ask: false }],
    ["challenge that will wait for a question", { t: "challenge", game: "rps", seed: 7, yourSeat: 0, ask: true }, { t: "challenge", offer: { game: "rps", seed: 7, yourSeat: 0 }, ask: true }],
    ["challenge, ask not literally true", { t: "challenge", game: "rps", seed: 7, yourSeat: 0, ask: "yes" }, { t: "challenge", offer: { game: "rps", seed: 7, yourSeat: 0 }, ask: false }],
    ["asking", { t: "asking", extra: 1 }, { t: "asking" }],
  ];
  for (const [name, input, want] of cases) {
    test(name, () => assert.deepEqual(parsePeerMessage(input), want));
  }
});

describe("parseRelayFrame", () => {
  const frame = (v: unknown) => JSON.stringify(v);
  const cases: Array<[string, unknown, unknown]> = [
    ["not text", { t: "peers", peers: [] }, null],
    ["not JSON", "{oops", null],
    ["an array", "[1,2]", null],
    ["a number", "42", null],
    ["unknown type", frame({ t: "mystery" }), null],
    ["peers", frame({ t: "peers", peers: [{ id: "b", name: "Bob", tier: 2 }], where: "Lyon" }), { t: "peers", peers: [{ id: "b", name: "Bob", tier: 2 }], where: "Lyon" }],
    ["peers, malformed list lists nobody", frame({ t: "peers", peers: { id: "b" } }), { t: "peers", peers: [], where: null }],
    ["peers, bad entries skipped", frame({ t: "peers", peers: [{ id: "", name: "X" }, { id: 3, name: "Y" }, { id: "c", name: "C", tier: "1" }, ["c"]], where: 5 }), { t: "peers", peers: [{ id: "c", name: "C" }], where: null }],
    ["fwd", frame({ t: "fwd", from: "bob", cid: "c1", data: { t: "start" } }), { t: "fwd", from: "bob", cid: "c1", data: { t: "start" } }],
    ["fwd close", frame({ t: "fwd", from: "bob", cid: "c1", data: { t: "__close" } }), { t: "fwd", from: "bob", cid: "c1", data: { t: "__close" } }],
    ["fwd without from", frame({ t: "fwd", cid: "c1", data: { t: "start" } }), null],
    ["fwd with a number as cid", frame({ t: "fwd", from: "bob", cid: 1, data: { t: "start" } }), null],
    ["fwd with text data", frame({ t: "fwd", from: "bob", cid: "c", data: "text" }), null],
    ["fwd with array data", frame({ t: "fwd", from: "bob", cid: "c", data: [1] }), null],
    ["fwd with unknown data", frame({ t: "fwd", from: "bob", cid: "c", data: { t: "a" } }), null],
    ["fwd, from only under __proto__", '{"t":"fwd","__proto__":{"from":"bob"},"cid":"c","data":{"t":"bye"}}', null],
    ["fwd, a huge sender is still a sender", frame({ t: "fwd", from: "b".repeat(100000), cid: "c", data: { t: "bye" } }), { t: "fwd", from: "b".repeat(100000), cid: "c", data: { t: "bye" } }],
  ];
  for (const [name, input, want] of cases) {
    test(name, () => assert.deepEqual(parseRelayFrame(input), want));
  }
});

describe("parseHostEvent", () => {
  const agent = { state: "busy", source: "claude", session: "s1", project: "ambly-server" };
  const cases: Array<[string, unknown, unknown, unknown]> = [
    ["unknown event", "quit", "x", null],
    ["event name not text", 3, agent, null],
    ["agent", "agent", agent, { name: "agent", payload: agent }],
    ["agent, extra members ignored", "agent", { ...agent, tty: 1 }, { name: "agent", payload: agent }],
    ["agent, the hook program's process id", "agent", { ...agent, pid: 4242 }, { name: "agent", payload: { ...agent, pid: 4242 } }],
    ["agent, turn over and waiting", "agent", { ...agent, state: "waiting" }, { name: "agent", payload: { ...agent, state: "waiting" } }],
    ["agent, a process id no system gives", "agent", { ...agent, pid: 0 }, { name: "agent", payload: agent }],
    ["agent, a process id as text", "agent", { ...agent, pid: "4242" }, { name: "agent", payload: agent }],
    ["agent, a fractional process id", "agent", { ...agent, pid: 1.5 }, { name: "agent", payload: agent }],
    ["agent, a process id past 2^31-1", "agent", { ...agent, pid: 2 ** 31 }, { name: "agent", payload: agent }],
    ["agent, the old bar-joined text", "agent", "busy|claude", null],
    ["agent, unknown state", "agent", { ...agent, state: "working" }, null],
    ["agent, a member missing", "agent", { state: "busy", source: "claude", session: "" }, null],
    ["agent, a number as session", "agent", { ...agent, session: 1 }, null],
    ["agent, an array", "agent", [agent], null],
    ["agent, state only under __proto__", "agent", proto('{"__proto__":{"state":"busy"},"source":"c","session":"","project":""}'), null],
    ["dev-start", "dev-start", "chess", { name: "dev-start", payload: "chess" }],
    ["dev-start, not text", "dev-start", ["chess"], null],
    ["tray", "tray", "play", { name: "tray", payload: "play" }],
    ["tray, a number", "tray", 3, null],
    ["deep-link", "deep-link", ["ambly://join/x"], { name: "deep-link", payload: ["ambly://join/x"] }],
    ["deep-link, not all text", "deep-link", ["ambly://join/x", 1], null],
    ["lan-peers, tiers dropped, bad entries skipped", "lan-peers", [{ id: "b", name: "B", tier: 1 }, { name: "x" }, 3], { name: "lan-peers", payload: [{ id: "b", name: "B" }] }],
    ["lan-peers, not a list", "lan-peers", "garbage", null],
    ["menu, a bad item skipped", "menu", { items: [{ id: "play", label: "Play a game now" }, { id: "x" }, 7, { id: "quit", label: "Quit Ambly" }] },
      { name: "menu", payload: [{ id: "play", label: "Play a game now" }, { id: "quit", label: "Quit Ambly" }] }],
    ["menu, no item left", "menu", { items: [{ label: "no id" }] }, null],
    ["menu, not an object", "menu", ["play"], null],
    ["lan-inbound", "lan-inbound", { conn: "in0", peer: "bob" }, { name: "lan-inbound", payload: { conn: "in0", peer: "bob" } }],
    ["lan-inbound, peer missing", "lan-inbound", { conn: "in0" }, null],
    ["lan-line", "lan-line", { conn: "in0", line: "{}" }, { name: "lan-line", payload: { conn: "in0", line: "{}" } }],
    ["lan-line, line not text", "lan-line", { conn: "in0", line: { t: "bye" } }, null],
    ["lan-closed", "lan-closed", { conn: "j1" }, { name: "lan-closed", payload: { conn: "j1" } }],
    ["lan-closed, conn a number", "lan-closed", { conn: 1 }, null],
  ];
  for (const [name, event, payload, want] of cases) {
    test(name, () => assert.deepEqual(parseHostEvent(event, payload), want));
  }
});

/** Seeded (mulberry32), so a failure names the seed that gives it again. */
function rng(seed: number): () => number {
  return () => {
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// Keys and texts near the real vocabulary, so random values often come close to parsing.
const WORDS = ["t", "challenge", "move", "commit", "reveal", "rematch", "bye", "fwd", "peers", "__close", "__proto__",
  "constructor", "from", "cid", "data", "h", "r", "nonce", "game", "seed", "yourSeat", "rps", "chess", "id", "name",
  "tier", "where", "state", "source", "session", "project", "busy", "idle", "attention", "conn", "line", "peer", ""];

function randomJson(next: () => number, depth = 0): unknown {
  const pick = <T>(xs: readonly T[]): T => xs[Math.floor(next() * xs.length)]!;
  const kind = Math.floor(next() * (depth > 3 ? 5 : 7));
  switch (kind) {
    case 0: return null;
    case 1: return next() < 0.5;
    case 2: return pick([0, 1, -1, 7, 1.5, 2147483647, 1e300, Math.floor(next() * 1000)]);
    case 3: return pick(WORDS);
    case 4: return next() < 0.5 ? pick(WORDS) : String(Math.floor(next() * 10));
    case 5: return Array.from({ length: Math.floor(next() * 4) }, () => randomJson(next, depth + 1));
    default: {
      // Built as JSON text so "__proto__" becomes an own key, as JSON.parse makes it.
      const members = Array.from({ length: Math.floor(next() * 6) }, () => `${JSON.stringify(pick(WORDS))}:${JSON.stringify(randomJson(next, depth + 1)) ?? "null"}`);
      if (next() < 0.6) members.unshift(`"t":${JSON.stringify(pick(WORDS))}`);
      return JSON.parse(`{${members.join(",")}}`);
    }
  }
}

test("random JSON never throws past an edge: each parser gives a typed value or a drop", () => {
  const next = rng(32);
  let parsed = 0;
  for (let i = 0; i < 5000; i++) {
    const value = randomJson(next);
    const peer = parsePeerMessage(value);
    if (peer !== null) {
      parsed++;
      assert.equal(typeof peer.t, "string", `peer message from ${JSON.stringify(value)}`);
    }
    const frame = parseRelayFrame(JSON.stringify(value));
    if (frame !== null) {
      parsed++;
      if (frame.t === "fwd") assert.ok(typeof frame.from === "string" && typeof frame.cid === "string" && typeof frame.data.t === "string");
      else assert.ok(Array.isArray(frame.peers) && frame.peers.every((p) => typeof p.id === "string" && p.id !== ""));
    }
    const name = HOST_EVENT_NAMES[i % HOST_EVENT_NAMES.length]!;
    const event = parseHostEvent(name, value);
    if (event !== null) {
      parsed++;
      assert.equal(event.name, name);
      if (event.name === "agent") {
        for (const key of ["state", "source", "session", "project"] as const) assert.equal(typeof event.payload[key], "string");
      }
    }
  }
  // The generator must reach past the first checks, or this test proves nothing.
  assert.ok(parsed > 200, `only ${parsed} values parsed`);
});
