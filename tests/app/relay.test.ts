// Two real applications with no LAN between them meet through a real `ambly-relay` on loopback:
// A is pointed at it by the run-time setting (AMBLY_RELAY_URL); B, on the build's relay, opens the
// invite link the relay's page hands out, is asked about the relay, and saves it only on yes. In one
// office they play tic-tac-toe and a rematch over the relay, both come back after a relay restart,
// and feedback reaches the relay's store until a flood is answered with "slow".
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { APP_ID, startApp, sleep, waitUntil, type App, type Page } from "./harness.ts";
import { cardView, clickFreeCell, clickText, clickWhenSteady, metrics } from "./agents-support.ts";
import { Client, connect, startRelay, type Relay } from "../relay/relay-harness.ts";

const trayPlay = (page: Page) => page.evaluate(`window.amblyTestHooks.chooseTrayItem("play")`);

/** Plays tic-tac-toe on both pages, each clicking a free cell on its turn, until both show a result. */
async function playOut(pages: Page[]): Promise<void> {
  const end = Date.now() + 90_000;
  while (Date.now() < end) {
    const done = await Promise.all(pages.map((p) => p.evaluate<boolean>(`!!document.querySelector(".card .result")`)));
    if (done.every(Boolean)) return;
    for (const page of pages) {
      await clickFreeCell(page).catch(() => {});
    }
    await sleep(150);
  }
  throw new Error("the game did not end within 90 s");
}

async function typeFeedback(page: Page, text: string): Promise<void> {
  if (!(await page.evaluate<boolean>(`!!document.querySelector(".card .fb-input")`)))
    await clickWhenSteady(page, '.card button.icon[title="Send feedback"]');
  await page.waitFor(`document.querySelector(".card .fb-input")`);
  await page.evaluate(`(() => {
    const ta = document.querySelector(".card .fb-input");
    ta.value = ${JSON.stringify(text)};
    ta.dispatchEvent(new Event("input", { bubbles: true }));
    return true;
  })()`);
  await clickText(page, "Send");
}

