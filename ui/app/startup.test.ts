import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { startPage, type StartupCard, type StartupDeps } from "./startup.ts";
import { FakeHost } from "../testing/fake-host.ts";
import { FakeAgentFiles } from "../testing/fake-agent-files.ts";
import { FakeTimers } from "../testing/fake-timers.ts";
import { AgentHooks } from "../agents/agent-hooks.ts";
import type { WaitingSession } from "../agents/busy-merge.ts";

const TOKEN = "0123456789abcdef0123456789abcdef";

class FakeCard implements StartupCard {
  answer: ((yes: boolean) => void) | null = null;
  constructor(readonly log: string[]) {}
  agentBusy() { this.log.push("card agentBusy"); }
  agentIdle() { this.log.push("card agentIdle"); }
  agentAttention(waiting: readonly WaitingSession[]) { this.log.push(`card agentAttention ${waiting.map((w) => w.agent).join(",")}`); }
  devStart(game: string) { this.log.push(`card devStart ${game}`); }
  playNow() { this.log.push("card playNow"); }
  showSetup() { this.log.push("card showSetup"); }
  openNearby() { this.log.push("card openNearby"); }
  async showSetupIfNeeded() { this.log.push("card showSetupIfNeeded"); }
  confirmJoin(code: string, relayHost?: string) {
    this.log.push(`card confirmJoin ${code}${relayHost ? ` on ${relayHost}` : ""}`);
    return new Promise<boolean>((resolve) => (this.answer = resolve));
  }
  notice(text: string) { this.log.push(`card notice ${text}`); }
  isAvailable() { return true; }
  incoming() {}
}

function setup(opts: { clipboard?: string; store?: Map<string, string> | null; noRelay?: boolean } = {}) {
  const host = new FakeHost();
  const files = new FakeAgentFiles();
  const timers = new FakeTimers();
  const logged: string[] = [];
  const store = opts.store === undefined ? new Map<string, string>() : opts.store;
  host.handlers.set("hook_token", () => TOKEN);
  host.handlers.set("host_os", () => "linux");
  host.handlers.set("read_clipboard", () => opts.clipboard ?? "");
  for (const c of ["detect_agents", "read_agent_file", "write_agent_file"]) {
    host.handlers.set(c, (args) => files.invoke(c, args));
  }
  let card!: FakeCard;
  const relaySteps: string[] = [];
  const deps: StartupDeps<string, FakeCard> = {
    host,
    timers,
    logEvent: (name, fields) => void logged.push(fields ? `${name} ${JSON.stringify(fields)}` : name),
    store: store && {
      getItem: (k) => store.get(k) ?? null,
      setItem: (k, v) => void store.set(k, v),
    },
    relayBase: "ws://127.0.0.1:9",
    reload: () => void host.calls.push("reload"),
    wire: async () => {
      host.calls.push("wire");
      return {
        relay: opts.noRelay ? null : { where: null, setNearby: () => {}, setOffice: (c: string) => void relaySteps.push(c) },
        matchmaker: "mm",
      };
    },
    makeCard: (hooks, mm, nearby, service, os) => {
      host.calls.push(`makeCard ${mm} ${os}`);
      assert.ok(hooks instanceof AgentHooks);
      assert.equal(nearby.isOn(), null);
      assert.equal(service.wagerAnswer(), null);
      card = new FakeCard(host.calls);
      return card;
    },
  };
  return { host, files, timers, logged, store, deps, relaySteps, card: () => card };
}

