// The card in a real browser: accessibility, reduced motion, and an agent waiting for the user.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import type { Locator, Page } from "playwright-core";
import { pageErrors } from "./harness.ts";
import type { Card } from "../../ui/card/card.ts";
import type { GameId } from "../../ui/core/types.ts";
import { axNodes, LABELS, View, winTicTacToe } from "./card-view.ts";

describe("accessibility", () => {
  test("board cells and squares have names; status and result lines are live; the pill works from the keyboard", async () => {
    const v = await View.open();
    const i = await v.make();
    await v.run(i, (c) => c.agentBusy());
    const [pill] = await axNodes(v.page, "#card0 .pill");
    assert.deepEqual(pill, { role: "button", name: "Play a game while you wait", focusable: true });
    await v.card(i).locator(".pill").focus();
    await v.page.keyboard.press("Enter");
    assert.equal(await v.card(i).locator(".tile").count(), 4, "Enter opens the pill");
    assert.deepEqual((await v.log(i)).at(-1), ["offer_expanded"]);

    await winTicTacToe(v, i);
    const [result] = await axNodes(v.page, "#card0 .result");
    assert.deepEqual(result, { role: "status", name: "", live: "polite" });
    await v.card(i).getByRole("button", { name: "New game" }).click();
    await v.advance(500);
    const cells = await axNodes(v.page, "#card0 .ttt-cell");
    assert.deepEqual(cells.map((c) => c.name), [
      "row 1 column 1", "row 1 column 2", "row 1 column 3",
      "row 2 column 1", "row 2 column 2", "row 2 column 3",
      "row 3 column 1", "row 3 column 2", "row 3 column 3",
    ]);
    assert.ok(cells.every((c) => c.role === "button"));
    await v.card(i).locator(".ttt-cell").nth(5).click();
    assert.equal((await axNodes(v.page, "#card0 .ttt-cell"))[5]!.name, "row 2 column 3, X");
    const [status] = await axNodes(v.page, "#card0 .status");
    assert.deepEqual(status, { role: "status", name: "", live: "polite" });

    const j = await v.make();
    await v.run(j, (c) => c.agentBusy());
    await v.card(j).locator(".pill").focus();
    await v.page.keyboard.press(" ");
    assert.equal(await v.card(j).locator(".tile").count(), 4, "Space opens the pill");
    await v.page.evaluate(() => window.T.incoming(1, "chess", "Rae", 0));
    const squares = await axNodes(v.page, "#card1 .sq");
    assert.equal(squares.length, 64);
    assert.deepEqual(
      [squares[0], squares[36], squares[60]].map((q) => [q!.role, q!.name]),
      [["button", "a8, black rook"], ["button", "e4"], ["button", "e1, white king"]],
    );
    for (const game of ["rps", "blackjack"] as const) {
      const k = await v.make();
      await v.run(k, (c) => c.agentBusy());
      await v.page.evaluate(({ k, game }) => window.T.incoming(k, game, "Rae", 0), { k, game });
      const lines = await axNodes(v.page, `#card${k} .status[role]`);
      assert.ok(lines.length >= 1 && lines.every((l) => l.role === "status" && l.live === "polite"), `${game}: ${JSON.stringify(lines)}`);
    }
    await v.close();
  });
});

