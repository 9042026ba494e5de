// Two real Ambly instances on a virtual LAN: each in a network namespace of its own with its own
// avahi-daemon (tests/lan/netns.sh sets them up and runs this file inside the first namespace).
// The second instance's DevTools listens on its LAN address, which this namespace can reach.
import { spawn, type ChildProcess } from "node:child_process";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { freePort, run, sleep, startApp, waitUntil, type App, type Page } from "../app/harness.ts";
import { cardView, clickText, clickWhenSteady, metrics } from "../app/agents-support.ts";

const NS_A = process.env.AMBLY_NS_A;
const NS_B = process.env.AMBLY_NS_B;
const BUS_A = process.env.AMBLY_NS_A_BUS;
const BUS_B = process.env.AMBLY_NS_B_BUS;
const ADDR_B = process.env.AMBLY_NS_B_ADDR;
const skip = !NS_A || !NS_B ? "run through tests/lan/netns.sh" : false;

interface Player {
  app: App;
  page: Page;
  id: string;
  ns: string;
  hookPort: number;
}

/** Starts one instance in namespace `ns` as user `user`; the page runs its full start-up. */
async function startPlayer(ns: string, user: string): Promise<Player> {
  const inA = ns === NS_A;
  const hookPort = await freePort();
  const app = await startApp({
    startUp: true,
    prefix: inA ? [] : ["ip", "netns", "exec", ns],
    devtoolsHost: inA ? "127.0.0.1" : ADDR_B,
    env: { USER: user, AMBLY_DEV: "", AMBLY_PORT: String(hookPort), DBUS_SYSTEM_BUS_ADDRESS: inA ? BUS_A : BUS_B },
  });
  const page = await app.page(30_000);
  await page.recordEvents("lan-peers");
  // Idempotent: the page's own start-up already made the identity; this reads it back.
  const started = await page.invoke("lan_start");
  assert.ok(started.ok, `lan_start failed in ${ns}: ${started.error}`);
  const [id] = started.value as [string, string];
  return { app, page, id, ns, hookPort };
}

/** Asks the instance's developer route to start `game` at once, as the hook listener's caller. */
function devStart(p: Player, game: string) {
  return run("ip", ["netns", "exec", p.ns, "curl", "-s", "-m", "5", `http://127.0.0.1:${p.hookPort}/dev/start/${game}`]);
}

async function rosters(p: Player): Promise<Array<Array<{ id: string; name: string }>>> {
  const events = await p.page.events();
  return events.filter((e) => e.event === "lan-peers").map((e) => e.payload as Array<{ id: string; name: string }>);
}

async function lastRoster(p: Player) {
  return (await rosters(p)).at(-1) ?? [];
}

/** Clicks the first enabled element matching `selector` in the card; false when there is none. */
async function clickFirst(page: Page, selector: string, pick: "first" | "random" = "first"): Promise<boolean> {
  const marked = await page.evaluate<boolean>(`(() => {
    const all = [...document.querySelectorAll(${JSON.stringify(selector)})].filter((e) => !e.disabled);
    if (all.length === 0) return false;
    const el = ${pick === "random" ? "all[Math.floor(Math.random() * all.length)]" : "all[0]"};
    document.querySelectorAll("[data-e2e]").forEach((e) => e.removeAttribute("data-e2e"));
    el.setAttribute("data-e2e", "pick");
    return true;
  })()`);
  if (marked) await clickWhenSteady(page, '[data-e2e="pick"]');
  return marked;
}

const hasResult = (page: Page) => page.evaluate<boolean>(`!!document.querySelector(".card .result")`);

/** Plays on both sides by clicking until both cards show a result. */
async function playOut(players: Player[], selector: string, pick: "first" | "random") {
  const end = Date.now() + 90_000;
  while (Date.now() < end) {
    const done = await Promise.all(players.map((p) => hasResult(p.page)));
    if (done.every(Boolean)) return;
    for (const [i, p] of players.entries()) if (!done[i]) await clickFirst(p.page, selector, pick).catch(() => false);
    await sleep(120);
  }
  throw new Error("the game did not end on both sides within 90 s");
}

function finished(p: Player, game: string) {
  return metrics(p.app.dirs).filter((r) => r.event === "game_finished" && r.game === game);
}

function resolvedMatches(p: Player, game: string) {
  return metrics(p.app.dirs).filter((r) => r.event === "match_resolved" && r.game === game);
}

async function agreeingResults(a: Player, b: Player, game: string, count: number) {
  await waitUntil(() => finished(a, game).length >= count && finished(b, game).length >= count, `${game} finished on both`, 10_000);
  const ra = finished(a, game)[count - 1]!.result;
  const rb = finished(b, game)[count - 1]!.result;
  const pair = [ra, rb].sort().join("/");
  assert.ok(["lost/won", "drew/drew"].includes(pair), `results disagree: ${ra} and ${rb}`);
  return pair;
}

let alice: Player | undefined;
let bob: Player | undefined;
// What this host's interface on the virtual LAN carried, as tcpdump describes it.
let wire = "";
let capture: ChildProcess | undefined;

