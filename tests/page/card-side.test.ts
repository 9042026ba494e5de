// The card in a real browser: notices, setup, nearby, the poll, the panels, and no relay.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import type { Locator, Page } from "playwright-core";
import { pageErrors } from "./harness.ts";
import type { Card } from "../../ui/card/card.ts";
import type { GameId } from "../../ui/core/types.ts";
import { axNodes, LABELS, View, winTicTacToe } from "./card-view.ts";

describe("notices and office confirmation", () => {
  test("a notice shows one line with no buttons and goes after 2600 ms", async () => {
    const v = await View.open();
    const i = await v.make();
    await v.run(i, (c) => c.notice("Joined office K7M2QX"));
    assert.equal(await v.card(i).locator(".pill.static .pill-text").textContent(), "Joined office K7M2QX");
    assert.equal(await v.card(i).locator("button, header").count(), 0);
    await v.checkFit(i);
    await v.advance(2599);
    assert.equal(await v.phase(i), "notice");
    await v.advance(1 + 160);
    assert.equal(await v.phase(i), "offer");
    assert.equal((await v.commandNames(i)).at(-1), "hide_popup");
    await v.close();
  });

  test("during a game: no notice, and confirmJoin answers false without asking", async () => {
    const v = await View.open();
    const i = await v.make();
    await v.run(i, (c) => c.agentBusy());
    await v.page.evaluate(() => window.T.incoming(0, "tictactoe", "Rae", 0));
    await v.run(i, (c) => c.notice("Joined office K7M2QX"));
    const answer = await v.page.evaluate(() => window.T.rigs[0]!.card.confirmJoin("ABCD"));
    assert.equal(answer, false);
    assert.equal(await v.phase(i), "playing");
    await v.close();
  });

  test("the join question resolves with the user's answer", async () => {
    const v = await View.open();
    const i = await v.make();
    // An invitation that brings another relay names it and says what a yes changes.
    for (const [button, expected, relay] of [
      ["Join", true, undefined],
      ["Not now", false, undefined],
      ["Close", false, undefined],
      ["Join", true, "relay.example.org:8443"],
      ["Not now", false, "relay.example.org:8443"],
    ] as const) {
      await v.page.evaluate((relay) => {
        (window as any).answer = "pending";
        void window.T.rigs[0]!.card.confirmJoin("K7M2QX", relay).then((a) => ((window as any).answer = a));
      }, relay);
      assert.equal(await v.title(i), "Invite");
      assert.equal(await v.card(i).locator(".lead").textContent(), relay ? "Join office K7M2QX on this relay?" : "Join office K7M2QX?");
      assert.equal(await v.card(i).locator(".relay-host").count(), relay ? 1 : 0);
      if (relay) assert.equal(await v.card(i).locator(".relay-host").textContent(), relay);
      assert.equal((await v.card(i).locator(".dim.small").textContent())!.includes("Ambly will use this relay from now on"), !!relay);
      await v.card(i).getByRole("button", { name: button, exact: true }).click();
      await v.page.waitForFunction(() => (window as any).answer !== "pending");
      assert.equal(await v.page.evaluate(() => (window as any).answer), expected);
      assert.equal(await v.phase(i), "offer");
    }
    await v.close();
  });
});