describe("reduced motion", () => {
  test("screens appear at once and a win launches no confetti", async () => {
    const v = await View.open({ reducedMotion: true });
    const i = await v.make();
    await v.run(i, (c) => c.agentBusy());
    await v.frames();
    // The entry animations last 0.01 ms here, but a loaded machine may not have ticked them yet
    // after two frames: read the look once they have ended.
    const opacity = await v.page.evaluate(async () => {
      const card = document.querySelector<HTMLElement>("#card0 .card")!;
      await Promise.all(card.getAnimations({ subtree: true }).map((a) => a.finished));
      const child = card.firstElementChild as HTMLElement;
      return [getComputedStyle(card).opacity, getComputedStyle(child).opacity, getComputedStyle(child).animationDuration];
    });
    assert.deepEqual(opacity, ["1", "1", "1e-05s"]);
    await winTicTacToe(v, i);
    assert.equal(await v.card(i).locator(".confetti").count(), 0);
    await v.close();
  });

  test("the move timer still counts down: a linear shrink over the move's whole time", async () => {
    for (const reducedMotion of [true, false]) {
      const v = await View.open({ reducedMotion });
      const i = await v.make();
      await v.toSearch(i, LABELS.tictactoe);
      await v.advance(500);
      await v.advance(4000);
      await v.run(i, (c) => c.redrawBoard());
      const timing = await v.page.evaluate(() => {
        const bar = document.querySelector<HTMLElement>("#card0 .mtimer > i")!;
        const t = bar.getAnimations()[0]!.effect!.getComputedTiming();
        return { duration: t.duration, delay: Number(t.delay) <= -4000 && Number(t.delay) > -4500, running: (t.progress ?? 0) > 0.3 && (t.progress ?? 0) < 1, fn: getComputedStyle(bar).animationTimingFunction };
      });
      assert.deepEqual(timing, { duration: 10000, delay: true, running: true, fn: "linear" }, `reduced motion ${reducedMotion}`);
      await v.close();
    }
  });

  test("without it, the card is still fading in right after it opens", async () => {
    const v = await View.open();
    await v.make();
    await v.run(0, (c) => c.agentBusy());
    await v.frames();
    const opacity = await v.page.evaluate(() => Number(getComputedStyle(document.querySelector("#card0 .card")!).opacity));
    assert.ok(opacity < 1, `opacity ${opacity}`);
    await v.close();
  });
});