before(async () => {
  if (skip) return;
  capture = spawn("tcpdump", ["-Z", "root", "-l", "-n", "-vv", "-i", "veth-a", "udp", "port", "5353"], { stdio: ["ignore", "pipe", "pipe"] });
  capture.stdout!.on("data", (d) => (wire += d));
  let started = "";
  capture.stderr!.on("data", (d) => (started += d));
  await waitUntil(() => started.includes("listening on"), "tcpdump on veth-a");
  alice = await startPlayer(NS_A!, "alice");
});

after(async () => {
  if (capture?.pid) process.kill(capture.pid, "SIGTERM");
  await alice?.app.dispose();
  await bob?.app.dispose();
});

test("each instance lists the other by name", { skip }, async () => {
  bob = await startPlayer(NS_B!, "bob.smith");
  assert.notEqual(alice!.id, bob.id);
  await waitUntil(async () => (await lastRoster(alice!)).some((e) => e.id === bob!.id && e.name === "Bob"), "Bob in Alice's roster", 20_000);
  // Its own advertisement never shows up.
  for (const list of await rosters(alice!)) assert.ok(!list.some((e) => e.id === alice!.id));
  // On the wire: the service type, the id as instance name, and the text record "id" then "name".
  await waitUntil(() => wire.includes(`TXT "id=${alice!.id}" "name=Alice"`), "Alice's text record on the wire", 10_000);
  assert.match(wire, new RegExp(`${alice!.id}\\._ambly-games\\._tcp\\.local\\.`));
});

test("both search tic-tac-toe at once: one match over the LAN, played to the end", { skip }, async () => {
  const [a, b] = [alice!, bob!];
  // Bob's browse found Alice on his own; a search only challenges players in the roster.
  await Promise.all([devStart(a, "tictactoe"), devStart(b, "tictactoe")]);
  for (const p of [a, b]) await p.page.waitFor(`document.querySelector(".card .ttt-board")`, 15_000);
  await waitUntil(() => resolvedMatches(a, "tictactoe").length && resolvedMatches(b, "tictactoe").length, "match_resolved on both");
  for (const p of [a, b]) {
    const m = resolvedMatches(p, "tictactoe");
    assert.equal(m.length, 1, "exactly one match");
    assert.equal(m[0]!.via, "lan");
    assert.equal(m[0]!.opponent, "human");
  }
  // Each card names the other player as its roster lists them.
  assert.match((await cardView(a.page)).text, /vs Bob/);
  assert.match((await cardView(b.page)).text, /vs Alice/);

  await playOut([a, b], ".card .ttt-cell", "first");
  console.log(`tic-tac-toe over the LAN: ${await agreeingResults(a, b, "tictactoe", 1)}`);
});

test("Rock Paper Scissors over the LAN, then a rematch", { skip }, async () => {
  const [a, b] = [alice!, bob!];
  await Promise.all([devStart(a, "rps"), devStart(b, "rps")]);
  for (const p of [a, b]) await p.page.waitFor(`document.querySelector(".card .rps-btn")`, 15_000);
  await waitUntil(() => resolvedMatches(a, "rps").length && resolvedMatches(b, "rps").length, "rps match on both");
  for (const p of [a, b]) assert.equal(resolvedMatches(p, "rps")[0]!.via, "lan");
  await playOut([a, b], ".card .rps-btn", "random");
  console.log(`Rock Paper Scissors over the LAN: ${await agreeingResults(a, b, "rps", 1)}`);

  for (const p of [a, b]) await clickText(p.page, "Rematch");
  await waitUntil(
    () => [a, b].every((p) => metrics(p.app.dirs).some((r) => r.event === "game_started" && r.rematch === true)),
    "the rematch started on both",
    15_000,
  );
  for (const p of [a, b]) await p.page.waitFor(`document.querySelector(".card .rps-btn") && !document.querySelector(".card .result")`, 10_000);
});

test("an instance killed mid-game: the other sees that they left, and the roster loses them", { skip }, async () => {
  const [a, b] = [alice!, bob!];
  // One throw each, so the rematch is under way.
  await clickFirst(a.page, ".card .rps-btn", "random");
  await b.app.stop("SIGKILL");
  await a.page.waitFor(`document.querySelector(".card")?.innerText.includes("They left")`, 15_000);
  await waitUntil(async () => !(await lastRoster(a)).some((e) => e.id === b.id), "Bob gone from Alice's roster", 20_000);
  await b.app.dispose();
  bob = undefined;
});

test("an instance that is stopped leaves the other's roster", { skip }, async () => {
  const a = alice!;
  const carol = await startPlayer(NS_B!, "carol");
  bob = carol;
  await waitUntil(async () => (await lastRoster(a)).some((e) => e.id === carol.id && e.name === "Carol"), "Carol listed", 20_000);
  const t0 = Date.now();
  await carol.app.stop("SIGTERM");
  await waitUntil(async () => !(await lastRoster(a)).some((e) => e.id === carol.id), "Carol gone after she quit", 20_000);
  console.log(`a stopped instance left the other's roster ${Date.now() - t0} ms after SIGTERM`);
});
