import { test } from "node:test";
import assert from "node:assert/strict";
import { NearbyControl, handleJoinLinks, joinOffice, type JoinDeps } from "./office-join.ts";

function memoryStore(steps: string[] = []) {
  const map = new Map<string, string>();
  return {
    map,
    getItem: (k: string) => map.get(k) ?? null,
    setItem: (k: string, v: string) => void (steps.push(`store ${k}=${v}`), map.set(k, v)),
  };
}

function deps(answer: boolean) {
  const steps: string[] = [];
  const d: JoinDeps = {
    card: {
      confirmJoin: async (code) => (steps.push(`confirm ${code}`), answer),
      // A notice stays up for a while; joining must not wait for it.
      notice: (text) => (steps.push(`notice ${text}`), new Promise(() => {})),
    },
    relay: { setOffice: (code) => void steps.push(`relay ${code}`) },
    logEvent: (name, fields) => void steps.push(`log ${name}${fields ? JSON.stringify(fields) : ""}`),
    store: memoryStore(steps),
  };
  return { d, steps };
}

test("a confirmed join stores the office, tells the relay, logs it and shows the notice", async () => {
  const { d, steps } = deps(true);
  await joinOffice(d, "K7M2QX");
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
  await joinOffice(d, "K7M2QX");
  assert.deepEqual(steps, ["confirm K7M2QX"]);
});

test("every join link in the list asks, other texts and a missing list are ignored", async () => {
  const { d, steps } = deps(false);
  handleJoinLinks(d, ["https://relay.test/join/AAAA", " ambly://join/k7m2qx/ ", 7, "ambly://join/bbbb"]);
  handleJoinLinks(d, null);
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(steps, ["confirm K7M2QX", "confirm BBBB"]);
});

test("the nearby switch stores the choice, then tells the relay, then logs", () => {
  const steps: string[] = [];
  const relay = { where: null as string | null, setNearby: (on: boolean) => void steps.push(`relay ${on}`) };
  const nearby = new NearbyControl(relay, (name) => void steps.push(`log ${name}`), memoryStore(steps));
  assert.equal(nearby.isOn(), null);
  nearby.set(true);
  nearby.set(false);
  assert.deepEqual(steps, [
    "store ambly.nearby=on",
    "relay true",
    "log nearby_on",
    "store ambly.nearby=off",
    "relay false",
    "log nearby_off",
  ]);
  assert.equal(nearby.isOn(), false);
  assert.equal(nearby.where(), null);
  relay.where = "Berlin";
  assert.equal(nearby.where(), "Berlin");
});

test("with no relay, a join link asks nothing, stores nothing and says in one line that offices need a relay", async () => {
  const { d, steps } = deps(true);
  const noRelay: JoinDeps = { ...d, relay: null };
  await joinOffice(noRelay, "K7M2QX");
  handleJoinLinks(noRelay, ["ambly://join/abcd"]);
  await new Promise((r) => setTimeout(r, 0));
  assert.deepEqual(steps, ["notice Offices need a relay: see the README", "notice Offices need a relay: see the README"]);
});
