import { test } from "node:test";
import assert from "node:assert/strict";
import { handleJoinLinks, joinOffice, type JoinDeps } from "./office-join.ts";
import type { JoinInvite } from "../core/offices.ts";

/** The invitation a plain link gives: an office, no relay. */
const K7M2QX: JoinInvite = { code: "K7M2QX", relay: null, relayWeb: null };
import { memoryStore } from "../testing/memory-store.ts";


function deps(answer: boolean) {
  const steps: string[] = [];
  const d: JoinDeps = {
    card: {
      confirmJoin: async (code, host) => (steps.push(`confirm ${code}${host ? ` on ${host}` : ""}`), answer),
      // A notice stays up for a while; joining must not wait for it.
      notice: (text) => (steps.push(`notice ${text}`), new Promise(() => {})),
    },
    relay: { setOffice: (code) => void steps.push(`relay ${code}`) },
    relayBase: "wss://relay.example.org",
    switchRelay: async (web) => void steps.push(`switch ${web}`),
    logEvent: (name, fields) => void steps.push(`log ${name}${fields ? JSON.stringify(fields) : ""}`),
    store: memoryStore(steps),
  };
  return { d, steps };
}

test("a confirmed join stores the office, tells the relay, logs it and shows the notice", async () => {
  const { d, steps } = deps(true);
  await joinOffice(d, K7M2QX);
  assert.deepEqual(steps, [
    "confirm K7M2QX",
    "store ambly.office=K7M2QX",
    "relay K7M2QX",
    "log office_joined",
    "notice Joined office K7M2QX",
  ]);
});

test("a refused join changes nothing", async () => {
  const { d, steps } = deps(false);
  await joinOffice(d, K7M2QX);
  assert.deepEqual(steps, ["confirm K7M2QX"]);
});

test("every join link in the list asks, other texts and a missing list are ignored", async () => {
  const { d, steps } = deps(false);
  handleJoinLinks(d, ["https://relay.test/join/AAAA", " ambly://join/k7m2qx/ ", 7, "ambly://join/bbbb"]);
  handleJoinLinks(d, null);
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(steps, ["confirm K7M2QX", "confirm BBBB"]);
});

test("with no relay, a join link asks nothing, stores nothing and says in one line that offices need a relay", async () => {
  const { d, steps } = deps(true);
  const noRelay: JoinDeps = { ...d, relay: null };
  await joinOffice(noRelay, K7M2QX);
  handleJoinLinks(noRelay, ["ambly://join/abcd"]);
  await new Promise((r) => setTimeout(r, 0));
  assert.deepEqual(steps, ["notice Offices need a relay: see /usr/share/doc/ambly/README.md", "notice Offices need a relay: see /usr/share/doc/ambly/README.md"]);
});

test("a link's relay: the same one joins as usual, another asks about it and switches only on yes", async () => {
  const cases: [string, string, boolean, string[]][] = [
    ["the page's own relay", "ambly://join/k7m2qx?relay=https://relay.example.org", true,
      ["confirm K7M2QX", "store ambly.office=K7M2QX", "relay K7M2QX", "log office_joined", "notice Joined office K7M2QX"]],
    ["another relay, yes", "ambly://join/k7m2qx?relay=http://127.0.0.1:47822/", true,
      ["confirm K7M2QX on 127.0.0.1:47822", "switch http://127.0.0.1:47822", "store ambly.office=K7M2QX", "store ambly.joinedOnRelay=K7M2QX"]],
    ["another relay, no", "ambly://join/k7m2qx?relay=https://Other.Example:8443", false, ["confirm K7M2QX on other.example:8443"]],
  ];
  for (const [name, link, answer, want] of cases) {
    const { d, steps } = deps(answer);
    handleJoinLinks(d, [link]);
    await new Promise((r) => setTimeout(r, 0));
    assert.deepEqual(steps, want, name);
  }
  // With no relay at all, a link that names one is the way to get one.
  const { d, steps } = deps(true);
  handleJoinLinks({ ...d, relay: null, relayBase: "" }, ["ambly://join/k7m2qx?relay=https://relay.example.org"]);
  await new Promise((r) => setTimeout(r, 0));
  assert.deepEqual(steps.slice(0, 2), ["confirm K7M2QX on relay.example.org", "switch https://relay.example.org"]);
});
