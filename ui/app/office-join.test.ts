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

test("with no relay, a join link asks nothing, stores nothing and names the relay line of this install's ambly.conf and its guide", async () => {
  const { d, steps } = deps(true);
  const docs = { readme: "/src/ambly/README.md", config: "/home/jo/.config/app.ambly.desktop/ambly.conf" };
  const noRelay: JoinDeps = { ...d, relay: null, docs: async () => docs };
  await joinOffice(noRelay, K7M2QX);
  handleJoinLinks(noRelay, ["ambly://join/abcd"]);
  await new Promise((r) => setTimeout(r, 0));
  const line =
    "notice Offices need a relay: add the line relay = wss://HOST to /home/jo/.config/app.ambly.desktop/ambly.conf, then start Ambly again. The guide: /src/ambly/README.md";
  assert.deepEqual(steps, [line, line]);
  // A host that cannot say where: the file by its name, no guide made up.
  const { d: d2, steps: steps2 } = deps(true);
  await joinOffice({ ...d2, relay: null, docs: async () => null }, K7M2QX);
  assert.deepEqual(steps2, ["notice Offices need a relay: add the line relay = wss://HOST to ambly.conf, then start Ambly again."]);
});

test("a link's relay: the same one joins as usual, another asks about it and switches only on yes", async () => {
  const cases: [string, string, boolean, string[]][] = [
    ["the page's own relay", "ambly://join/k7m2qx?relay=https://relay.example.org", true,
      ["confirm K7M2QX", "store ambly.office=K7M2QX", "relay K7M2QX", "log office_joined", "notice Joined office K7M2QX"]],
    ["another relay, yes", "ambly://join/k7m2qx?relay=http://127.0.0.1:47822/", true,
      ["confirm K7M2QX on 127.0.0.1:47822", "store ambly.office=K7M2QX", "store ambly.joinedOnRelay=K7M2QX", "switch http://127.0.0.1:47822"]],
    ["a private address in clear, yes", "ambly://join/k7m2qx?relay=http://192.168.1.20:47822", true,
      ["confirm K7M2QX on 192.168.1.20:47822", "store ambly.office=K7M2QX", "store ambly.joinedOnRelay=K7M2QX", "switch http://192.168.1.20:47822"]],
    ["a public host in clear: refused before asking, with the reason whole", "ambly://join/k7m2qx?relay=http://relay.example.org:8080", true,
      ["notice Not joining: the link names relay http://relay.example.org:8080, and a relay in clear (http://, ws://) is taken only on this machine or a private address. Ask for a link with https://."]],
    ["another relay, no", "ambly://join/k7m2qx?relay=https://Other.Example:8443", false, ["confirm K7M2QX on other.example:8443"]],
    // The page may be gone right after the save: the office and the mark were written before it.
    ["a save that fails puts the office and the mark back", "ambly://join/k7m2qx?relay=https://other.example", true,
      ["confirm K7M2QX on other.example", "store ambly.office=K7M2QX", "store ambly.joinedOnRelay=K7M2QX", "switch https://other.example",
        "store ambly.office=AAAAAA", "store ambly.joinedOnRelay=", "notice Couldn't switch to relay other.example: refused"]],
  ];
  for (const [name, link, answer, want] of cases) {
    const { d, steps } = deps(answer);
    if (name.startsWith("a save that fails")) {
      d.store!.setItem("ambly.office", "AAAAAA");
      steps.length = 0;
      d.switchRelay = async (web) => {
        steps.push(`switch ${web}`);
        throw new Error("refused");
      };
    }
    handleJoinLinks(d, [link]);
    await new Promise((r) => setTimeout(r, 0));
    assert.deepEqual(steps, want, name);
  }
  // With no relay at all, a link that names one is the way to get one.
  const { d, steps } = deps(true);
  handleJoinLinks({ ...d, relay: null, relayBase: "" }, ["ambly://join/k7m2qx?relay=https://relay.example.org"]);
  await new Promise((r) => setTimeout(r, 0));
  assert.deepEqual(steps.filter((x) => !x.startsWith("store")), ["confirm K7M2QX on relay.example.org", "switch https://relay.example.org"]);
});