describe("the relay question: what to check, one question at a time", () => {
  test("a 120-character host is shown whole at the card's width, its domain and port in bold", async () => {
    const v = await View.open();
    const i = await v.make();
    const host = `relay.acmecorp.com.eu1.prod.internal.${"cdnedgefronts.".repeat(5)}attackerhost.net`;
    const hostPort = `${host.slice(host.length - (120 - ":8443".length))}:8443`;
    assert.equal(hostPort.length, 120);
    await v.page.evaluate((h) => void window.T.rigs[0]!.card.confirmJoin("K7M2QX", h), hostPort);
    const line = v.card(i).locator(".relay-host");
    assert.equal(await line.textContent(), hostPort);
    assert.deepEqual(await line.locator("b").allTextContents(), ["attackerhost.net", "8443"]);
    // Nothing of it is cut: the line wraps inside the card, and the card shows all of it.
    const box = await line.evaluate((el) => {
      const r = el.getBoundingClientRect();
      const card = el.closest(".card")!.getBoundingClientRect();
      return { overflow: el.scrollWidth - el.clientWidth, right: r.right, cardRight: card.right, bottom: r.bottom, cardBottom: card.bottom, lines: Math.round(r.height / parseFloat(getComputedStyle(el).lineHeight || "18")) };
    });
    assert.equal(box.overflow, 0, "no overflow sideways");
    assert.ok(box.right <= box.cardRight && box.bottom <= box.cardBottom, JSON.stringify(box));
    assert.ok(box.lines >= 2, "wrapped");
    await v.checkFit(i);
    await v.close();
  });

  test("a second link arriving 50 ms before a click waits behind the question and is not answered by it", async () => {
    const v = await View.open();
    const i = await v.make();
    await v.page.evaluate(() => {
      const w = window as any;
      w.answers = [];
      void window.T.rigs[0]!.card.confirmJoin("K7M2QX").then((a) => w.answers.push(["K7M2QX", a]));
    });
    const join = v.card(i).getByRole("button", { name: "Join", exact: true });
    await join.hover();
    await v.page.evaluate(() => {
      const w = window as any;
      void window.T.rigs[0]!.card.confirmJoin("EVIL22", "relay.attacker.example:8443").then((a) => w.answers.push(["EVIL22", a]));
    });
    await v.page.waitForTimeout(50);
    assert.equal(await v.card(i).locator(".lead").textContent(), "Join office K7M2QX?", "the open question stays");
    await join.click();
    await v.page.waitForFunction(() => (window as any).answers.length === 1);
    assert.deepEqual(await v.page.evaluate(() => (window as any).answers), [["K7M2QX", true]]);
    // The second is asked now, on its own, and only its own answer settles it.
    assert.equal(await v.card(i).locator(".lead").textContent(), "Join office EVIL22 on this relay?");
    assert.equal(await v.phase(i), "confirm");
    await v.card(i).getByRole("button", { name: "Not now", exact: true }).click();
    await v.page.waitForFunction(() => (window as any).answers.length === 2);
    assert.deepEqual((await v.page.evaluate(() => (window as any).answers))[1], ["EVIL22", false]);
    await v.close();
  });

  test("a press that began on one question does not answer the one drawn in its place", async () => {
    const v = await View.open();
    const i = await v.make();
    await v.page.evaluate(() => {
      const w = window as any;
      w.answers = [];
      void window.T.rigs[0]!.card.confirmJoin("K7M2QX").then((a) => w.answers.push(["K7M2QX", a]));
      void window.T.rigs[0]!.card.confirmJoin("EVIL22", "relay.attacker.example").then((a) => w.answers.push(["EVIL22", a]));
    });
    const box = (await v.card(i).getByRole("button", { name: "Not now", exact: true }).boundingBox())!;
    await v.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await v.page.mouse.down();
    // Answered from elsewhere (the header's close) while the pointer is held: the next question is drawn.
    await v.run(i, (c) => (c as any).answerConfirm(false));
    await v.page.waitForFunction(() => document.querySelector("#card0 .lead")?.textContent?.includes("EVIL22"));
    await v.page.mouse.up();
    await v.frames();
    assert.deepEqual(await v.page.evaluate(() => (window as any).answers), [["K7M2QX", false]], "EVIL22 is still unanswered");
    assert.equal(await v.phase(i), "confirm");
    await v.close();
  });
});

describe("ways out: the tray's menu on the card, problems that stay", () => {
  test("the host's menu shows the tray's choices; each calls menu_choose with its id", async () => {
    const v = await View.open();
    const i = await v.make();
    const items = [
      { id: "play", label: "Play a game now" },
      { id: "connect", label: "Connect agents…" },
      { id: "uninstall", label: "Remove agent hooks" },
      { id: "quit", label: "Quit Ambly" },
    ];
    await v.page.evaluate((items) => window.T.rigs[0]!.card.showMenu(items), items);
    assert.equal(await v.phase(i), "menu");
    assert.deepEqual(await v.card(i).locator(".tray-menu .btn").allTextContents(), items.map((x) => x.label));
    await v.checkFit(i);
    for (const item of items) {
      await v.card(i).getByRole("button", { name: item.label, exact: true }).click();
      await v.page.waitForFunction((id) => window.T.rigs[0]!.host.commands.some((c) => c.command === "menu_choose" && c.args?.id === id), item.id);
    }
    await v.card(i).getByRole("button", { name: "Close" }).click();
    assert.equal(await v.phase(i), "offer");
    await v.close();
  });

  test("a refused setting stays on the game menu whole, saying what is missing because of it", async () => {
    const problem =
      '/home/jane/.config/app.ambly.desktop/ambly.conf, line 2: relay "ws://relay.example.org" refused: ws:// and http:// carry everything in clear, so they are taken only for this machine or a private address; write relay = wss://relay.example.org';
    const v = await View.open();
    const i = await v.make({ relay: false, nearbyOn: false, problems: [problem] });
    await v.run(i, (c) => c.playNow());
    assert.deepEqual(await v.card(i).locator(".settings-problem").allTextContents(), [problem]);
    assert.match((await v.card(i).locator(".settings-problems b").textContent())!, /No invites, nearby play or feedback/);
    await v.checkFit(i);
    // Still there after time passes and the menu is opened again.
    await v.advance(60_000);
    await v.card(i).getByRole("button", { name: "Close" }).click();
    await v.run(i, (c) => c.playNow());
    assert.equal(await v.card(i).locator(".settings-problem").count(), 1);
    await v.close();
  });
});

