// The card in a real browser: games, the flow around them, and the agents going busy and idle.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import type { Locator, Page } from "playwright-core";
import { pageErrors } from "./harness.ts";
import type { Card } from "../../ui/card/card.ts";
import { GAME_IDS, type GameId } from "../../ui/core/types.ts";
import { ARRIVAL_GUARD_MS, axNodes, LABELS, rigUrl, View, winTicTacToe } from "./card-view.ts";

describe("against a bot", () => {
  for (const game of GAME_IDS) {
    test(`${game}: pill, menu, search, play to the end by clicking, result, rematch under the same name`, async () => {
      const v = await View.open();
      const i = await v.make();
      await v.run(i, (c) => c.agentBusy());
      assert.equal(await v.card(i).locator(".pill-text").textContent(), "Play a game while you wait");
      assert.ok((await v.commandNames(i)).includes("show_popup"));
      await v.checkFit(i);
      await v.card(i).locator(".pill").click();
      assert.equal(await v.card(i).locator(".tile").count(), GAME_IDS.length);
      await v.checkFit(i);
      await v.card(i).getByRole("button", { name: LABELS[game] }).click();
      assert.equal(await v.card(i).locator(".lead").textContent(), "Searching for a builder nearby…");
      assert.equal(await v.title(i), LABELS[game]);
      await v.frames();
      const bar = await v.page.evaluate(() => {
        const plan = (window.T.rigs[0]!.card.phase as { plan: { total: number } }).plan;
        const timing = document.querySelector("#card0 .bar > i")!.getAnimations()[0]!.effect!.getTiming();
        return { same: timing.duration === plan.total, easing: timing.easing, fill: timing.fill };
      });
      assert.deepEqual(bar, { same: true, easing: "cubic-bezier(0.3, 0.7, 0.3, 1)", fill: "forwards" });
      await v.advance(500);
      assert.equal(await v.phase(i), "playing");
      const title = await v.title(i);
      assert.match(title ?? "", /^vs \S+ \(bot\)$/, "a bot is named as one");
      await v.checkFit(i);

      const body = v.card(i).locator(".body");
      for (let step = 0; step < 40 && (await v.phase(i)) === "playing"; step++) {
        if (game === "tictactoe") {
          const free = body.locator(".ttt-cell:enabled");
          if (await free.count()) await free.first().click();
          await v.advance(2300);
        } else if (game === "rps") {
          const b = body.locator(".rps-btn:enabled");
          if (await b.count()) await b.nth(step % 3).click();
          await v.advance(1300);
        } else if (game === "blackjack") {
          const stand = body.getByRole("button", { name: "Stand" });
          if (await stand.isEnabled()) await stand.click();
          await v.advance(1900);
        } else if (game === "chess") {
          if (step === 0) {
            await body.locator('.sq[data-sq="e2"]').click();
            await body.locator('.sq[data-sq="e4"]').click();
            await v.advance(3100); // the bot answers; its clock ran while it thought
            const ms = await v.page.evaluate(() => (window.T.rigs[0]!.card.phase as any).clock.ms as number[]);
            const used = 360000 - ms[0]! - ms[1]!;
            assert.ok(used % 250 === 0 && used >= 3000 && used <= 3250, `whole 250 ms ticks, each charged to the side to move: ${used}`);
            assert.ok(ms[1]! < 180000 && ms[0]! < 180000, `both clocks ran: ${ms}`);
          } else {
            // The user's own clock runs out: lost on time. The clock is wound on rather than
            // ticked through three minutes of redraws.
            await v.page.evaluate(() => ((window.T.rigs[0]!.card.phase as any).clock.ms[0] = 1000));
            await v.advance(1250);
          }
        } else {
          assert.fail(`${game}: this test does not know how to play it yet`);
        }
      }
      const over = await v.log(i);
      const finished = over.find((e) => e[0] === "game_finished");
      assert.ok(finished, "game_finished logged");
      await v.advance(1400);
      assert.equal(await v.phase(i), "over");
      const result = v.card(i).locator(".result");
      const text = await result.textContent();
      if (game === "blackjack") assert.match(text ?? "", /^You .+ the dealer · They .+ the dealer$/);
      else if (game === "chess") assert.equal(text, "You lost on time");
      else assert.ok(["You won", "You lost", "Draw"].includes(text ?? ""), text ?? "");
      assert.equal(await v.title(i), title);
      await v.checkFit(i);

      await v.card(i).getByRole("button", { name: "Rematch" }).click();
      assert.equal(await v.phase(i), "searching");
      await v.advance(500);
      assert.equal(await v.title(i), title, "the rematch keeps the bot's name");
      const log = await v.log(i);
      assert.deepEqual(
        log.filter((e) => e[0] === "game_started" || e[0] === "match_resolved").map((e) => [e[0], e[1]?.game, e[1]?.opponent]),
        [
          ["game_started", game, undefined],
          ["match_resolved", game, "bot"],
          ["game_started", game, undefined],
          ["match_resolved", game, "bot"],
        ],
      );
      assert.deepEqual(log.slice(0, 2).map((e) => e[0]), ["offer_shown", "offer_expanded"]);
      const resolved = log.find((e) => e[0] === "match_resolved")![1]!;
      assert.equal(resolved.via, "bot");
      assert.ok(Number(resolved.ms) >= 350 && Number(resolved.ms) <= 500, `search took ${resolved.ms} ms`);
      assert.ok(typeof finished[1]?.secs === "number");
      await v.close();
    });
  }
});

