// Text on the card stays readable over any wallpaper: the card is translucent, so what lies behind
// it shows through. Every text of every screen is checked against the worst case behind it (a white
// desktop for light text, a black one for dark text) with the WCAG contrast ratio: 4.5:1 for body
// text, 3:1 for large text. Disabled controls are exempt, as WCAG exempts inactive components.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import type { Page } from "playwright-core";
import { startRig, type Rig } from "./harness.ts";

let rig: Rig;
before(async () => {
  rig = await startRig();
});
after(async () => {
  await rig?.close();
});

type Setup = (page: Page, i: number) => Promise<void>;

const busy: Setup = (page, i) => page.evaluate((i) => window.T.rigs[i]!.card.agentBusy(), i);
const menu: Setup = async (page, i) => {
  await busy(page, i);
  await page.locator(`#card${i} .pill`).click();
};
const person =
  (game: string, seat: 0 | 1, then?: string): Setup =>
  async (page, i) => {
    await busy(page, i);
    await page.evaluate(
      ({ i, game, seat, then }) => {
        const far = window.T.incoming(i, game, "Maya", seat);
        if (then === "bye") far.send({ t: "bye" });
      },
      { i, game, seat, then },
    );
  };

const SCREENS: Array<[string, Setup, Record<string, unknown>?]> = [
  ["pill", busy],
  ["menu with the nearby question", menu, { nearbyOn: null }],
  ["menu with the poll", menu, { nearbyOn: false, wager: null }],
  [
    "searching",
    async (page, i) => {
      await menu(page, i);
      await page.locator(`#card${i} .tile`).first().click();
    },
  ],
  ["tic-tac-toe", person("tictactoe", 0)],
  ["rock paper scissors", person("rps", 1)],
  ["blackjack", person("blackjack", 0)],
  [
    "chess with a low clock",
    async (page, i) => {
      await person("chess", 0)(page, i);
      await page.evaluate((i) => {
        (window.T.rigs[i]!.card.phase as any).clock.ms[0] = 15000;
        window.T.rigs[i]!.card.redrawBoard();
      }, i);
    },
  ],
  [
    "they left",
    async (page, i) => {
      await person("tictactoe", 0, "bye")(page, i);
      await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
      await page.evaluate(() => window.T.advance(1400));
    },
  ],
  [
    "lost on time",
    async (page, i) => {
      await person("chess", 0)(page, i);
      await page.evaluate((i) => ((window.T.rigs[i]!.card.phase as any).clock.ms[0] = 500), i);
      await page.evaluate(() => window.T.advance(2000));
    },
  ],
  [
    "you lost",
    async (page, i) => {
      await busy(page, i);
      await page.evaluate((i) => ((window as any).far = window.T.incoming(i, "tictactoe", "Maya", 1)), i);
      // A game that a person started takes no presses for its first moments.
      await page.evaluate(() => window.T.advance(300));
      for (const [theirs, mine] of [[0, 3], [1, 4], [2, -1]] as const) {
        await page.evaluate((m) => (window as any).far.send({ t: "move", move: m }), theirs);
        await page.waitForFunction(({ i, n }) => document.querySelectorAll(`#card${i} .ttt-cell.them`).length === n, { i, n: theirs + 1 });
        if (mine >= 0) await page.locator(`#card${i} .ttt-cell`).nth(mine).click();
      }
      await page.evaluate(() => window.T.advance(1400));
      assert.equal(await page.locator(`#card${i} .result`).textContent(), "You lost");
    },
  ],
  [
    "blackjack result",
    async (page, i) => {
      await menu(page, i);
      await page.locator(`#card${i}`).getByRole("button", { name: "Blackjack" }).click();
      await page.evaluate(() => window.T.advance(500));
      for (let k = 0; k < 8 && (await page.evaluate((i) => window.T.rigs[i]!.card.phase.t, i)) === "playing"; k++) {
        const stand = page.locator(`#card${i}`).getByRole("button", { name: "Stand" });
        if (await stand.isEnabled()) await stand.click();
        await page.evaluate(() => window.T.advance(1900));
      }
      await page.evaluate(() => window.T.advance(1400));
      assert.equal(await page.locator(`#card${i} .result.long`).count(), 1);
    },
  ],
  ["attention banner over the pill", (page, i) => page.evaluate((i) => window.T.agent(i, "attention|claude"), i)],
  [
    "attention banner over a game",
    async (page, i) => {
      await person("chess", 0)(page, i);
      await page.evaluate((i) => window.T.agent(i, "attention|codex"), i);
    },
  ],
  ["setup", (page, i) => page.evaluate((i) => window.T.rigs[i]!.card.showSetup(), i), {
    agents: [
      { id: "claude", label: "Claude Code", detected: true, installed: true, afterEnable: null },
      { id: "codex", label: "Codex", detected: false, installed: false, afterEnable: null },
    ],
  }],
  ["confirm", async (page, i) => void page.evaluate((i) => void window.T.rigs[i]!.card.confirmJoin("K7M2QX"), i)],
  ["nearby", (page, i) => page.evaluate((i) => window.T.rigs[i]!.card.openNearby(), i), { nearbyOn: true, where: "Leeds" }],
  ["notice", (page, i) => page.evaluate((i) => window.T.rigs[i]!.card.notice("Joined office K7M2QX"), i)],
  [
    "feedback panel",
    async (page, i) => {
      await menu(page, i);
      await page.locator(`#card${i}`).getByRole("button", { name: "Send feedback" }).click();
    },
  ],
  [
    "invite panel",
    async (page, i) => {
      await menu(page, i);
      await page.locator(`#card${i}`).getByRole("button", { name: "Invite a colleague" }).click();
    },
  ],
];

