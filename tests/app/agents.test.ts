// A new user's whole loop in the real application: connect the agents, let the installed hook
// commands report work, get the card, play, go idle, restart under a new token, remove the hooks
// from the tray. The hook listener runs on a free port (AMBLY_PORT); the installed entries keep
// naming the default port 47821 — a changed port does not reach them — so the test points each
// command at its port before a shell runs it.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { readFileSync, readdirSync, writeFileSync, mkdirSync } from "node:fs";
import { dirname } from "node:path";
import { Dirs, sleep, startApp, startXvfb, waitUntil, type App } from "./harness.ts";
import {
  AgentsRun,
  TrayHost,
  USER_CLAUDE,
  agentRows,
  cardView,
  claudeFile,
  clickText,
  clickFreeCell,
  clickWhenSteady,
  codexFile,
  groupsOf,
  installedCommand,
  makeHome,
  metricLines,
  metrics,
  readText,
  runHook,
  shownAt,
  watchTexts,
  watchVisibility,
} from "./agents-support.ts";

const NEW_TOKEN = "5e7a11c0ffee4b1d8a9e0f1e2d3c4b5a";

describe("agent integration, end to end", () => {
  const run = new AgentsRun();
  const dirs = run.dirs;

  before(() => makeHome(dirs));
  after(() => run.stop());

  test("first start: both agents Found; Connect installs the entries beside the user's own", async () => {
    await run.start();
    await run.page.waitFor(`document.querySelectorAll(".card .agent-row").length === 4 && document.visibilityState === "visible"`);
    assert.deepEqual(await agentRows(run.page), { "Claude Code": "Found", Codex: "Found", "Gemini CLI": "Not installed", Cursor: "Not installed" });

    await clickText(run.page, "Connect");
    await run.page.waitFor(`[...document.querySelectorAll(".card .agent-row")].slice(0, 2).every((r) => r.innerText.includes("Connected"))`);
    const view = await cardView(run.page);
    assert.match(view.text, /Codex asks you to approve new hooks once: type \/hooks in Codex and trust Ambly\./);

    // The user's groups are intact and first; one group of ours per event.
    // Notifications in two groups of ours: a permission asked, and the prompt left waiting.
    for (const [event, userCount, ourCount] of [["UserPromptSubmit", 1, 1], ["Stop", 1, 1], ["Notification", 0, 2], ["PermissionRequest", 0, 1]] as const) {
      const { user, ours } = groupsOf(claudeFile(dirs), event);
      assert.equal(user.length, userCount, event);
      assert.equal(ours.length, ourCount, event);
      const list = JSON.parse(readText(claudeFile(dirs))!).hooks[event];
      if (userCount > 0) assert.ok(!JSON.stringify(list[0]).includes("ambly-games"), `${event}: the user's group comes first`);
    }
    for (const event of ["UserPromptSubmit", "Stop", "Interrupt", "PermissionRequest"]) {
      assert.equal(groupsOf(codexFile(dirs), event).ours.length, 1, event);
    }
    const written = readText(claudeFile(dirs))!;
    assert.ok(!written.endsWith("\n"), "no final line break");
    assert.ok(written.indexOf('"10"') < written.indexOf('"2"'), "integer-like keys keep the user's order");
    assert.ok(written.startsWith('{\n  "model": "opus",\n  "permissions": {'), "two-space indentation, order kept");

    // Backups: the user's file as it was; Codex had no file, so no backup.
    assert.equal(readText(`${claudeFile(dirs)}.ambly-backup`), USER_CLAUDE);
    assert.equal(readText(`${codexFile(dirs)}.ambly-backup`), null);

    const installed = metrics(dirs).filter((r) => r.event === "hooks_installed");
    assert.deepEqual(installed.map((r) => r.agents), ["claude,codex"]);

    await clickText(run.page, "Done");
    await run.page.waitFor(`document.visibilityState === "hidden"`);
  });

  test("the installed command reports work; the pill appears 3 s later with offer_shown", async () => {
    await watchVisibility(run.page);
    const busy = installedCommand(claudeFile(dirs), "UserPromptSubmit");
    // Timed from before the shell starts: the listener raises the event before the command ends.
    const sent = Date.now();
    await runHook(busy, run.port);
    await run.page.waitFor(`document.visibilityState === "visible" && document.querySelector(".card .pill")`, 8000);
    const [appeared] = await shownAt(run.page);
    const delay = appeared! - sent;
    assert.ok(delay >= 2990 && delay < 4500, `the card appeared ${delay} ms after the hook ran`);
    console.log(`the card appeared ${delay} ms after the hook command started`);
    assert.match((await cardView(run.page)).text, /Play a game while you wait/);
    await waitUntil(() => metrics(dirs).some((r) => r.event === "offer_shown"), "offer_shown in the usage log");
  });

  test("expand, pick tic-tac-toe, play the bot to the end by clicking", async () => {
    await clickWhenSteady(run.page, ".card .pill .pill-text");
    await run.page.waitFor(`document.querySelector(".card .tile")`);
    await clickText(run.page, "Tic-tac-toe");
    await run.page.waitFor(`document.querySelector(".card .ttt-board")`, 5000);
    const end = Date.now() + 60_000;
    while (Date.now() < end) {
      if (await run.page.evaluate<boolean>(`!!document.querySelector(".card .result")`)) break;
      await clickFreeCell(run.page);
      await sleep(150);
    }
    await run.page.waitFor(`document.querySelector(".card .result")`, 5000);
    const result = (await cardView(run.page)).text;
    assert.match(result, /You won|You lost|Draw/);
    const finished = (await waitUntil(() => metrics(dirs).find((r) => r.event === "game_finished"), "game_finished"))!;
    assert.equal(finished.game, "tictactoe");
    assert.ok(["won", "lost", "drew"].includes(finished.result as string));
    assert.ok(Number.isInteger(finished.secs) && (finished.secs as number) >= 0);
  });

  test("the installed Notification command brings the banner over a bot game; busy again clears it", async () => {
    await clickText(run.page, "Rematch");
    await run.page.waitFor(`document.querySelector(".card .ttt-board") && !document.querySelector(".card .bar")`, 5000);
    const board = () => run.page.evaluate<string>(`[...document.querySelectorAll(".card .ttt-cell")].map((c) => c.textContent || "-").join("")`);
    const before = await board();
    await runHook(installedCommand(claudeFile(dirs), "Notification", "permission_prompt"), run.port);
    await run.page.waitFor(`document.querySelector(".card .attention")`, 5000);
    const view = await cardView(run.page);
    assert.equal(view.visible, true);
    assert.equal(await run.page.evaluate<string>(`document.querySelector(".card").firstElementChild.querySelector(".attention-label").textContent.trim()`), "Claude Code needs you");
    assert.equal(await board(), before, "the game beneath is untouched");
    assert.equal(await run.page.evaluate<boolean>(`!!document.querySelector(".card .result")`), false, "the game goes on");
    const attention = await waitUntil(() => metricLines(dirs).find((l) => l.includes('"agent_attention"')), "agent_attention");
    assert.match(attention!, /"event":"agent_attention","agent":"claude"\}$/);

    // The user answered in the agent: the next prompt reports busy, and the banner goes.
    await runHook(installedCommand(claudeFile(dirs), "UserPromptSubmit"), run.port);
    await run.page.waitFor(`!document.querySelector(".card .attention")`, 5000);
    assert.ok(await run.page.evaluate<boolean>(`!!document.querySelector(".card .ttt-board")`), "still the game");
    assert.equal((await cardView(run.page)).visible, true);
    // Back to the menu, as the idle check below expects.
    await clickText(run.page, "‹");
    await run.page.waitFor(`document.querySelector(".card .tile")`, 5000);
  });

  test("an idle report hides the card with offer_dismissed; a prompt done within 3 s never shows it", async () => {
    const idle = installedCommand(claudeFile(dirs), "Stop");
    await runHook(idle, run.port);
    await run.page.waitFor(`document.visibilityState === "hidden"`, 5000);
    await waitUntil(() => metrics(dirs).some((r) => r.event === "offer_dismissed"), "offer_dismissed");

    const shownBefore = (await shownAt(run.page)).length;
    const offersBefore = metrics(dirs).filter((r) => r.event === "offer_shown").length;
    await runHook(installedCommand(claudeFile(dirs), "UserPromptSubmit"), run.port);
    await sleep(1500);
    await runHook(idle, run.port);
    await sleep(3000);
    assert.equal((await shownAt(run.page)).length, shownBefore, "the card never came up");
    assert.equal(metrics(dirs).filter((r) => r.event === "offer_shown").length, offersBefore);
  });

  test("a restart under a new token rewrites the entries, one group of ours per event", async () => {
    await run.restartOnDesktop(NEW_TOKEN);
    await waitUntil(() => readText(codexFile(dirs))?.includes(`k=${NEW_TOKEN}`), "the refreshed Codex entries");
    await waitUntil(() => readText(claudeFile(dirs))?.includes(`k=${NEW_TOKEN}`), "the refreshed Claude Code entries");
    for (const [file, events] of [
      [claudeFile(dirs), ["UserPromptSubmit", "Stop", "Notification", "PermissionRequest"]],
      [codexFile(dirs), ["UserPromptSubmit", "Stop", "Interrupt", "PermissionRequest"]],
    ] as const) {
      for (const event of events) {
        const { ours } = groupsOf(file, event);
        assert.equal(ours.length, file === claudeFile(dirs) && event === "Notification" ? 2 : 1, `${file} ${event}`);
        for (const group of ours) assert.match(group.hooks[0]!.command!, new RegExp(`k=${NEW_TOKEN}'`));
      }
    }
    assert.equal(groupsOf(claudeFile(dirs), "Stop").user.length, 1);
    assert.equal(readText(`${claudeFile(dirs)}.ambly-backup`), USER_CLAUDE, "the backup is never overwritten");
    // The new token works end to end: the card comes up for the rewritten command.
    await runHook(installedCommand(claudeFile(dirs), "UserPromptSubmit"), run.port);
    await run.page.waitFor(`document.visibilityState === "visible" && document.querySelector(".card .pill")`, 8000);
  });

  test("the tray's Remove agent hooks leaves the files as found, says so and logs one offer_dismissed", async () => {
    const before = metrics(dirs).filter((r) => r.uninstalled === true).length;
    assert.equal(before, 0);
    await watchTexts(run.page);
    await run.tray!.click("Remove agent hooks");
    await waitUntil(() => !readText(claudeFile(dirs))!.includes("ambly-games"), "Claude Code's entries to go");
    await waitUntil(() => readText(codexFile(dirs)) === null, "the Codex file Ambly made to go");
    // The user's file in its own layout, byte for byte, and no backup left beside it.
    assert.equal(readText(claudeFile(dirs)), USER_CLAUDE);
    assert.deepEqual(readdirSync(dirname(claudeFile(dirs))), ["settings.json"]);
    assert.deepEqual(readdirSync(dirname(codexFile(dirs))), []);
    await run.page.waitFor(`window.__texts.some((t) => t.includes("Removed Ambly's hooks from Claude Code and Codex."))`, 5000);
    await waitUntil(() => metrics(dirs).some((r) => r.uninstalled === true), "the uninstall record");
    await sleep(300);
    const records = metrics(dirs).filter((r) => r.event === "offer_dismissed" && r.uninstalled === true);
    assert.equal(records.length, 1);
    for (const line of metricLines(dirs)) assert.match(line, /^\{"t":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z","event":"[a-z_]+"/);
    console.log(`usage log of the run:\n${metricLines(dirs).join("\n")}`);
  });
});

describe("an office invitation on the clipboard at first start", () => {
  test("asks to join K7M2QX; Join stores it, logs office_joined, shows the notice, then the setup check", async () => {
    const xvfb = await startXvfb("1280x800x24");
    // Another program on the same desktop holds the invitation on the clipboard: here a second
    // Ambly, in its own folders, that copied the link.
    const owner = await startApp({ display: xvfb.display });
    const dirs = new Dirs();
    makeHome(dirs);
    let app: App | undefined;
    try {
      const ownerPage = await owner.page();
      assert.equal((await ownerPage.invoke("copy_text", { text: "ambly://join/k7m2qx" })).ok, true);
      app = await startApp({ startUp: true, dirs, display: xvfb.display });
      const page = await app.page();
      await watchTexts(page);
      await page.waitFor(`document.visibilityState === "visible" && document.querySelector(".card") && document.querySelector(".card").innerText.includes("K7M2QX")`);
      assert.equal(await page.evaluate(`document.querySelectorAll(".card .agent-row").length`), 0, "the question comes before the setup screen");
      await clickText(page, "Join");
      // The notice may give way to the setup screen at once; the page records every text it showed.
      await page.waitFor(`window.__texts.some((t) => t.includes("Joined office K7M2QX"))`, 5000);
      assert.equal(await page.evaluate(`localStorage.getItem("ambly.office")`), "K7M2QX");
      await waitUntil(() => metrics(dirs).some((r) => r.event === "office_joined"), "office_joined");
      // Then the setup check: no agent has hooks yet, so the setup screen replaces the notice.
      await page.waitFor(`document.querySelectorAll(".card .agent-row").length === 4`, 5000);
      assert.deepEqual(await agentRows(page), { "Claude Code": "Found", Codex: "Found", "Gemini CLI": "Not installed", Cursor: "Not installed" });
      console.log(`usage log of the invitation run:\n${metricLines(dirs).join("\n")}`);
    } finally {
      await app?.stop();
      await owner.dispose();
      await xvfb.stop();
      dirs.remove();
    }
  });
});

describe("settings files the program must not rewrite", () => {
  // The row's word, then the note under the agents: what is wrong and, from the host, where.
  const faults: Array<[string, string, string, (file: string) => string]> = [
    ["not JSON", '{\n  "hooks": {\n    "Stop": [\n', "Can't read its settings file",
      (file) => `Claude Code: ${file}: parse error at line 4, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal`],
    ["a JSON array", '[{"hooks": {}}]\n', "Can't read its settings file", () => "Claude Code: its settings are not a JSON object"],
    ["hooks of the wrong shape", '{"hooks": {"Stop": [{"hooks": "notify-send done"}]}}\n', "Couldn't update its settings file",
      () => "Claude Code: its settings file is not shaped as hooks need: a list of Stop is not a list"],
  ];
  for (const [name, text, row, note] of faults) {
    test(`${name}: Connect shows the error on its row, says why under the agents and connects the other agent`, async () => {
      const dirs = new Dirs();
      makeHome(dirs, text);
      const app = await startApp({ startUp: true, dirs });
      try {
        const page = await app.page();
        await page.waitFor(`document.querySelectorAll(".card .agent-row").length === 4`);
        await clickText(page, "Connect");
        await page.waitFor(`[...document.querySelectorAll(".card button")].some((b) => b.textContent === "Done")`);
        const rows = await agentRows(page);
        assert.equal(rows["Claude Code"], row);
        assert.equal(rows.Codex, "Connected");
        assert.deepEqual(await page.evaluate(`[...document.querySelectorAll(".card .note.problem")].map((p) => p.textContent)`), [note(claudeFile(dirs))]);
        assert.equal(readFileSync(claudeFile(dirs), "utf8"), text, "byte for byte as it was");
        assert.equal(readText(`${claudeFile(dirs)}.ambly-backup`), null, "no backup made");
        assert.deepEqual(metrics(dirs).filter((r) => r.event === "hooks_installed").map((r) => r.agents), ["codex"]);
      } finally {
        await app.stop();
        dirs.remove();
      }
    });
  }

  test("the start-up refresh and the tray's removal leave a file they cannot edit byte for byte", async () => {
    const dirs = new Dirs();
    // Entries of ours under an old token, in a file whose hooks the program cannot understand.
    const broken = `{"hooks": {"Stop": [{"hooks": [{"command": "curl ?tag=ambly-games&k=old"}]}], "Odd": {"hooks": []}}}`;
    const backup = '{"hooks": {}}';
    makeHome(dirs, broken);
    writeFileSync(`${claudeFile(dirs)}.ambly-backup`, backup);
    // Codex holds good, stale entries: the refresh still rewrites them.
    mkdirSync(dirs.dataDir, { recursive: true });
    writeFileSync(dirs.dataFile("hook_token"), NEW_TOKEN);
    writeFileSync(
      codexFile(dirs),
      JSON.stringify({ hooks: { Stop: [{ hooks: [{ type: "command", command: 'curl "http://127.0.0.1:47821/agent/idle?src=codex&tag=ambly-games&k=old"' }] }] } }),
    );
    const xvfb = await startXvfb("1280x800x24");
    const tray = await TrayHost.start(dirs.root);
    const app = await startApp({ startUp: true, dirs, display: xvfb.display, env: { DBUS_SESSION_BUS_ADDRESS: tray.address } });
    try {
      await app.page();
      await waitUntil(() => readText(codexFile(dirs))?.includes(`k=${NEW_TOKEN}`), "Codex's refreshed entries");
      assert.equal(readText(claudeFile(dirs)), broken);
      // Removal stops at Claude Code, the first agent: Codex keeps its entries, nothing is logged.
      const codexBefore = readText(codexFile(dirs));
      const page = await app.page();
      await watchTexts(page);
      await tray.click("Remove agent hooks");
      await page.waitFor(`window.__texts.some((t) => t.includes("Couldn't remove Ambly's hooks from Claude Code: "))`, 5000);
      await sleep(1500);
      assert.equal(readText(claudeFile(dirs)), broken);
      assert.equal(readText(`${claudeFile(dirs)}.ambly-backup`), backup);
      assert.equal(readText(codexFile(dirs)), codexBefore);
      assert.equal(metrics(dirs).filter((r) => r.uninstalled === true).length, 0);
    } finally {
      await app.stop();
      await tray.stop();
      await xvfb.stop();
      dirs.remove();
    }
  });
});