describe("against a person", () => {
  test("rock paper scissors through commit and reveal: one wins with confetti, the other loses", async () => {
    const v = await View.open();
    const a = await v.make(undefined, "Ada");
    const b = await v.make(undefined, "Bo");
    await v.toSearch(a, LABELS.rps);
    await v.toSearch(b, LABELS.rps);
    assert.ok(await v.page.evaluate(() => window.T.pair(0, 1)));
    await v.page.waitForFunction(() => window.T.rigs.every((r) => r.card.phase.t === "playing"));
    await v.advance(ARRIVAL_GUARD_MS);
    assert.equal(await v.title(a), "vs Bo");
    assert.equal(await v.title(b), "vs Ada");
    for (let round = 1; round <= 2; round++) {
      await v.card(a).getByRole("button", { name: /paper/ }).click();
      assert.equal(await v.card(a).locator(".status").textContent(), "Waiting for them…");
      await v.card(b).getByRole("button", { name: /rock/ }).click();
      await v.page.waitForFunction(
        (round) => document.querySelector("#card0 .rps-score")?.textContent === `You ${round} – 0 Them`,
        round,
      );
      await v.page.waitForFunction((round) => document.querySelector("#card1 .rps-score")?.textContent === `You 0 – ${round} Them`, round);
      assert.equal(await v.card(a).locator(".rps-reveal").textContent(), "✋  ✊");
      assert.equal(await v.card(b).locator(".rps-reveal").textContent(), "✊  ✋");
    }
    await v.advance(1400);
    assert.equal(await v.card(a).locator(".result").textContent(), "You won");
    assert.equal(await v.card(a).locator(".result").getAttribute("class"), "result won phase-in".replace(" phase-in", ""));
    assert.equal(await v.card(a).locator(".confetti i").count(), 46);
    assert.equal(await v.card(b).locator(".result").textContent(), "You lost");
    assert.equal(await v.card(b).locator(".confetti").count(), 0);
    const log = await v.log(a);
    assert.deepEqual(log.find((e) => e[0] === "match_resolved")?.[1], { game: "rps", opponent: "human", via: "lan", ms: 0 });
    await v.close();
  });

  test("chess: a flag ends it on both sides, and a rematch swaps the seats", async () => {
    const v = await View.open();
    const a = await v.make(undefined, "Ada");
    const b = await v.make(undefined, "Bo");
    await v.toSearch(a, LABELS.chess);
    await v.toSearch(b, LABELS.chess);
    assert.ok(await v.page.evaluate(() => window.T.pair(0, 1, 99, 0)));
    await v.page.waitForFunction(() => window.T.rigs.every((r) => r.card.phase.t === "playing"));
    const corner = (i: number) => v.card(i).locator(".sq").first().getAttribute("data-sq");
    assert.equal(await corner(a), "a8");
    assert.equal(await corner(b), "h1");
    // White (Ada) never moves: her clock runs out on both screens (wound on to its last second).
    await v.page.evaluate(() => window.T.rigs.forEach((r) => ((r.card.phase as any).clock.ms[0] = 1000)));
    await v.advance(1000);
    await v.page.waitForFunction(() => window.T.rigs.every((r) => (r.card.phase as { match?: { outcome: unknown } }).match?.outcome));
    await v.advance(1400);
    assert.equal(await v.card(a).locator(".result").textContent(), "You lost on time");
    assert.equal(await v.card(b).locator(".result").textContent(), "You won on time");
    await v.card(a).getByRole("button", { name: "Rematch" }).click();
    assert.equal(await v.card(a).getByRole("button", { name: "Waiting…" }).isDisabled(), true);
    await v.card(b).getByRole("button", { name: "Rematch" }).click();
    await v.page.waitForFunction(() => window.T.rigs.every((r) => r.card.phase.t === "playing"));
    await v.advance(ARRIVAL_GUARD_MS);
    assert.equal(await corner(a), "h1", "Ada now plays black");
    assert.equal(await corner(b), "a8");
    assert.equal(await v.title(a), "vs Bo");
    const started = (await v.log(a)).filter((e) => e[0] === "game_started");
    assert.deepEqual(started.at(-1), ["game_started", { game: "chess", rematch: true }]);
    // Both sides play from the same position: Bo (white now) moves, Ada sees it.
    await v.card(b).locator('.sq[data-sq="d2"]').click();
    await v.card(b).locator('.sq[data-sq="d4"]').click();
    await v.page.waitForFunction(() => document.querySelector('#card0 .sq[data-sq="d4"]')?.textContent === "♙");
    await v.close();
  });

  // The grace survives an agent getting busy or the tray's "play" in the middle of it.
  const interruptions: Array<[string, ((c: Card) => void) | null]> = [
    ["", null],
    [" (agentBusy during it)", (c) => c.agentBusy()],
    [" (playNow during it)", (c) => c.playNow()],
  ];
  for (const [name, during] of interruptions) {
    test(`the opponent's clock runs out: the user wins on time after a 3000 ms grace${name}`, async () => {
      const v = await View.open();
      const i = await v.make();
      await v.run(i, (c) => c.agentBusy());
      await v.page.evaluate(() => {
        (window as any).far = window.T.incoming(0, "chess", "Rae", 1);
      });
      assert.equal(await v.title(i), "vs Rae");
      assert.equal(await v.card(i).locator(".clock b").first().textContent(), "3:00");
      await v.page.evaluate(() => ((window.T.rigs[0]!.card.phase as any).clock.ms[0] = 1000));
      await v.advance(1000);
      assert.equal(await v.card(i).locator(".clock b").first().textContent(), "0:00");
      await v.advance(1000);
      if (during) await v.run(i, during);
      await v.advance(1999);
      assert.equal(await v.page.evaluate(() => (window.T.rigs[0]!.card.phase as any).match.outcome), null);
      await v.advance(1);
      await v.advance(1400);
      assert.equal(await v.card(i).locator(".result").textContent(), "You won on time");
      await v.close();
    });
  }

  test("a one-sided rematch times out after 4000 ms, hangs up and searches again", async () => {
    const v = await View.open();
    const i = await v.make();
    await winTicTacToe(v, i);
    await v.card(i).getByRole("button", { name: "Rematch" }).click();
    assert.equal(await v.card(i).locator(".btn.primary").first().textContent(), "Waiting…");
    await v.checkFit(i);
    await v.advance(3999);
    assert.equal(await v.phase(i), "over");
    await v.advance(1);
    assert.equal(await v.phase(i), "searching");
    const got = await v.page.evaluate(() => (window as any).farGot.map((m: { t: string }) => m.t));
    assert.deepEqual(got.slice(-2), ["rematch", "bye"]);
    await v.close();
  });

  test("the opponent leaving during Waiting… starts a new search at once", async () => {
    const v = await View.open();
    const i = await v.make();
    await winTicTacToe(v, i);
    await v.card(i).getByRole("button", { name: "Rematch" }).click();
    await v.page.evaluate(() => (window as any).far.send({ t: "bye" }));
    await v.page.waitForFunction(() => window.T.rigs[0]!.card.phase.t === "searching");
    assert.equal(await v.title(i), "Tic-tac-toe");
    await v.close();
  });

  test("the opponent leaving on the result screen removes Rematch; New game turns primary; the result stays", async () => {
    const v = await View.open();
    const i = await v.make();
    await winTicTacToe(v, i);
    await v.page.evaluate(() => (window as any).far.close());
    await v.page.waitForFunction(() => !document.querySelector("#card0 .rps-row")?.textContent?.includes("Rematch"));
    assert.deepEqual(await v.card(i).locator(".rps-row button").allTextContents(), ["New game", "Change game"]);
    assert.equal(await v.card(i).getByRole("button", { name: "New game" }).getAttribute("class"), "btn primary");
    assert.equal(await v.card(i).locator(".result").textContent(), "You won");
    await v.checkFit(i);
    await v.close();
  });

  test("a win by the opponent leaving reads They left in the winning colour, without confetti", async () => {
    const v = await View.open();
    const i = await v.make();
    await v.run(i, (c) => c.agentBusy());
    await v.page.evaluate(() => window.T.incoming(0, "tictactoe", "Rae", 0).send({ t: "bye" }));
    await v.page.waitForFunction(() => (window.T.rigs[0]!.card.phase as any).match?.outcome);
    await v.advance(1400);
    assert.equal(await v.card(i).locator(".result").textContent(), "They left");
    assert.match((await v.card(i).locator(".result").getAttribute("class")) ?? "", /\bwon\b/);
    assert.equal(await v.card(i).locator(".confetti").count(), 0);
    assert.deepEqual(await v.card(i).locator(".rps-row button").allTextContents(), ["New game", "Change game"]);
    await v.close();
  });

  test("a name from another player is shown as text and runs nothing", async () => {
    const v = await View.open();
    const i = await v.make();
    await v.run(i, (c) => c.agentBusy());
    const evil = `<img src=x onerror="window.__xss=1">`;
    await v.page.evaluate((name) => window.T.incoming(0, "tictactoe", name, 0), evil);
    assert.equal(await v.title(i), `vs ${evil}`);
    await v.page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
    assert.equal(await v.card(i).locator("img").count(), 0);
    assert.equal(await v.page.evaluate(() => (window as any).__xss), undefined);
    await v.close();
  });

  test("an incoming match for an unknown game is refused by closing its link", async () => {
    const v = await View.open();
    const i = await v.make();
    await v.run(i, (c) => c.agentBusy());
    const closed = await v.page.evaluate(async () => {
      const far = window.T.incoming(0, "poker", "Rae", 0);
      await new Promise((r) => setTimeout(r, 0));
      return far.isClosed;
    });
    assert.equal(closed, true);
    assert.equal(await v.phase(i), "offer");
    await v.close();
  });
});