describe("setup, nearby and the poll", () => {
  const AGENTS = [
    { id: "claude", label: "Claude Code", detected: true, installed: false, afterEnable: null },
    {
      id: "codex",
      label: "Codex",
      detected: true,
      installed: false,
      afterEnable: "Codex asks you to approve new hooks once: type /hooks in Codex and trust Ambly.",
    },
  ];

  test("setup: rows, Connect, the Codex note, Done closes", async () => {
    const v = await View.open();
    const i = await v.make({ nearbyOn: false, agents: AGENTS });
    await v.run(i, (c) => c.showSetupIfNeeded());
    assert.deepEqual(await v.card(i).locator(".agent-row").allTextContents(), ["Claude CodeFound", "CodexFound"]);
    assert.deepEqual(await v.card(i).locator("header button").evaluateAll((b) => b.map((x) => x.getAttribute("title"))), ["Close"]);
    await v.checkFit(i);
    await v.card(i).getByRole("button", { name: "Connect" }).click();
    await v.page.waitForFunction(() => document.querySelector("#card0 .note") !== null);
    assert.deepEqual(await v.card(i).locator(".agent-row .small").allTextContents(), ["Connected", "Connected"]);
    assert.deepEqual(await v.card(i).locator(".note").allTextContents(), [AGENTS[1]!.afterEnable]);
    assert.deepEqual((await v.log(i)).at(-1), ["hooks_installed", { agents: "claude,codex" }]);
    await v.checkFit(i);
    await v.card(i).getByRole("button", { name: "Done" }).click();
    await v.advance(160);
    assert.equal((await v.commandNames(i)).at(-1), "hide_popup");
    await v.close();
  });

  test("setup: an unreadable settings file and a busy hook port open the screen at start and are named under the agents", async () => {
    const file = "/home/dana/.claude/settings.json: parse error at line 3, column 1: syntax error while parsing object key - unexpected '}'; expected string literal";
    const port = "Agents can't reach Ambly: another program is using port 47823. Close it and restart Ambly.";
    const v = await View.open();
    const i = await v.make({
      nearbyOn: false,
      agents: [
        { ...AGENTS[0]!, error: "Can't read its settings file", detail: `Claude Code: ${file}` },
        { ...AGENTS[1]!, installed: true, error: "Can't reach Ambly", detail: port },
        { id: "cursor", label: "Cursor", detected: true, installed: true, afterEnable: null, error: "Can't reach Ambly", detail: port },
      ],
    });
    // Agents are connected, so only the problems can bring the screen up at start.
    await v.run(i, (c) => c.showSetupIfNeeded());
    assert.deepEqual(await v.card(i).locator(".agent-row .small").allTextContents(), [
      "Can't read its settings file",
      "Can't reach Ambly",
      "Can't reach Ambly",
    ]);
    assert.equal(await v.card(i).locator(".agent-row .dot.on").count(), 0, "nothing is shown as connected");
    assert.deepEqual(await v.card(i).getByRole("alert").allTextContents(), [`Claude Code: ${file}`, port]);
    await v.checkFit(i);
    await v.close();
  });

  test("setup: nothing detected offers Look again, which finds an agent installed since; installed agents skip the screen; a failed status changes nothing", async () => {
    const v = await View.open();
    const i = await v.make({ nearbyOn: false, agents: AGENTS.map((a) => ({ ...a, detected: false })) });
    await v.run(i, (c) => c.showSetup());
    const btn = v.card(i).locator(".btn.wide");
    assert.equal(await btn.textContent(), "Look again");
    assert.equal(await btn.isDisabled(), false);
    assert.deepEqual(await v.card(i).locator(".agent-row .small").allTextContents(), ["Not installed", "Not installed"]);
    // Claude Code is installed while the screen is up: Look again reads the folders afresh.
    await v.page.evaluate(() => (window.T.rigs[0]!.agents[0]!.detected = true));
    await btn.click();
    await v.page.waitForFunction(() => document.querySelector("#card0 .btn.wide")?.textContent === "Connect");
    assert.deepEqual(await v.card(i).locator(".agent-row .small").allTextContents(), ["Found", "Not installed"]);
    const j = await v.make({ nearbyOn: false, agents: [{ ...AGENTS[0]!, installed: true }] });
    await v.run(j, (c) => c.showSetupIfNeeded());
    assert.equal(await v.phase(j), "offer");
    assert.ok(!(await v.commandNames(j)).includes("show_popup"));
    await v.page.evaluate(() => (window.T.rigs[1]!.statusFails = true));
    await v.run(j, (c) => c.showSetup());
    assert.equal(await v.phase(j), "offer");
    await v.close();
  });

  test("nearby screen texts, on and off, with and without a place", async () => {
    const v = await View.open();
    const i = await v.make({ nearbyOn: true, where: "Leeds" });
    await v.run(i, (c) => c.openNearby());
    assert.equal(await v.title(i), "Nearby play");
    assert.equal(await v.card(i).locator(".lead").textContent(), "Nearby play is on");
    assert.equal(
      await v.card(i).locator(".body .dim").textContent(),
      "Ambly can match you with other Ambly players in your city, region or country when no one closer is free. They see your first name. Matching around: Leeds.",
    );
    await v.card(i).getByRole("button", { name: "Turn off" }).click();
    assert.equal(await v.card(i).locator(".lead").textContent(), "Play people in your area?");
    assert.deepEqual(await v.card(i).locator(".rps-row button").allTextContents(), ["Turn on", "Not now"]);
    await v.checkFit(i);
    const j = await v.make({ nearbyOn: true, where: null });
    await v.run(j, (c) => c.openNearby());
    assert.match((await v.card(j).locator(".body .dim").textContent()) ?? "", /They see your first name\.$/);
    await v.close();
  });

  test("the nearby question comes first; then the poll; a vote thanks for 1600 ms and the poll is gone", async () => {
    const v = await View.open();
    const i = await v.make({ nearbyOn: null, wager: null });
    await v.run(i, (c) => c.playNow());
    assert.equal(await v.card(i).locator(".poll").count(), 0);
    assert.equal(await v.card(i).locator(".nearby-ask b").textContent(), "Play people in your area?");
    await v.card(i).getByRole("button", { name: "No thanks" }).click();
    assert.deepEqual(await v.page.evaluate(() => window.T.rigs[0]!.nearbySets), [false]);
    assert.equal(await v.card(i).locator(".nearby-ask").count(), 0);
    assert.equal(await v.card(i).locator(".poll b").textContent(), "If you could wager real money, would you?");
    await v.checkFit(i);
    await v.card(i).getByRole("button", { name: "No" }).click();
    assert.deepEqual(await v.page.evaluate(() => window.T.rigs[0]!.votes), [false]);
    assert.equal(await v.card(i).locator(".poll").textContent(), "Thanks, that helps.");
    await v.advance(1599);
    assert.equal(await v.card(i).locator(".poll").count(), 1);
    await v.advance(1);
    assert.equal(await v.card(i).locator(".poll").count(), 0);
    await v.checkFit(i);
    await v.close();
  });
});