describe("page start-up", () => {
  test("runs its steps in order and ends with the setup check", async () => {
    const s = setup();
    const started = await startPage(s.deps);
    await started!.settled;
    assert.deepEqual(s.host.calls, [
      "hook_token",
      "host_os",
      "hook_program",
      "read_agent_file",
      "read_agent_file",
      "read_agent_file",
      "read_agent_file",
      "wire",
      "makeCard mm linux",
      "listen agent",
      "listen dev-start",
      "listen menu",
      "listen tray",
      "currentLinks",
      "onLinks",
      "read_clipboard",
      "card showSetupIfNeeded",
    ]);
    assert.equal(s.store!.get("ambly.firstRun"), "1");
  });

  test("stops before making the card when the host gives no token or system name", async () => {
    for (const missing of ["hook_token", "host_os"]) {
      const s = setup();
      s.host.handlers.delete(missing);
      assert.equal(await startPage(s.deps), null);
      assert.ok(!s.host.calls.some((c) => c.startsWith("listen") || c === "wire"), missing);
    }
  });

  test("a first run with an invitation in the clipboard asks to join before the setup check", async () => {
    const s = setup({ clipboard: "  ambly://join/k7m2qx\n" });
    const started = await startPage(s.deps);
    await new Promise((r) => setImmediate(r));
    assert.equal(s.host.calls.at(-1), "card confirmJoin K7M2QX");
    s.card().answer!(true);
    await started!.settled;
    assert.deepEqual(s.host.calls.slice(-3), ["card confirmJoin K7M2QX", "card notice Joined office K7M2QX", "card showSetupIfNeeded"]);
    assert.equal(s.store!.get("ambly.office"), "K7M2QX");
    assert.deepEqual(s.relaySteps, ["K7M2QX"]);
    assert.deepEqual(s.logged, ["office_joined"]);
  });

  test("with no relay, an invitation asks nothing and joins nothing; nearby play is stored for later", async () => {
    const s = setup({ clipboard: "ambly://join/k7m2qx", noRelay: true });
    let nearby!: { set(on: boolean): void; isOn(): boolean | null; where(): string | null };
    const make = s.deps.makeCard;
    s.deps.makeCard = (hooks, mm, n, service, os) => ((nearby = n), make(hooks, mm, n, service, os));
    await (await startPage(s.deps))!.settled;
    assert.deepEqual(s.host.calls.slice(-3), [
      "install_docs",
      "card notice Offices need a relay: add the line relay = wss://HOST to ambly.conf, then start Ambly again.",
      "card showSetupIfNeeded",
    ]);
    assert.ok(!s.host.calls.some((c) => c.startsWith("card confirmJoin")));
    assert.equal(s.store!.get("ambly.office"), undefined);
    nearby.set(true);
    assert.equal(nearby.isOn(), true);
    assert.equal(nearby.where(), null);
    assert.deepEqual(s.logged, ["nearby_on"]);
  });

  test("the clipboard is read on the first run only, and never without storage", async () => {
    const store = new Map([["ambly.firstRun", "1"]]);
    for (const s of [setup({ clipboard: "ambly://join/k7m2qx", store }), setup({ clipboard: "ambly://join/k7m2qx", store: null })]) {
      await (await startPage(s.deps))!.settled;
      assert.ok(!s.host.calls.includes("read_clipboard"));
      assert.equal(s.host.calls.at(-1), "card showSetupIfNeeded");
    }
  });

  test("join links at start and later each ask to join", async () => {
    const s = setup({ store: new Map([["ambly.firstRun", "1"]]) });
    s.host.startLinks = ["ambly://join/abcd"];
    await (await startPage(s.deps))!.settled;
    s.host.linkListeners[0]!(["ambly://join/efgh"]);
    await new Promise((r) => setImmediate(r));
    assert.ok(s.host.calls.includes("card confirmJoin ABCD"));
    assert.ok(s.host.calls.includes("card confirmJoin EFGH"));
  });

  test("a link that arrives while the setup screen shows is asked about once, after it ends", async () => {
    const s = setup({ store: new Map([["ambly.firstRun", "1"]]) });
    s.host.startLinks = ["ambly://join/abcd"];
    let endSetup!: () => void;
    const ended = new Promise<void>((r) => (endSetup = r));
    const started = await startPage({
      ...s.deps,
      makeCard: (...args) => Object.assign(s.deps.makeCard(...args), { whenSetupEnds: () => ended }),
    });
    await started!.settled;
    s.host.linkListeners[0]!(["ambly://join/abcd"]);
    for (let i = 0; i < 5; i++) await new Promise((r) => setImmediate(r));
    assert.ok(!s.host.calls.some((c) => c.startsWith("card confirmJoin")), "nothing asked over the setup screen");
    endSetup();
    for (let i = 0; i < 5; i++) await new Promise((r) => setImmediate(r));
    assert.deepEqual(s.host.calls.filter((c) => c.startsWith("card confirmJoin")), ["card confirmJoin ABCD"]);
  });

  test("a link naming another relay asks about it; yes saves it through the host, then the new start says the join once", async () => {
    const store = new Map([["ambly.firstRun", "1"]]);
    const link = "ambly://join/k7m2qx?relay=http://127.0.0.1:47822";
    const s = setup({ store });
    const saved: unknown[] = [];
    s.host.handlers.set("relay_save", (args) => void saved.push(args));
    s.host.startLinks = [link];
    await (await startPage(s.deps))!.settled;
    await new Promise((r) => setImmediate(r));
    assert.equal(s.host.calls.at(-1), "card confirmJoin K7M2QX on 127.0.0.1:47822");
    s.card().answer!(true);
    await new Promise((r) => setImmediate(r));
    assert.deepEqual(saved, [{ relay: "http://127.0.0.1:47822" }]);
    assert.deepEqual(s.host.calls.slice(-2), ["relay_save", "reload"]);
    assert.equal(store.get("ambly.office"), "K7M2QX");
    assert.deepEqual(s.relaySteps, [], "the old relay hears of no office");

    // The new start, on that relay, with the same link still current.
    const again = setup({ store });
    again.deps.relayBase = "ws://127.0.0.1:47822";
    again.host.startLinks = [link];
    const restarted = (await startPage(again.deps))!;
    await new Promise((r) => setImmediate(r));
    // The join is said first; the setup check (which would draw over it) waits until it has gone.
    assert.equal(again.host.calls.at(-1), "card notice Joined office K7M2QX");
    await again.timers.advance(3000);
    assert.ok(!again.host.calls.includes("card showSetupIfNeeded"), "the line stays its time");
    await again.timers.advance(400);
    await restarted.settled;
    assert.equal(again.host.calls.at(-1), "card showSetupIfNeeded");
    assert.ok(!again.host.calls.some((c) => c.startsWith("card confirmJoin")), "the link asks no more");
    assert.deepEqual(again.logged, ["office_joined"]);
    assert.equal(store.get("ambly.joinedOnRelay"), "", "said once");

    // A "Not now" changes nothing; a refused save says why and changes nothing.
    for (const [answer, save, said] of [
      [false, () => undefined, undefined],
      [true, () => { throw new Error("AMBLY_RELAY_URL is set"); }, "card notice Couldn't switch to relay 127.0.0.1:47822: AMBLY_RELAY_URL is set"],
    ] as const) {
      const fresh = new Map([["ambly.firstRun", "1"], ["ambly.office", "AAAAAA"]]);
      const t = setup({ store: fresh });
      t.host.handlers.set("relay_save", save);
      t.host.startLinks = [link];
      await (await startPage(t.deps))!.settled;
      await new Promise((r) => setImmediate(r));
      t.card().answer!(answer);
      await new Promise((r) => setImmediate(r));
      assert.ok(!t.host.calls.includes("reload"));
      assert.equal(fresh.get("ambly.office"), "AAAAAA");
      assert.equal(t.host.calls.at(-1), said ?? "card confirmJoin K7M2QX on 127.0.0.1:47822");
    }
  });

  test("host events reach the card: agents through the busy merge, the tray and dev starts by payload", async () => {
    const s = setup();
    await (await startPage(s.deps))!.settled;
    s.host.calls.length = 0;
    s.host.emit("agent", { state: "busy", source: "claude", session: "", project: "" });
    await s.timers.advance(3000);
    s.host.emit("agent", { state: "attention", source: "claude", session: "", project: "" });
    s.host.emit("agent", { state: "idle", source: "claude", session: "", project: "" });
    s.host.emit("dev-start", "chess");
    for (const p of ["play", "connect", "nearby", "quit", 3]) s.host.emit("tray", p);
    assert.deepEqual(s.host.calls, [
      "card agentBusy",
      "card agentAttention claude",
      "card agentAttention ",
      "card agentIdle",
      "card devStart chess",
      "card playNow",
      "card showSetup",
      "card openNearby",
    ]);
    assert.deepEqual(s.logged, ['agent_attention {"agent":"claude"}'], "the merge logs through the page's usage log");
  });

  test("the tray's uninstall removes the entries, logs once and says what it did; a failed removal logs nothing", async () => {
    const s = setup();
    s.files.folders.add("claude");
    await (await startPage(s.deps))!.settled;
    await new AgentHooks(s.files.invoke, TOKEN, "linux").enable();
    s.host.emit("tray", "uninstall");
    await new Promise((r) => setImmediate(r));
    assert.equal(s.files.files.get("claude"), "{}");
    assert.deepEqual(s.logged, ['offer_dismissed {"uninstalled":true}']);
    assert.equal(s.host.calls.at(-1), "card notice Removed Ambly's hooks from Claude Code.");

    s.files.files.set("claude", '{"hooks": "ambly-games"}');
    s.host.emit("tray", "uninstall");
    await new Promise((r) => setImmediate(r));
    assert.deepEqual(s.logged, ['offer_dismissed {"uninstalled":true}']);
    assert.equal(s.host.calls.at(-1), "card notice Couldn't remove Ambly's hooks from Claude Code: its settings file is not shaped as hooks need: hooks is not an object");
  });

  test("stale entries are refreshed before the card exists", async () => {
    const s = setup();
    s.files.folders.add("codex");
    s.files.folders.add("claude");
    await new AgentHooks(s.files.invoke, "f".repeat(32), "linux").enable();
    const started = (await startPage(s.deps))!;
    await started.settled;
    const calls = s.host.calls;
    assert.ok(calls.indexOf("write_agent_file") < calls.indexOf("wire"));
    assert.ok(s.files.files.get("codex")!.includes(`k=${TOKEN}`));
    // Both were rewritten; Codex alone needs the user, told once.
    assert.ok(s.files.files.get("claude")!.includes(`k=${TOKEN}`));
    assert.equal(started.hookNotices.length, 1);
    assert.match(started.hookNotices[0]!, /\/hooks/);

    // A second start finds nothing stale and has nothing to say.
    const again = setup();
    for (const [id, text] of s.files.files) again.files.files.set(id, text);
    assert.deepEqual((await startPage(again.deps))!.hookNotices, []);
  });
});
