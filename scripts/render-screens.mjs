#!/usr/bin/env node
// Renders every screen of the card to PNG over a dark desktop-like background, for looking at the
// design as a person sees it.   node scripts/render-screens.mjs [OUT_DIR]   (default docs/screens)
// Uses the browser tests' page (real cards, fake host, hand-driven time) and Debian's Chromium.
import { mkdirSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { register } from "tsx/esm/api";

register();
const { startRig } = await import("../tests/page/harness.ts");
const { agentTable } = await import("../ui/agents/hook-entries.ts");

/** Every agent Ambly knows, as the setup screen lists them; `found` and `connected` name ids. */
const agents = (found, connected = []) =>
  agentTable.map((a) => ({
    id: a.id,
    label: a.label,
    detected: found.includes(a.id),
    installed: connected.includes(a.id),
    afterEnable: a.afterEnable,
  }));

const out = process.argv[2] ? resolve(process.argv[2]) : join(dirname(fileURLToPath(import.meta.url)), "../docs/screens");
mkdirSync(out, { recursive: true });

const DESKTOP =
  "radial-gradient(120% 90% at 20% 0%, #3a4a6b 0%, #1d2436 45%, #0e1220 100%)," +
  "linear-gradient(135deg, #233 0%, #112 100%)";
// Bright and busy desktops, where a translucent card is hardest to read.
const WHITE_DESKTOP = "#ffffff";
const BUSY_DESKTOP =
  "repeating-linear-gradient(60deg, #ff9f1c 0 22px, #ffffff 22px 38px, #1b998b 38px 58px, #fdfcdc 58px 70px, #111 70px 78px)";
const PAD = 28;

const rig = await startRig();
const shots = [];
const failed = [];

/** Opens a page with one card, runs `setup` on it and saves a picture of the card. */
async function shot(name, setup, opts = {}) {
  try {
    await takeShot(name, setup, opts);
  } catch (e) {
    failed.push(`${name}: ${String(e).split("\n")[0]}`);
  }
}

// Boards in play are shown with motion on, so the move timer bar stands part-drained.
const LIVE = new Set(["tictactoe", "rps", "blackjack", "chess", "invite-panel"]);

async function takeShot(
  name,
  setup,
  { motion = LIVE.has(name), settleMs = LIVE.has(name) ? 450 : 0, card = {}, desktop = DESKTOP } = {},
) {
  const page = await rig.page({ reducedMotion: !motion, width: 420 + 2 * PAD, height: 900 });
  await page.addStyleTag({
    content: `html { background: ${desktop} !important; min-height: 100%; } #app { padding: ${PAD}px; }`,
  });
  await page.evaluate((opts) => window.T.makeCard({ nearbyOn: false, wager: "up", ...opts }), card);
  const T = {
    page,
    card: page.locator("#card0 .card"),
    call: (op, ...args) =>
      page.evaluate(
        ({ op, args }) => {
          const r = window.T.rigs[0].card[op](...args);
          return r instanceof Promise ? r.then(() => undefined) : undefined;
        },
        { op, args },
      ),
    advance: (ms) => page.evaluate((ms) => window.T.advance(ms), ms),
  };
  await setup(T);
  await page.mouse.move(1, 1);
  if (settleMs) await page.waitForTimeout(settleMs);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const box = await T.card.boundingBox();
  const file = join(out, `${name}.png`);
  await page.screenshot({
    path: file,
    clip: { x: 0, y: 0, width: 420 + 2 * PAD, height: Math.ceil(box.y + box.height + PAD) },
  });
  shots.push(file);
  await page.context().close();
}

const busyThenMenu = async (T) => {
  await T.call("agentBusy");
  await T.card.locator(".pill").click();
};
const botGame = (label) => async (T) => {
  await T.page.evaluate(() => window.T.setSeed(7));
  await busyThenMenu(T);
  await T.card.getByRole("button", { name: label }).click();
  await T.advance(500);
};
const personGame = (game, seat) => async (T) => {
  await T.call("agentBusy");
  await T.page.evaluate(
    ({ game, seat }) => {
      window.far = window.T.incoming(0, game, "Maya", seat);
    },
    { game, seat },
  );
};
const farMove = (T, move) =>
  T.page.evaluate((m) => window.far.send({ t: "move", move: m }), move).then(() => T.page.waitForTimeout(30));

await shot("pill", (T) => T.call("agentBusy"));
await shot("menu-nearby-question", busyThenMenu, { card: { nearbyOn: null } });
await shot("menu-poll", busyThenMenu, { card: { nearbyOn: false, wager: null } });
await shot(
  "searching",
  async (T) => {
    await busyThenMenu(T);
    await T.card.getByRole("button", { name: "Chess" }).click();
    await T.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    // Hold the bar part-way, as it stands a moment into the search.
    await T.page.evaluate(() =>
      document.querySelectorAll(".bar > i").forEach((bar) =>
        bar.getAnimations().forEach((a) => {
          a.pause();
          a.currentTime = 90;
        }),
      ),
    );
  },
  { motion: true },
);
await shot("tictactoe", async (T) => {
  await personGame("tictactoe", 0)(T);
  await T.card.locator(".ttt-cell").nth(4).click();
  await farMove(T, 0);
  await T.card.locator(".ttt-cell").nth(2).click();
  await farMove(T, 6);
});
await shot("rps", async (T) => {
  await botGame("Rock Paper Scissors")(T);
  await T.card.getByRole("button", { name: /paper/ }).click();
  await T.advance(1300);
});
await shot("blackjack", async (T) => {
  await botGame("Blackjack")(T);
  await T.card.getByRole("button", { name: "Hit" }).click();
});
await shot("chess", async (T) => {
  await personGame("chess", 0)(T);
  await T.card.locator('.sq[data-sq="e2"]').click();
  await T.card.locator('.sq[data-sq="e4"]').click();
  await farMove(T, { from: "e7", to: "e5" });
  await T.card.locator('.sq[data-sq="g1"]').click();
  await T.advance(4000);
});
await shot(
  "result-won",
  async (T) => {
    await personGame("tictactoe", 0)(T);
    for (const [mine, theirs] of [
      [0, 3],
      [1, 4],
      [2, null],
    ]) {
      await T.card.locator(".ttt-cell").nth(mine).click();
      if (theirs !== null) await farMove(T, theirs);
    }
    await T.advance(1400);
  },
  { motion: true, settleMs: 420 },
);
await shot("result-lost-on-time", async (T) => {
  await botGame("Chess")(T);
  await T.advance(181500);
});
await shot("result-they-left", async (T) => {
  await personGame("rps", 1)(T);
  await T.page.evaluate(() => window.far.send({ t: "bye" }));
  await T.page.waitForTimeout(30);
  await T.advance(1400);
});
await shot("result-blackjack", async (T) => {
  await botGame("Blackjack")(T);
  for (let k = 0; k < 6 && (await T.page.evaluate(() => window.T.rigs[0].card.phase.t)) === "playing"; k++) {
    const stand = T.card.getByRole("button", { name: "Stand" });
    if (await stand.isEnabled()) await stand.click();
    await T.advance(1900);
  }
  await T.advance(1400);
});
await shot(
  "setup",
  (T) => T.call("showSetup"),
  { card: { agents: agents(["claude", "codex"]) } },
);
await shot(
  "setup-done",
  async (T) => {
    await T.call("showSetup");
    await T.card.getByRole("button", { name: "Connect" }).click();
    await T.page.waitForTimeout(30);
  },
  { card: { agents: agents(["claude", "codex", "gemini"]) } },
);
// What the user sees when the agents cannot reach Ambly (another program holds the hook port).
await shot("setup-port-in-use", (T) => T.call("showSetup"), {
  card: {
    agents: agents(["claude", "codex"], ["claude", "codex"]).map((a) =>
      a.installed
        ? {
            ...a,
            error: "Can't reach Ambly",
            detail: "Agents can't reach Ambly: another program is using port 47821. Close it and restart Ambly.",
          }
        : a,
    ),
  },
});
await shot("confirm", (T) => {
  void T.page.evaluate(() => void window.T.rigs[0].card.confirmJoin("K7M2QX"));
  return T.page.waitForTimeout(30);
});
// An invitation that brings its relay, opened in an Ambly on no relay or another one.
await shot("confirm-relay", (T) => {
  void T.page.evaluate(() => void window.T.rigs[0].card.confirmJoin("K7M2QX", "relay.example.org"));
  return T.page.waitForTimeout(30);
});
await shot("nearby", (T) => T.call("openNearby"), { card: { nearbyOn: true, where: "Leeds" } });
await shot("notice", (T) => T.call("notice", "Joined office K7M2QX"));
await shot("feedback-panel", async (T) => {
  await busyThenMenu(T);
  await T.card.getByRole("button", { name: "Send feedback" }).click();
  await T.card.locator(".fb-input").fill("The chess clock could tick louder.");
});
await shot("invite-panel", async (T) => {
  await botGame("Tic-tac-toe")(T);
  await T.page.evaluate(() => window.T.rigs[0].setOffice(["Jane", "Omar"], true));
  await T.card.getByRole("button", { name: "Invite a colleague" }).click();
});
await shot("invite-panel-unreachable", async (T) => {
  await busyThenMenu(T);
  await T.page.evaluate(() => window.T.rigs[0].setOffice([], false));
  await T.card.getByRole("button", { name: "Invite a colleague" }).click();
});
// The same card over a white and over a busy desktop: its text stays legible on both.
await shot("over-white-desktop", busyThenMenu, { card: { nearbyOn: null }, desktop: WHITE_DESKTOP });
await shot(
  "over-busy-desktop",
  async (T) => {
    await personGame("chess", 0)(T);
    await T.page.evaluate(() => {
      window.T.rigs[0].card.phase.clock.ms[0] = 15000;
      window.T.rigs[0].card.redrawBoard();
    });
  },
  { desktop: BUSY_DESKTOP },
);
await shot("setup-over-busy-desktop", (T) => T.call("showSetup"), {
  desktop: BUSY_DESKTOP,
  card: { agents: agents(["claude", "cursor"], ["claude"]) },
});
// An agent waits for the user: the banner over the pill (the popup shown for it alone) and over a game.
const attention = (T) => T.page.evaluate(() => window.T.agent(0, "attention|claude"));
await shot("attention-pill", attention);
await shot("attention-game", async (T) => {
  await personGame("chess", 0)(T);
  await T.card.locator('.sq[data-sq="e2"]').click();
  await T.card.locator('.sq[data-sq="e4"]').click();
  await farMove(T, { from: "e7", to: "e5" });
  await attention(T);
});

await rig.close();
for (const f of shots) console.log(f);
for (const f of failed) console.error(`not rendered: ${f}`);
process.exit(failed.length ? 1 : 0);