describe("two applications through a real relay", () => {
  let relay: Relay;
  let a: App;
  let b: App;
  let pa: Page;
  let pb: Page;
  let env: Record<string, string>;

  before(async () => {
    relay = await startRelay();
    env = { AMBLY_RELAY_URL: `ws://127.0.0.1:${relay.port}` };
    // Two accounts on machines with no Avahi daemon (the harness gives each app a system bus that
    // leads nowhere, so the LAN cannot start): the names come from the accounts all the same.
    // B has no relay setting: it starts on the build's relay until an invitation brings this one.
    [a, b] = await Promise.all([
      startApp({ startUp: true, env: { ...env, USER: "jane.doe" } }),
      startApp({ startUp: true, env: { USER: "omar" } }),
    ]);
    [pa, pb] = await Promise.all([a.page(30_000), b.page(30_000)]);
  });

  after(async () => {
    await Promise.all([a?.dispose(), b?.dispose()]);
    await relay?.stop();
    relay?.cleanup();
  });

  test("the run-time setting points the page and its content policy at the test relay", async () => {
    const seen = await pa.evaluate<{ meta: string; csp: string }>(`({
      meta: document.querySelector('meta[name="ambly-relay"]')?.content,
      csp: document.querySelector('meta[http-equiv="Content-Security-Policy"]').content,
    })`);
    assert.equal(seen.meta, `ws://127.0.0.1:${relay.port}`);
    assert.match(seen.csp, new RegExp(`connect-src 'self' ws://127\\.0\\.0\\.1:${relay.port} http://127\\.0\\.0\\.1:${relay.port}(;|$)`));
    assert.doesNotMatch(seen.csp, /:9[ ;]/, "the build setting's relay is gone");
    assert.notEqual(await pb.evaluate(`document.querySelector('meta[name="ambly-relay"]')?.content ?? ""`), seen.meta);
    await waitUntil(async () => (await relay.metric("ambly_relay_clients")) === 1, "A connected", 20_000, 200);
    for (const page of [pa, pb]) {
      await page.waitFor(`document.querySelector(".card .agent-row")`, 20_000);  // first start: the setup screen
      await clickWhenSteady(page, '.card button.icon[title="Close"]');
      await page.waitFor(`document.visibilityState === "hidden"`);
    }
  });

  test("the relay's invite link asks B about the relay, saves it only on yes, and B joins A's office", async () => {
    const code = await pa.evaluate<string>(`localStorage.getItem("ambly.office")`);
    assert.match(code, /^[A-Z0-9]{6}$/);
    const observer: Client = await connect(relay);
    observer.hello("observer-1", code);
    await observer.until((c) => c.peerIds().length === 1, "the observer sees A alone");
    const idA = observer.peerIds()[0];

    // The link as the relay's invite page hands it out, naming the relay's own address.
    const page = await (await fetch(`${relay.base}/join/${code}`)).text();
    const link = /href="(ambly:\/\/join\/[^"]+)"/.exec(page)?.[1] ?? "";
    assert.equal(link, `ambly://join/${code}?relay=http://127.0.0.1:${relay.port}`);
    const conf = join(b.dirs.root, "config", APP_ID, "ambly.conf");
    const handOver = async (url: string) => {
      const second = await startApp({ dirs: b.dirs, args: [url], devtools: false, env: { USER: "omar" } });
      assert.equal((await second.exited).code, 0, "the second start hands the link to the running app");
    };
    const asked = `document.querySelector(".card") && document.querySelector(".card").innerText.includes("Join office ${code} on this relay?") && document.querySelector(".card").innerText.includes("127.0.0.1:${relay.port}")`;

    await handOver(link);
    await pb.waitFor(asked, 10_000);
    await clickText(pb, "Not now");
    await sleep(500);
    assert.equal(existsSync(conf), false, "no means nothing is saved");
    assert.equal(await relay.metric("ambly_relay_clients"), 2, "only A and the observer");

    await handOver(link);
    await pb.waitFor(asked, 10_000);
    await clickText(pb, "Join");
    // The page starts again on the saved relay and joins there.
    await observer.until((c) => c.peerIds().length === 2, "B joins A's office", 20_000);
    assert.equal(readFileSync(conf, "utf8"), `relay = ws://127.0.0.1:${relay.port}\n`);
    await pb.waitFor(`document.querySelector('meta[name="ambly-relay"]')?.content === "ws://127.0.0.1:${relay.port}"`, 10_000);
    assert.ok(observer.peerIds().includes(idA));
    // The relay lists them by their accounts' names, though neither could start the LAN.
    assert.deepEqual(observer.lastPeers().peers.map((p: { name: string }) => p.name).sort(), ["Jane", "Omar"]);
    assert.equal(await pb.evaluate(`localStorage.getItem("ambly.office")`), code);
    assert.ok(metrics(b.dirs).some((r) => r.event === "office_joined"), "the join is logged once on the new start");

    // On the same relay, a plain link asks the plain question.
    await pb.waitFor(`document.querySelector(".card .agent-row")`, 20_000);  // no agents: the setup screen
    await handOver(`ambly://join/${code.toLowerCase()}`);
    // A link that comes while setup is open is asked about once setup is closed.
    await sleep(500);
    assert.ok(await pb.evaluate<boolean>(`!!document.querySelector(".card .agent-row")`), "setup stays until it is closed");
    await clickWhenSteady(pb, '.card button.icon[title="Close"]');
    await pb.waitFor(`document.querySelector(".card").innerText.includes("Join office ${code}?")`, 10_000);
    await clickText(pb, "Not now");
    observer.close();
    await waitUntil(async () => (await relay.metric("ambly_relay_clients")) === 2, "the observer gone");
  });

  test("the same office: they meet over the relay, play a full game and a rematch", async () => {
    await pb.waitFor(`document.visibilityState === "hidden"`, 10_000);  // the "Joined office" notice goes
    await trayPlay(pb);
    await pb.waitFor(`document.visibilityState === "visible" && document.querySelector(".card .tile")`, 10_000);
    await trayPlay(pa);
    await pa.waitFor(`document.querySelector(".card .tile")`, 10_000);
    const forwardsBefore = await relay.metric("ambly_relay_forwards_total");
    await clickText(pa, "Tic-tac-toe");
    // B sits on the menu, not searching: A's challenge comes to B as a question, and A's card asks.
    await pb.waitFor(`document.querySelector(".card") && document.querySelector(".card").innerText.includes("Jane wants to play tic-tac-toe")`, 10_000);
    await pa.waitFor(`document.querySelector(".card").innerText.includes("Omar")`, 5_000);
    await sleep(400);  // past the question's first moments, when it takes no press
    await clickText(pb, "Play");
    await Promise.all([pa, pb].map((p) => p.waitFor(`document.querySelector(".card .ttt-board")`, 10_000)));
    assert.equal(await pa.evaluate(`document.querySelector(".card header .title").textContent`), "vs Omar");
    assert.equal(await pb.evaluate(`document.querySelector(".card header .title").textContent`), "vs Jane");
    assert.deepEqual((await pa.invoke("lan_start")).ok, false, "the LAN did not start: no Avahi");
    const resolved = await waitUntil(() => metrics(a.dirs).find((r) => r.event === "match_resolved"), "A's match_resolved");
    assert.deepEqual([resolved!.opponent, resolved!.via], ["human", "relay"]);
    const incoming = await waitUntil(() => metrics(b.dirs).find((r) => r.event === "match_resolved"), "B's match_resolved");
    assert.deepEqual([incoming!.via, incoming!.incoming], ["relay", true]);

    await playOut([pa, pb]);
    const [ra, rb] = await Promise.all([cardView(pa), cardView(pb)]);
    const outcome = (t: string) => (/You won/.test(t) ? "won" : /You lost/.test(t) ? "lost" : /Draw/.test(t) ? "drew" : t);
    const pair = [outcome(ra.text), outcome(rb.text)].sort().join("/");
    assert.ok(["lost/won", "drew/drew"].includes(pair), `results agree: ${pair}`);
    assert.ok((await relay.metric("ambly_relay_forwards_total")) > forwardsBefore + 5, "the moves went through the relay");

    await clickText(pa, "Rematch");
    await clickText(pb, "Rematch");
    await waitUntil(() => metrics(a.dirs).some((r) => r.event === "game_started" && r.rematch === true), "A's rematch", 10_000);
    await Promise.all([pa, pb].map((p) => p.waitFor(`document.querySelector(".card .ttt-board") && !document.querySelector(".card .result")`, 10_000)));
    await playOut([pa, pb]);
    assert.equal(metrics(b.dirs).filter((r) => r.event === "game_finished").length, 2);
  });

  test("a relay restart mid-search: both come back with their back-off and hello first", async () => {
    await trayPlay(pb);
    await pb.waitFor(`document.querySelector(".card .tile")`, 10_000);
    await trayPlay(pa);
    await pa.waitFor(`document.querySelector(".card .tile")`, 10_000);
    // The relay goes away ("going away") while A's search for an opponent runs.
    const stopped = Date.now();
    const stopping = relay.stop();
    await clickText(pa, "Tic-tac-toe");
    assert.equal((await stopping).code, 0);
    await sleep(1500);
    relay = await startRelay({ port: relay.port, dataDir: relay.dataDir });
    await waitUntil(async () => (await relay.metric("ambly_relay_clients")) === 2, "both apps back", 40_000, 100);
    const back = Date.now() - stopped;
    assert.ok(back >= 1000, `reconnected after ${back} ms: the back-off starts at 1 s`);
    assert.equal(await relay.metric('ambly_relay_closes_total{reason="no_hello"}'), 0, "every socket said hello first");
    assert.equal(await relay.metric('ambly_relay_closes_total{reason="bad_hello"}'), 0);
    assert.equal(await relay.metric("ambly_relay_offices"), 1, "back in one office, listed to each other");
  });

  test("feedback Send reaches the relay's store; a flood reads slow", async () => {
    await trayPlay(pb);
    await pb.waitFor(`document.visibilityState === "visible" && document.querySelector(".card header")`, 10_000);
    await typeFeedback(pb, "Relay feedback from the end-to-end test");
    await pb.waitFor(`document.querySelector(".card").innerText.includes("Sent. Thank you, it really helps.")`, 10_000);
    assert.match(relay.command("feedback"), /Relay feedback from the end-to-end test/);

    // Use up this address's allowance (the app posts from 127.0.0.1 too).
    let refused = false;
    for (let i = 0; i < 10 && !refused; i++) {
      const r = await fetch(`${relay.base}/api/feedback`, {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ text: `flood ${i}`, version: "0.0.1", os: "linux" }),
      });
      refused = r.status === 429;
    }
    assert.ok(refused, "the flood is refused");
    await pb.waitFor(`!document.querySelector(".card .fb-input")`, 5000);  // the panel closes after "Sent"
    await typeFeedback(pb, "One more thought");
    await pb.waitFor(`document.querySelector(".card").innerText.includes("That is a lot of feedback at once: try again in a while.")`, 10_000);
    assert.doesNotMatch(relay.command("feedback"), /One more thought/);
  });
});