describe("an agent waiting for the user", () => {
  const agent = (v: View, i: number, payload: string) => v.page.evaluate(({ i, payload }) => window.T.agent(i, payload), { i, payload });
  /** The card's screen without the banner, and the banner's place and text. */
  const seen = (v: View, i: number) =>
    v.page.evaluate((i) => {
      const card = document.querySelector<HTMLElement>(`#card${i} .card`)!;
      const copy = card.cloneNode(true) as HTMLElement;
      copy.querySelectorAll(".attention").forEach((b) => b.remove());
      const banner = card.querySelectorAll(".attention");
      return {
        screen: copy.innerHTML,
        banners: banner.length,
        first: banner.length === 1 && card.firstElementChild === banner[0],
        text: banner[0]?.textContent ?? null,
        role: banner[0]?.getAttribute("role") ?? null,
      };
    }, i);

  // Each row brings card i to a screen on the popup; the banner must go over it and change nothing.
  const screens: Array<[string, (v: View, i: number) => Promise<void>]> = [
    ["the pill", async (v, i) => void (await v.run(i, (c) => c.agentBusy()))],
    ["the menu", async (v, i) => {
      await v.run(i, (c) => c.agentBusy());
      await v.card(i).locator(".pill").click();
    }],
    ["the search", (v, i) => v.toSearch(i, LABELS.chess)],
    ["a bot game", async (v, i) => {
      await v.toSearch(i, LABELS.tictactoe);
      await v.advance(500);
      await v.card(i).locator(".ttt-cell").first().click();
      await v.advance(2300);
      assert.equal(await v.card(i).locator(".ttt-cell.them").count(), 1);
    }],
    ["a person's game", async (v, i) => {
      await v.run(i, (c) => c.agentBusy());
      await v.page.evaluate(() => {
        (window as any).far = window.T.incoming(0, "tictactoe", "Rae", 1);
        (window as any).farGot = [];
        (window as any).far.onMessage((m: unknown) => (window as any).farGot.push(m));
      });
      await v.page.evaluate(() => (window as any).far.send({ t: "move", move: 4 }));
      await v.page.waitForFunction(() => document.querySelectorAll("#card0 .ttt-cell.them").length === 1);
    }],
    ["the result", async (v, i) => winTicTacToe(v, i)],
  ];

  for (const [name, reach] of screens) {
    test(`over ${name}: the banner comes at once on top, changes nothing, and busy again clears it`, async () => {
      const v = await View.open();
      const i = await v.make();
      await reach(v, i);
      const phase = await v.phase(i);
      const before = await seen(v, i);
      const shown = (await v.commandNames(i)).filter((c) => c === "show_popup").length;
      await agent(v, i, "attention|claude");
      const during = await seen(v, i);
      assert.deepEqual(
        { ...during, screen: during.screen === before.screen },
        { screen: true, banners: 1, first: true, text: "Claude Code needs you", role: "alert" },
      );
      assert.equal(await v.phase(i), phase);
      assert.equal((await v.commandNames(i)).filter((c) => c === "show_popup").length, shown, "already on screen");
      assert.deepEqual((await v.log(i)).at(-1), ["agent_attention", { agent: "claude" }]);
      await v.checkFit(i);

      await agent(v, i, "busy|claude");
      const after = await seen(v, i);
      assert.equal(after.banners, 0);
      assert.equal(after.screen, before.screen);
      assert.equal(await v.phase(i), phase);
      await v.checkFit(i);
      assert.ok(!(await v.commandNames(i)).includes("hide_popup"));
      if (name === "a person's game") {
        assert.deepEqual(await v.page.evaluate(() => (window as any).farGot), [], "the person hears nothing");
      }
      await v.close();
    });
  }

  test("a redraw keeps the banner on top: the search becomes a game, a panel opens under the header", async () => {
    const v = await View.open();
    const i = await v.make();
    await v.toSearch(i, LABELS.tictactoe);
    await agent(v, i, "attention|codex");
    await v.advance(500);
    assert.equal(await v.phase(i), "playing");
    const children = () => v.page.evaluate((i) => [...document.querySelector(`#card${i} .card`)!.children].map((c) => c.tagName.toLowerCase() + "." + c.classList[0]), i);
    assert.deepEqual((await children()).slice(0, 2), ["div.attention", "header.phase-in"]);
    assert.equal(await v.card(i).locator(".attention").textContent(), "Codex needs you");
    await v.card(i).getByRole("button", { name: "Send feedback" }).click();
    assert.deepEqual((await children()).slice(0, 3), ["div.attention", "header.phase-in", "div.fb"]);
    await v.checkFit(i);
    // Each waiting session has a line, newest first, with its project; an unknown source is "Your agent".
    await agent(v, i, "attention|claude|s1|ambly-server");
    await agent(v, i, "attention|");
    const lines = () => v.card(i).locator(".attention .attention-line").allTextContents();
    assert.deepEqual(await lines(), ["Your agent needs you", "Claude Code needs you \u00b7 ambly-server", "Codex needs you"]);
    await v.checkFit(i);
    await agent(v, i, "idle|codex");
    assert.deepEqual(await lines(), ["Your agent needs you", "Claude Code needs you \u00b7 ambly-server"]);
    await agent(v, i, "busy|claude|s2|web-shop");
    assert.equal((await lines()).length, 2, "another session of the same agent leaves it waiting");
    await agent(v, i, "busy|claude|s1|ambly-server");
    assert.equal(await v.card(i).locator(".attention").textContent(), "Your agent needs you");
    await v.close();
  });

  test("a hidden popup is shown for the banner without focus, and hidden again when it is dismissed", async () => {
    const v = await View.open();
    const i = await v.make();
    await agent(v, i, "attention|claude");
    // The fit to the banner follows the show once the card has drawn it.
    for (let t = 0; t < 40 && (await v.commandNames(i)).length < 2; t++) await v.page.waitForTimeout(50);
    assert.deepEqual(await v.commandNames(i), ["show_popup", "resize_popup"]);
    assert.equal(await v.card(i).locator(".pill-text").textContent(), "Play a game while you wait");
    assert.equal((await seen(v, i)).first, true);
    assert.equal(await v.page.evaluate(() => document.activeElement === document.body), true);
    await v.card(i).getByRole("button", { name: "Dismiss" }).click();
    assert.equal((await seen(v, i)).banners, 0);
    await v.advance(160);
    assert.equal((await v.commandNames(i)).at(-1), "hide_popup");
    assert.deepEqual(await v.page.evaluate((i) => window.T.rigs[i]!.merge.attention, i), []);
    assert.deepEqual(await v.events(i), ["agent_attention"]);
    await v.close();
  });

  test("a paused bot game shown for the banner stays paused, and hides again on idle", async () => {
    const v = await View.open();
    const i = await v.make();
    await agent(v, i, "busy|claude");
    await v.advance(3000);
    await v.card(i).locator(".pill").click();
    await v.card(i).getByRole("button", { name: LABELS.chess }).click();
    await v.advance(500);
    await v.card(i).locator('.sq[data-sq="e2"]').click();
    await v.card(i).locator('.sq[data-sq="e4"]').click();
    await v.advance(3100);
    await agent(v, i, "idle|claude");
    await v.advance(200);
    assert.equal((await v.commandNames(i)).at(-1), "hide_popup");
    const clocks = await v.card(i).locator(".clock b").allTextContents();
    await agent(v, i, "attention|claude");
    assert.equal((await v.commandNames(i)).filter((c) => c === "show_popup").length, 2);
    assert.equal(await v.phase(i), "playing");
    assert.equal(await v.card(i).locator(".attention").textContent(), "Claude Code needs you");
    await v.advance(5000);
    assert.deepEqual(await v.card(i).locator(".clock b").allTextContents(), clocks, "the clocks still stand");
    assert.ok(!(await v.events(i)).includes("game_resumed"));
    await agent(v, i, "idle|claude");
    assert.equal((await seen(v, i)).banners, 0);
    await v.advance(160);
    assert.equal((await v.commandNames(i)).at(-1), "hide_popup");
    assert.equal(await v.phase(i), "playing");
    await v.close();
  });

  test("dismissing during a game keeps the card and the game; the agent may ask again", async () => {
    const v = await View.open();
    const i = await v.make();
    await v.toSearch(i, LABELS.rps);
    await v.advance(500);
    await agent(v, i, "attention|claude");
    await v.card(i).getByRole("button", { name: "Dismiss" }).click();
    assert.equal((await seen(v, i)).banners, 0);
    await v.advance(1000);
    assert.equal(await v.phase(i), "playing");
    assert.ok(!(await v.commandNames(i)).includes("hide_popup"));
    await agent(v, i, "attention|claude");
    assert.equal((await seen(v, i)).banners, 1);
    assert.deepEqual((await v.log(i)).filter(([e]) => e === "agent_attention").length, 2);
    await v.close();
  });

  test("the banner pulses once, not again after a redraw, and not at all under reduced motion", async () => {
    for (const reducedMotion of [false, true]) {
      const v = await View.open({ reducedMotion });
      const i = await v.make();
      await v.run(i, (c) => c.agentBusy());
      await agent(v, i, "attention|claude");
      const animations = () =>
        v.page.evaluate((i) => getComputedStyle(document.querySelector(`#card${i} .attention`)!).animationName, i);
      if (reducedMotion) {
        assert.equal(await animations(), "none");
      } else {
        assert.match(await animations(), /attention-pulse/);
        await v.page.waitForFunction((i) => !document.querySelector(`#card${i} .attention`)!.classList.contains("attention-pulse"), i, { timeout: 10_000 });
        await v.card(i).locator(".pill").click();
        assert.equal(await v.card(i).locator(".tile").count(), 4);
        assert.equal(await animations(), "none", "a redraw does not pulse again");
      }
      await v.close();
    }
  });
});