test("every text on every screen meets its contrast over a white or a black desktop", async () => {
  const page = await rig.page({ reducedMotion: true });
  const failures: string[] = [];
  for (const [name, setup, opts] of SCREENS) {
    const i = await page.evaluate((opts) => window.T.makeCard({ nearbyOn: false, wager: "up", ...opts } as never), opts ?? {});
    await setup(page, i);
    // Entry animations (0.01 ms under reduced motion) may not have had their frame yet: the card is
    // judged as it stands once they are over.
    await page.evaluate(() =>
      document.getAnimations().forEach((a) => {
        try {
          a.finish();
        } catch {
          // An endless animation has no end to jump to; it carries no text.
        }
      }),
    );
    const low = await page.evaluate((i) => window.T.lowContrast(document.getElementById(`card${i}`)!), i);
    const texts = await page.locator(`#card${i} .card`).innerText();
    assert.ok(texts.trim().length > 0, `${name}: the screen shows text`);
    for (const l of low) failures.push(`${name}: "${l.text}" ${l.ratio}:1 over ${l.behind}, needs ${l.needs}:1`);
    await page.evaluate((i) => document.getElementById(`card${i}`)!.remove(), i);
  }
  assert.deepEqual(failures, []);
  await page.context().close();
});

test("the check itself: dim text on the old 58 % card fails over white", async () => {
  const page = await rig.page({ reducedMotion: true });
  const low = await page.evaluate(() => {
    const root = document.createElement("div");
    root.innerHTML =
      '<section class="card" style="background-color: rgba(22, 22, 26, 0.58); background-image: none"><p style="color: rgba(245, 245, 247, 0.56); font-size: 12px">dim</p><p style="color: rgb(245, 245, 247); font-size: 13px">body</p><p style="color: rgb(245, 245, 247); font-size: 13px; background: #000">plate</p></section>';
    document.body.append(root);
    return window.T.lowContrast(root);
  });
  assert.deepEqual(
    low.map((l) => l.text),
    ["dim", "body"],
  );
  await page.context().close();
});