describe("panels", () => {
  test("feedback and invite exclude each other; a full redraw removes either; a board redraw keeps them", async () => {
    const v = await View.open();
    const i = await v.make({ nearbyOn: null, wager: null });
    await v.run(i, (c) => c.playNow());
    const fb = v.card(i).getByRole("button", { name: "Send feedback" });
    const inv = v.card(i).getByRole("button", { name: "Invite a colleague" });
    await fb.click();
    assert.equal(await v.card(i).locator(".fb").count(), 1);
    assert.equal(await v.page.evaluate(() => document.querySelector("#card0 .card")!.children[1]!.className), "fb phase-in");
    await v.checkFit(i);
    await v.card(i).locator(".fb-input").click();
    await v.page.waitForFunction(() => document.activeElement?.className === "fb-input");
    assert.deepEqual((await v.commands(i)).filter((c) => c.command === "popup_focusable"), [{ command: "popup_focusable", args: { on: true } }]);
    await inv.click();
    assert.equal(await v.card(i).locator(".fb").count(), 0);
    assert.equal(await v.card(i).locator(".share").count(), 1);
    assert.deepEqual((await v.commands(i)).filter((c) => c.command === "popup_focusable").at(-1), { command: "popup_focusable", args: { on: false } });
    await v.checkFit(i);
    await fb.click();
    assert.equal(await v.card(i).locator(".share").count(), 0);
    assert.equal(await v.card(i).locator(".fb").count(), 1);
    await fb.click();
    assert.equal(await v.card(i).locator(".fb").count(), 0);
    await v.checkFit(i);

    // A nearby answer redraws the whole card: the panel goes and the popup is not focusable.
    await fb.click();
    await v.card(i).locator(".fb-input").click();
    await v.card(i).getByRole("button", { name: "Turn on" }).click();
    assert.equal(await v.card(i).locator(".fb").count(), 0);
    assert.deepEqual((await v.commands(i)).filter((c) => c.command === "popup_focusable").at(-1)?.args, { on: false });

    // During a bot game, the board's redraw after a move leaves the panel open.
    await v.card(i).getByRole("button", { name: "Tic-tac-toe" }).click();
    await v.advance(500);
    await inv.click();
    await v.card(i).locator(".ttt-cell").first().click();
    await v.advance(2300);
    assert.equal(await v.card(i).locator(".ttt-cell.them").count(), 1);
    assert.equal(await v.card(i).locator(".share").count(), 1);
    await v.close();
  });

  test("feedback: the 3-character rule, the 1000-character limit, Sending…, and the three outcomes", async () => {
    const v = await View.open();
    const i = await v.make();
    await v.run(i, (c) => c.playNow());
    await v.card(i).getByRole("button", { name: "Send feedback" }).click();
    const input = v.card(i).locator(".fb-input");
    const send = v.card(i).locator(".fb-row .btn");
    const note = v.card(i).locator(".fb-row .dim");
    assert.equal(await input.getAttribute("placeholder"), "What would make Ambly better? Bugs, ideas, anything.");
    assert.equal(await note.textContent(), "Anonymous: no name, no account.");
    assert.equal(await send.isDisabled(), true);
    await input.fill("  ab  ");
    assert.equal(await send.isDisabled(), true);
    await input.fill(" abc");
    assert.equal(await send.isDisabled(), false);
    await input.fill("x".repeat(1200));
    await input.press("End");
    await input.pressSequentially("yz");
    assert.equal((await input.inputValue()).length, 1000);

    for (const [outcome, text] of [
      ["slow", "That is a lot of feedback at once: try again in a while."],
      ["error", "Couldn't send. Check your connection and try again."],
    ] as const) {
      await v.page.evaluate((o) => {
        const r = window.T.rigs[0]!;
        r.feedbackOutcome = o;
        let open!: () => void;
        r.feedbackGate = new Promise((ok) => (open = ok));
        (window as any).openGate = open;
      }, outcome);
      await input.fill(" good idea ");
      await send.click();
      assert.equal(await send.textContent(), "Sending…");
      assert.equal(await send.isDisabled(), true);
      // Typing while the text is on its way must not offer a second Send.
      await input.press("End");
      await input.pressSequentially("!");
      assert.equal(await send.isDisabled(), true, "still sending");
      await v.page.evaluate(() => (window as any).openGate());
      await v.page.waitForFunction((t) => document.querySelector("#card0 .fb-row .dim")?.textContent === t, text);
      assert.equal(await send.textContent(), "Send");
      assert.equal(await send.isDisabled(), false);
    }
    await v.page.evaluate(() => {
      const r = window.T.rigs[0]!;
      r.feedbackOutcome = "ok";
      r.feedbackGate = null;
    });
    await send.click();
    await v.page.waitForFunction(() => document.querySelector("#card0 .fb-row .dim")?.textContent === "Sent. Thank you, it really helps.");
    assert.equal(await input.inputValue(), "");
    assert.equal(await send.textContent(), "Sent");
    assert.equal(await send.isDisabled(), true);
    assert.deepEqual(await v.page.evaluate(() => window.T.rigs[0]!.feedback), [" good idea ", " good idea ", " good idea !"]);
    await v.advance(1599);
    assert.equal(await v.card(i).locator(".fb").count(), 1);
    await v.advance(1);
    assert.equal(await v.card(i).locator(".fb").count(), 0);
    await v.checkFit(i);
    await v.close();
  });

  test("invite: the header control reads Invite a colleague; the panel lists who is in the office now, live", async () => {
    const v = await View.open();
    const i = await v.make();
    await v.run(i, (c) => c.playNow());
    const invite = v.card(i).getByRole("button", { name: "Invite a colleague" });
    assert.equal(await invite.textContent(), "Invite a colleague", "a visible label, not an icon alone");
    await invite.click();
    const line = v.card(i).locator(".share .office-now");
    assert.equal(await line.textContent(), "Nobody else from your office is here right now.");
    await v.page.evaluate(() => window.T.rigs[0]!.setOffice(["Jane", "<b>Omar</b>"], true));
    assert.equal(await line.textContent(), "In your office now: Jane, <b>Omar</b>");
    assert.equal(await v.card(i).locator(".share b").count(), 1, "names are text, not markup");
    await v.page.evaluate(() => window.T.rigs[0]!.setOffice([], false));
    assert.equal(await line.textContent(), "The relay cannot be reached right now. Ambly keeps trying.");
    await v.checkFit(i);
    await v.close();
  });

  test("invite: copies the invite text, Copied ✓ for 1800 ms; a failed copy changes and logs nothing", async () => {
    const v = await View.open();
    const i = await v.make();
    await v.run(i, (c) => c.playNow());
    await v.card(i).getByRole("button", { name: "Invite a colleague" }).click();
    assert.equal(await v.card(i).locator(".share-text").textContent(), "Invite a colleagueA link that contains your office ID so you can play with anyone, anywhere");
    const copy = v.card(i).locator(".share .btn");
    await v.page.evaluate(() => (window.T.rigs[0]!.host.copyFails = true));
    await copy.click();
    await v.page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    assert.equal(await copy.textContent(), "Copy invite");
    assert.ok(!(await v.events(i)).includes("invite_copied"));
    await v.page.evaluate(() => (window.T.rigs[0]!.host.copyFails = false));
    await copy.click();
    await v.page.waitForFunction(() => document.querySelector("#card0 .share .btn")?.textContent === "Copied ✓");
    assert.deepEqual((await v.commands(i)).filter((c) => c.command === "copy_text").at(-1)?.args, {
      text: "Play quick games with me while our AI agents work: https://ambly.test/join/ABC234",
    });
    assert.equal((await v.events(i)).at(-1), "invite_copied");
    await v.advance(1799);
    assert.equal(await copy.textContent(), "Copied ✓");
    await v.advance(1);
    assert.equal(await copy.textContent(), "Copy invite");
    await v.close();
  });
});