describe("the chess board while the clock runs", () => {
  // A click is a press and a release on one element; a person takes ~120 ms between them. The
  // clock ticks four times a second in real time here, so most of these clicks straddle a tick.
  test("ten clicks on one's own pieces, each press held 120 ms, select ten times", async () => {
    const v = await View.open();
    const i = await v.make();
    await v.run(i, (c) => c.agentBusy());
    await v.page.evaluate(() => {
      (window as any).far = window.T.incoming(0, "chess", "Rae", 0);
      (window as any).ticking = setInterval(() => void window.T.advance(250), 250);
    });
    // A person clicks once the card stands still: its entry animation moves the squares.
    await v.page.waitForFunction(() =>
      document.querySelector("#card0 .card")!.getAnimations({ subtree: true }).every((a) => a.playState !== "running"),
    );
    const before = await v.card(i).locator(".clock b").last().textContent();
    const pieces = ["a2", "b2", "c2", "d2", "e2", "f2", "g2", "h2", "b1", "g1"];
    const selected: Array<string | null> = [];
    for (const sq of pieces) {
      const [x, y] = await v.page.evaluate((sq) => {
        const r = document.querySelector(`#card0 .sq[data-sq="${sq}"]`)!.getBoundingClientRect();
        return [r.x + r.width / 2, r.y + r.height / 2];
      }, sq);
      await v.page.mouse.move(x, y);
      await v.page.mouse.down();
      await v.page.waitForTimeout(120);
      await v.page.mouse.up();
      selected.push(await v.card(i).locator(".sq.sel").getAttribute("data-sq", { timeout: 1000 }).catch(() => null));
    }
    await v.page.evaluate(() => clearInterval((window as any).ticking));
    assert.notEqual(await v.card(i).locator(".clock b").last().textContent(), before, "the user's clock ran");
    const lost = selected.filter((sq, k) => sq !== pieces[k]).length;
    assert.equal(lost, 0, `${lost} of 10 clicks lost; selected after each: ${JSON.stringify(selected)}`);
    await v.close();
  });
});

