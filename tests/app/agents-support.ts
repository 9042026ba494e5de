// Helpers for the agent-integration flows: a home folder with the user's own agent settings, the
// installed hook commands run by a real shell, the card's state as the user sees it, and a tray host
// on a private D-Bus session bus that clicks menu items the way a desktop does.
import { spawn, type ChildProcess } from "node:child_process";
import { mkdirSync, readFileSync, existsSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { AMBLY_BIN, Dirs, freePort, run, startApp, startXvfb, waitUntil, type App, type Page } from "./harness.ts";

/** The test tray host, built beside the binary under test (build/src/main/ambly → build/tests/). */
export const SNI_WATCHER = process.env.AMBLY_SNI_WATCHER ?? resolve(dirname(AMBLY_BIN), "../../tests/sni_watcher");

export const TAG = "ambly-games";

/** The user's own Claude Code settings, with their own prompt and stop hooks. */
export const USER_CLAUDE = `{
  "model": "opus",
  "permissions": {
    "allow": ["Bash(npm test)"],
    "10": "integer-like keys stay where the user put them",
    "2": "second"
  },
  "hooks": {
    "UserPromptSubmit": [
      { "hooks": [{ "type": "command", "command": "echo prompt >> ~/prompts.log" }] }
    ],
    "Stop": [
      { "matcher": "", "hooks": [{ "type": "command", "command": "notify-send done", "timeout": 30 }] }
    ]
  }
}
`;

export function claudeFile(dirs: Dirs): string {
  return join(dirs.home, ".claude", "settings.json");
}
export function codexFile(dirs: Dirs): string {
  return join(dirs.home, ".codex", "hooks.json");
}

/** A home with Claude Code's settings (the given text) and an empty Codex folder. */
export function makeHome(dirs: Dirs, claudeText: string | null = USER_CLAUDE): void {
  mkdirSync(join(dirs.home, ".claude"), { recursive: true });
  mkdirSync(join(dirs.home, ".codex"), { recursive: true });
  if (claudeText !== null) writeFileSync(claudeFile(dirs), claudeText);
}

export function readText(path: string): string | null {
  return existsSync(path) ? readFileSync(path, "utf8") : null;
}

/** The usage log's records, parsed. */
export function metrics(dirs: Dirs): Array<Record<string, unknown>> {
  const text = dirs.readData("metrics.jsonl") ?? "";
  return text
    .split("\n")
    .filter((l) => l !== "")
    .map((l) => JSON.parse(l) as Record<string, unknown>);
}

export function metricLines(dirs: Dirs): string[] {
  return (dirs.readData("metrics.jsonl") ?? "").split("\n").filter((l) => l !== "");
}

interface Group {
  hooks: Array<{ command?: string }>;
}

/** The groups of one event in a settings file, split into the user's and ours. */
export function groupsOf(path: string, event: string): { user: Group[]; ours: Group[] } {
  const settings = JSON.parse(readText(path) ?? "{}");
  const list: Group[] = settings.hooks?.[event] ?? [];
  const isOurs = (g: Group) => g.hooks.some((e) => e.command?.includes(TAG));
  return { user: list.filter((g) => !isOurs(g)), ours: list.filter(isOurs) };
}

/** The command our entry for an event installed. */
export function installedCommand(path: string, event: string, kind?: string): string {
  const { ours: all } = groupsOf(path, event);
  // Claude Code's notifications are hooked in groups by kind (a permission asked, a prompt left waiting).
  const ours = kind === undefined ? all : all.filter((g) => (g as { matcher?: string }).matcher?.split("|").includes(kind));
  if (ours.length !== 1) throw new Error(`expected one group of ours for ${event}, found ${ours.length}`);
  return ours[0]!.hooks[0]!.command!;
}

/**
 * Runs an installed hook command with a real shell, as the agent would. The entries always name the
 * listener's default port; the app under test listens on a free port, so the command is pointed there.
 */
export async function runHook(command: string, port: number): Promise<void> {
  const pointed = command.replace("127.0.0.1:47821", `127.0.0.1:${port}`);
  if (pointed === command) throw new Error(`command does not name the default port: ${command}`);
  const r = await run("sh", ["-c", pointed]);
  if (r.code !== 0) throw new Error(`hook command failed (${r.code}): ${r.stderr}`);
}

/**
 * Runs an installed hook command with a real shell and the agent's JSON on standard input, as the
 * agent does; resolves with what the command printed (which the agent reads).
 */
export function runHookWith(command: string, port: number, input: string): Promise<string> {
  const pointed = command.replace("127.0.0.1:47821", `127.0.0.1:${port}`);
  if (pointed === command) throw new Error(`command does not name the default port: ${command}`);
  return new Promise((resolve, reject) => {
    const child = spawn("sh", ["-c", pointed], { stdio: ["pipe", "pipe", "pipe"] });
    let stdout = "";
    let stderr = "";
    const timer = setTimeout(() => child.kill("SIGKILL"), 10_000);
    child.stdout!.on("data", (d) => (stdout += d));
    child.stderr!.on("data", (d) => (stderr += d));
    child.once("error", reject);
    child.once("exit", (code) => {
      clearTimeout(timer);
      if (code !== 0) reject(new Error(`hook command failed (${code}): ${stderr}`));
      else resolve(stdout);
    });
    child.stdin!.end(input);
  });
}

/**
 * The application over a home of the test's own, its listener on a free port; later restarted on a
 * desktop of its own (Xvfb and a tray host on a private bus) so that the tray can be clicked.
 */
export class AgentsRun {
  readonly dirs = new Dirs();
  port = 0;
  app: App | undefined;
  page!: Page;
  tray: TrayHost | undefined;
  private xvfb: Awaited<ReturnType<typeof startXvfb>> | undefined;

  async start(): Promise<void> {
    this.port = await freePort();
    this.app = await startApp({ startUp: true, dirs: this.dirs, env: { AMBLY_PORT: String(this.port) } });
    this.page = await this.app.page();
  }

  /** Stops the application and starts it again under `token`, on the desktop with the tray. */
  async restartOnDesktop(token: string): Promise<void> {
    await this.app!.stop();
    this.app = undefined;
    writeFileSync(this.dirs.dataFile("hook_token"), token);
    this.xvfb = await startXvfb("1280x800x24");
    this.tray = await TrayHost.start(this.dirs.root);
    this.app = await startApp({
      startUp: true,
      dirs: this.dirs,
      display: this.xvfb.display,
      env: { AMBLY_PORT: String(this.port), DBUS_SESSION_BUS_ADDRESS: this.tray.address },
    });
    this.page = await this.app.page();
  }

  /** Stops everything it started; the folders stay behind when a test failed. */
  async stop(): Promise<void> {
    await this.app?.stop();
    await this.tray?.stop();
    await this.xvfb?.stop();
    if (process.exitCode === undefined || process.exitCode === 0) this.dirs.remove();
  }
}

/** What the card shows: whether the popup is on screen, the phase's marks, and its text. */
export interface CardView {
  visible: boolean;
  pill: boolean;
  text: string;
}

export function cardView(page: Page): Promise<CardView> {
  return page.evaluate<CardView>(`(() => {
    const card = document.querySelector(".card");
    return {
      visible: document.visibilityState === "visible",
      pill: !!(card && card.querySelector(".pill")),
      text: card ? card.innerText : "",
    };
  })()`);
}

/** Records in the page every moment the popup became visible (wall-clock ms). */
export function watchVisibility(page: Page): Promise<unknown> {
  return page.evaluate(`(() => {
    window.__shownAt = [];
    document.addEventListener("visibilitychange", () => {
      if (document.visibilityState === "visible") window.__shownAt.push(Date.now());
    });
    return true;
  })()`);
}

/** Records in the page every text the card has shown, so a short-lived screen is not missed. */
export function watchTexts(page: Page): Promise<unknown> {
  return page.evaluate(`(() => {
    window.__texts = [];
    const note = () => {
      const card = document.querySelector(".card");
      const text = card ? card.innerText : "";
      if (window.__texts.at(-1) !== text) window.__texts.push(text);
    };
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
    note();
    return true;
  })()`);
}

export function shownAt(page: Page): Promise<number[]> {
  return page.evaluate<number[]>("window.__shownAt ?? []");
}

/** Clicks the first button (or role=button) inside the card whose text is `text`, by real mouse events. */
export async function clickText(page: Page, text: string, scope = ".card"): Promise<void> {
  const marked = await page.evaluate<boolean>(`(() => {
    const all = [...document.querySelectorAll(${JSON.stringify(`${scope} button, ${scope} [role=button]`)})];
    const el = all.find((e) => e.textContent.trim() === ${JSON.stringify(text)} || e.textContent.trim().startsWith(${JSON.stringify(text)}));
    if (!el) return false;
    document.querySelectorAll("[data-e2e]").forEach((e) => e.removeAttribute("data-e2e"));
    el.setAttribute("data-e2e", "target");
    return true;
  })()`);
  if (!marked) throw new Error(`no button "${text}" in ${scope}`);
  await clickWhenSteady(page, '[data-e2e="target"]');
}

/**
 * Clicks an element once the card has stopped moving: a click aimed while the card still animates
 * in, or while the popup is being refitted, can land beside the element.
 */
export async function clickWhenSteady(page: Page, selector: string): Promise<void> {
  await page.waitFor(`(() => {
    const el = document.querySelector(${JSON.stringify(selector)});
    if (!el) return false;
    const r = JSON.stringify(el.getBoundingClientRect());
    const same = window.__lastRect === r && window.innerHeight === window.__lastHeight;
    window.__lastRect = r;
    window.__lastHeight = window.innerHeight;
    return same;
  })()`, 5000);
  await page.click(selector);
}

/**
 * Clicks the first tic-tac-toe cell that is free and enabled, once the card is steady; false when
 * no cell can be played (not our turn, or the game is over).
 */
export async function clickFreeCell(page: Page): Promise<boolean> {
  const free = await page.evaluate<boolean>(`(() => {
    const cell = [...document.querySelectorAll(".card .ttt-cell")].find((c) => !c.disabled);
    if (!cell) return false;
    document.querySelectorAll("[data-e2e]").forEach((e) => e.removeAttribute("data-e2e"));
    cell.setAttribute("data-e2e", "cell");
    return true;
  })()`);
  if (free) await clickWhenSteady(page, '[data-e2e="cell"]');
  return free;
}

/** The setup screen's rows: agent label → status text. */
export function agentRows(page: Page): Promise<Record<string, string>> {
  return page.evaluate<Record<string, string>>(`(() => {
    const rows = {};
    for (const row of document.querySelectorAll(".card .agent-row")) {
      const name = row.querySelector(".agent-name")?.textContent.trim() ?? "";
      rows[name] = row.innerText.replace(name, "").trim();
    }
    return rows;
  })()`);
}

// ---- the tray, over D-Bus ----

/** A private session bus with a StatusNotifierWatcher, standing in for a desktop's tray host. */
export class TrayHost {
  private constructor(
    readonly address: string,
    private readonly bus: ChildProcess,
    private readonly watcher: ChildProcess,
    private readonly items: string[],
  ) {}

  static async start(root: string): Promise<TrayHost> {
    const socket = join(root, "session-bus");
    const bus = spawn(
      "dbus-daemon",
      ["--config-file=/usr/share/dbus-1/session.conf", "--nofork", "--print-address=1", `--address=unix:path=${socket}`],
      { stdio: ["ignore", "pipe", "pipe"] },
    );
    let out = "";
    bus.stdout!.on("data", (d) => (out += d));
    const address = await waitUntil(() => (out.includes("\n") ? out.split("\n")[0]!.trim() : ""), "the session bus", 10_000);
    const watcher = spawn(SNI_WATCHER, [], {
      env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address, QT_QPA_PLATFORM: "offscreen" },
      stdio: ["ignore", "pipe", "pipe"],
    });
    const items: string[] = [];
    let wout = "";
    let ready = false;
    watcher.stdout!.on("data", (d) => {
      wout += d;
      const lines = wout.split("\n");
      wout = lines.pop()!;
      for (const line of lines) {
        if (line === "ready") ready = true;
        else if (line.startsWith("item ")) items.push(line.slice(5));
      }
    });
    const host = new TrayHost(address, bus, watcher, items);
    try {
      await waitUntil(() => ready, "the tray watcher", 10_000);
    } catch (e) {
      await host.stop();
      throw e;
    }
    return host;
  }

  private gdbus(args: string[]) {
    return run("gdbus", ["call", "--address", this.address, ...args]);
  }

  /** Clicks the menu item whose label is `label` on the most recently registered tray icon. */
  async click(label: string): Promise<void> {
    const item = await waitUntil(() => this.items.at(-1), "a tray icon to register", 15_000);
    const [service, path] = item!.split(" ") as [string, string];
    const menu = await this.gdbus([
      "--dest", service, "--object-path", path,
      "--method", "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "Menu",
    ]);
    const menuPath = /objectpath '([^']+)'/.exec(menu.stdout)?.[1];
    if (!menuPath) throw new Error(`tray icon has no menu: ${menu.stdout}${menu.stderr}`);
    const layout = await this.gdbus([
      "--dest", service, "--object-path", menuPath, "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]",
    ]);
    const ids = new Map<string, number>();
    for (const m of layout.stdout.matchAll(/\((\d+), \{[^}]*?'label': <'([^']*)'>/g)) ids.set(m[2]!, Number(m[1]));
    const id = ids.get(label);
    if (id === undefined) throw new Error(`no tray item "${label}" in ${[...ids.keys()].join(", ")}`);
    const r = await this.gdbus([
      "--dest", service, "--object-path", menuPath, "--method", "com.canonical.dbusmenu.Event", "--", String(id), "clicked", "<0>", "0",
    ]);
    if (r.code !== 0) throw new Error(`clicking "${label}" failed: ${r.stderr}`);
  }

  /** The labels of the tray menu, in order. */
  async labels(): Promise<string[]> {
    const item = await waitUntil(() => this.items.at(-1), "a tray icon to register", 15_000);
    const [service] = item!.split(" ") as [string, string];
    const layout = await this.gdbus([
      "--dest", service, "--object-path", "/MenuBar", "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]",
    ]);
    return [...layout.stdout.matchAll(/'label': <'([^']*)'>/g)].map((m) => m[1]!);
  }

  async stop(): Promise<void> {
    for (const child of [this.watcher, this.bus]) {
      if (child.exitCode !== null || child.signalCode !== null) continue;
      const gone = new Promise((r) => child.once("exit", r));
      try {
        process.kill(child.pid!, "SIGTERM");
      } catch {
        continue;
      }
      await gone;
    }
  }
}