describe("with no relay chosen", () => {
  test("the card leaves out invites, nearby play, feedback and the poll; the tray's nearby says why in one line", async () => {
    const v = await View.open();
    for (const nearbyOn of [null, false]) {
      const i = await v.make({ relay: false, nearbyOn, wager: null });
      await v.run(i, (c) => c.playNow());
      assert.equal(await v.card(i).locator(".tile").count(), 4);
      assert.equal(await v.card(i).locator(".nearby-ask, .poll").count(), 0, `nearby ${nearbyOn}`);
      assert.deepEqual(await v.card(i).locator("header button").evaluateAll((b) => b.map((x) => x.getAttribute("title"))), ["Close"]);
      await v.checkFit(i);
    }
    const i = 1;
    await v.card(i).getByRole("button", { name: "Tic-tac-toe" }).click();
    assert.deepEqual(await v.card(i).locator("header button").evaluateAll((b) => b.map((x) => x.getAttribute("title"))), ["Back to games", "Close"]);
    await v.card(i).getByRole("button", { name: "Close" }).click();
    await v.run(i, (c) => c.openNearby());
    assert.equal(await v.phase(i), "notice");
    assert.equal(await v.card(i).locator(".pill.static").textContent(), "Nearby play needs a relay: add the line relay = wss://HOST to ambly.conf, then start Ambly again.");
    await v.checkFit(i);
    // With a relay, the same card offers them all.
    const j = await v.make({ relay: true, nearbyOn: null, wager: null });
    await v.run(j, (c) => c.playNow());
    assert.equal(await v.card(j).locator(".nearby-ask").count(), 1);
    assert.deepEqual(await v.card(j).locator("header button").evaluateAll((b) => b.map((x) => x.getAttribute("title"))), [
      "Send feedback",
      "Invite a colleague",
      "Close",
    ]);
    await v.close();
  });
});