describe("chess code on demand", () => {
  test("before it is in, chess challenges are refused and others taken; a chess search fetches it and plays", async () => {
    const v = await View.open();
    await v.page.goto(`${rigUrl()}?chess=later`);
    await v.page.waitForFunction(() => typeof window.T === "object");
    const i = await v.make();
    await v.run(i, (c) => c.agentBusy());
    const available = () => v.page.evaluate((i) => ["chess", "tictactoe"].map((g) => window.T.rigs[i]!.card.isAvailable(g)), i);
    assert.deepEqual(await available(), [false, true]);
    await v.card(i).locator(".pill").click();
    await v.card(i).getByRole("button", { name: LABELS.chess }).click();
    await v.advance(500);
    await v.card(i).locator(".chess-board").waitFor();
    assert.equal(await v.card(i).locator(".chess-board .sq").count(), 64);
    assert.match((await v.title(i)) ?? "", /^vs \S+ \(bot\)$/);
    await v.card(i).getByRole("button", { name: "Back to games" }).click();
    assert.deepEqual(await available(), [true, true]);
    await v.close();
  });
});

describe("agents going idle and busy", () => {
  test("a person's game is never interrupted", async () => {
    const v = await View.open();
    const i = await v.make();
    await v.run(i, (c) => c.agentBusy());
    await v.page.evaluate(() => window.T.incoming(0, "tictactoe", "Rae", 0));
    await v.run(i, (c) => c.agentIdle());
    await v.advance(1000);
    assert.equal(await v.phase(i), "playing");
    assert.ok(!(await v.commandNames(i)).includes("hide_popup"));
    assert.equal(await v.card(i).getAttribute("class"), "card appear");
    await v.close();
  });

  test("a bot game pauses while hidden and resumes with game_resumed", async () => {
    const v = await View.open();
    const i = await v.make();
    await v.toSearch(i, LABELS.chess);
    await v.advance(500);
    await v.card(i).locator('.sq[data-sq="e2"]').click();
    await v.card(i).locator('.sq[data-sq="e4"]').click();
    await v.advance(3100);
    const clocks = await v.card(i).locator(".clock b").allTextContents();
    await v.run(i, (c) => c.agentIdle());
    await v.advance(159);
    assert.ok(!(await v.commandNames(i)).includes("hide_popup"));
    await v.advance(1);
    assert.equal((await v.commandNames(i)).at(-1), "hide_popup");
    await v.advance(60000);
    assert.deepEqual(await v.card(i).locator(".clock b").allTextContents(), clocks, "the clocks stand still while paused");
    assert.ok(!(await v.events(i)).includes("offer_dismissed"));
    await v.run(i, (c) => c.agentBusy());
    assert.equal((await v.events(i)).at(-1), "game_resumed");
    assert.equal(await v.phase(i), "playing");
    await v.advance(1000);
    assert.notDeepEqual(await v.card(i).locator(".clock b").allTextContents(), clocks);
    await v.run(i, (c) => c.playNow());
    assert.equal((await v.events(i)).at(-1), "game_resumed", "the tray's play logs nothing");
    await v.close();
  });

  test("idle with the menu open: offer_dismissed and hidden; busy again shows the collapsed pill", async () => {
    const v = await View.open();
    const i = await v.make();
    await v.run(i, (c) => c.agentBusy());
    await v.card(i).locator(".pill").click();
    await v.run(i, (c) => c.agentIdle());
    await v.advance(200);
    assert.equal(await v.card(i).getAttribute("class"), "card appear leaving");
    assert.deepEqual(await v.events(i), ["offer_shown", "offer_expanded", "offer_dismissed"]);
    await v.run(i, (c) => c.agentBusy());
    assert.equal(await v.card(i).locator(".pill .pill-text").count(), 1);
    assert.equal((await v.events(i)).at(-1), "offer_shown");
    await v.close();
  });

  test("an open within the 160 ms exit keeps the popup on screen", async () => {
    const v = await View.open();
    const i = await v.make();
    await v.run(i, (c) => c.agentBusy());
    await v.run(i, (c) => c.agentIdle());
    await v.advance(100);
    await v.run(i, (c) => c.agentBusy());
    await v.advance(500);
    assert.ok(!(await v.commandNames(i)).includes("hide_popup"));
    assert.equal(await v.card(i).getAttribute("class"), "card appear");
    await v.close();
  });

  test("a slow show_popup: the last request decides whether the popup ends shown or hidden", async () => {
    const v = await View.open();
    const busy = (c: Card) => c.agentBusy();
    const idle = (c: Card) => c.agentIdle();
    const rows: Array<[string, Array<(c: Card) => void>, boolean]> = [
      ["agentBusy, agentIdle", [busy, idle], false],
      ["agentBusy, agentIdle, agentBusy", [busy, idle, busy], true],
    ];
    for (const [row, steps, shown] of rows) {
      const i = await v.make();
      await v.page.evaluate((i) => {
        const host = window.T.rigs[i]!.host;
        let release!: () => void;
        host.showGate = new Promise((ok) => (release = ok));
        (window as any).releaseShow = () => {
          host.showGate = null;
          release();
        };
      }, i);
      for (const op of steps) await v.run(i, op);
      await v.page.evaluate(() => (window as any).releaseShow());
      await v.page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
      await v.advance(500);
      const popup = (await v.commandNames(i)).filter((c) => c === "show_popup" || c === "hide_popup").at(-1);
      const visible = await v.page.evaluate((i) => window.T.rigs[i]!.card.visible, i);
      const cls = (await v.card(i).getAttribute("class")) ?? "";
      assert.equal(popup, shown ? "show_popup" : "hide_popup", row);
      assert.equal(visible, shown, row);
      assert.ok(!(cls.includes("appear") && cls.includes("leaving")), `${row}: ${cls}`);
      assert.equal(cls, shown ? "card appear" : "card leaving", row);
    }
    await v.close();
  });

  test("agentBusy on the setup screen abandons it for the pill", async () => {
    const v = await View.open();
    const i = await v.make({ nearbyOn: false, agents: [{ id: "claude", label: "Claude Code", detected: true, installed: false, afterEnable: null }] });
    await v.run(i, (c) => c.showSetup());
    assert.equal(await v.title(i), "Ambly");
    await v.run(i, (c) => c.agentBusy());
    assert.equal(await v.card(i).locator(".pill-text").textContent(), "Play a game while you wait");
    await v.close();
  });
});