describe("run-time relay setting", () => {
  test("a malformed value is refused on standard error and leaves the page with no relay", async () => {
    const app = await startApp({ env: { AMBLY_RELAY_URL: "ftp://relay.example.com/ws" } });
    try {
      const page = await app.page(30_000);
      const seen = await page.evaluate<{ meta: string; csp: string }>(`({
        meta: document.querySelector('meta[name="ambly-relay"]')?.content,
        csp: document.querySelector('meta[http-equiv="Content-Security-Policy"]').content,
      })`);
      assert.equal(seen.meta, "");
      assert.match(seen.csp, /connect-src 'self'(;|$)/);
      assert.match(app.stderr, /AMBLY_RELAY_URL: relay "ftp:\/\/relay\.example\.com\/ws" refused .*no relay is used/);
    } finally {
      await app.dispose();
    }
  });

  test("the line in ambly.conf of the user's configuration folder is used without the variable", async () => {
    const { Dirs, APP_ID } = await import("./harness.ts");
    const { mkdirSync, writeFileSync } = await import("node:fs");
    const { join } = await import("node:path");
    const dirs = new Dirs();
    mkdirSync(join(dirs.root, "config", APP_ID), { recursive: true });
    writeFileSync(join(dirs.root, "config", APP_ID, "ambly.conf"), "# team relay\nrelay = wss://relay.example.com\n");
    const app = await startApp({ dirs });
    try {
      const page = await app.page(30_000);
      assert.equal(await page.evaluate(`document.querySelector('meta[name="ambly-relay"]')?.content`), "wss://relay.example.com");
      assert.match(
        await page.evaluate<string>(`document.querySelector('meta[http-equiv="Content-Security-Policy"]').content`),
        /connect-src 'self' wss:\/\/relay\.example\.com https:\/\/relay\.example\.com;/,
      );
    } finally {
      await app.stop();
      dirs.remove();
    }
  });

  test("the forms people paste are taken; unknown keys and refusals are named with the file and line", async () => {
    const { Dirs, APP_ID } = await import("./harness.ts");
    const { mkdirSync, writeFileSync } = await import("node:fs");
    const { join } = await import("node:path");
    const dirs = new Dirs();
    const conf = join(dirs.root, "config", APP_ID, "ambly.conf");
    mkdirSync(join(dirs.root, "config", APP_ID), { recursive: true });
    try {
      for (const [text, relay, said] of [
        ["relais = wss://typo.example\nrelay = ws://127.0.0.1:47822/ws\n", "ws://127.0.0.1:47822",
          `${conf}, line 1: unknown setting "relais" ignored (Ambly reads only "relay")`],
        ["\nrelay = https://relay.example.com/\n", "wss://relay.example.com", undefined],
        ["# team\nrelay = relay.example.com\n", "",
          `${conf}, line 2: relay "relay.example.com" refused (a relay is wss://host[:port] or https://host[:port], ws:// or http:// only for this machine or a private address, or none); no relay is used until then`],
      ] as const) {
        writeFileSync(conf, text);
        const app = await startApp({ dirs });
        try {
          const page = await app.page(30_000);
          const seen = await page.evaluate<{ relay: string; problems: string | undefined }>(`({
            relay: document.querySelector('meta[name="ambly-relay"]')?.content,
            problems: document.querySelector('meta[name="ambly-settings-problems"]')?.content,
          })`);
          assert.equal(seen.relay, relay, text);
          assert.deepEqual(seen.problems === undefined ? [] : JSON.parse(seen.problems), said ? [said] : [], text);
          // The engine may print lines of its own (DevTools); ours start with "Ambly: ".
          assert.deepEqual(app.stderr.split("\n").filter((l) => l.startsWith("Ambly: ")), said ? [`Ambly: ${said}`] : [], text);
        } finally {
          await app.stop();
        }
      }
    } finally {
      dirs.remove();
    }
  });
});