describe("leaving a game", () => {
  test("dev start, back to the menu, close, and the tray's play", async () => {
    const v = await View.open();
    const i = await v.make();
    await v.run(i, (c) => c.devStart("poker"));
    assert.deepEqual(await v.commandNames(i), []);
    await v.run(i, (c) => c.devStart("rps"));
    assert.equal(await v.phase(i), "searching");
    assert.ok((await v.commandNames(i)).includes("show_popup"));
    await v.advance(500);
    assert.equal(await v.phase(i), "playing");
    await v.card(i).getByRole("button", { name: "Back to games" }).click();
    assert.equal(await v.card(i).locator(".tile").count(), 4);
    await v.card(i).getByRole("button", { name: "Blackjack" }).click();
    await v.advance(500);
    await v.card(i).getByRole("button", { name: "Close" }).click();
    await v.advance(160);
    assert.equal((await v.commandNames(i)).at(-1), "hide_popup");
    const abandoned = (await v.log(i)).filter((e) => e[0] === "game_abandoned");
    assert.deepEqual(abandoned, [
      ["game_abandoned", { game: "rps" }],
      ["game_abandoned", { game: "blackjack" }],
    ]);
    await v.run(i, (c) => c.playNow());
    assert.equal(await v.card(i).locator(".tile").count(), 4);
    await v.checkFit(i);
    await v.close();
  });
});
