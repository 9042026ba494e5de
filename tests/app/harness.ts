// Real-application harness: starts the built `ambly` binary in throw-away folders and drives its
// page over the Chrome DevTools Protocol. Flows live in tests/app/*.test.ts (node's test runner).
//
//   const app = await startApp();              // offscreen, fresh HOME, loopback DevTools port
//   const page = await app.page();             // waits until the page has reached the host
//   await page.invoke("resize_popup", { height: 300 });
//   await app.stop();                          // SIGTERM by pid, resolves with the exit status
//
// Everything started here is ended by pid; every wait has a time limit.
import { spawn, type ChildProcess } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, existsSync, chmodSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import WebSocket from "ws";

const repo = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
/** The binary under test: $AMBLY_BIN (set by ctest) or the default build folder's. */
export const AMBLY_BIN = process.env.AMBLY_BIN ?? join(repo, "build/src/main/ambly");
/** The data folder name under XDG_DATA_HOME (the CMake cache variable AMBLY_APP_ID). */
export const APP_ID = process.env.AMBLY_APP_ID ?? "app.ambly.desktop";

export const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

// Ports handed out by freePort in this process. The system may give a port it just took back
// again to the very next request (measured here: about once in 7,000 pairs), so a test's hook
// port and an app's DevTools port could be one port: the engine, which binds first, then holds
// it, the listener reports the port busy, and the hook's call meets the DevTools server, which
// never answers it.
const handedOut = new Set<number>();

function askForPort(): Promise<number> {
  return new Promise((resolvePort, reject) => {
    const srv = createServer();
    srv.once("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const addr = srv.address();
      const port = typeof addr === "object" && addr ? addr.port : 0;
      srv.close(() => resolvePort(port));
    });
  });
}

/** A free loopback TCP port (asked of the OS), never one this process was handed before. */
export async function freePort(): Promise<number> {
  for (;;) {
    const port = await askForPort();
    if (handedOut.has(port)) continue;
    handedOut.add(port);
    return port;
  }
}

/** Polls `check` until it returns a truthy value or `timeoutMs` passes. */
export async function waitUntil<T>(check: () => T | Promise<T>, what: string, timeoutMs = 10_000, everyMs = 50): Promise<T> {
  const end = Date.now() + timeoutMs;
  let last: unknown;
  while (Date.now() < end) {
    try {
      const v = await check();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    await sleep(everyMs);
  }
  throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}${last ? ` (last error: ${String(last)})` : ""}`);
}

/** Throw-away user folders: HOME and the XDG folders, so each run has its own data and instance socket. */
export class Dirs {
  readonly root: string;
  constructor(root?: string) {
    this.root = root ?? mkdtempSync(join(tmpdir(), "ambly-app-"));
    for (const d of ["home", "data", "config", "cache", "run", "tmp"]) mkdirSync(join(this.root, d), { recursive: true });
    chmodSync(join(this.root, "run"), 0o700);
  }
  get home() { return join(this.root, "home"); }
  /** The host's data folder (may not exist yet). */
  get dataDir() { return join(this.root, "data", APP_ID); }
  dataFile(name: string) { return join(this.dataDir, name); }
  /** A data folder file's text, or null when it does not exist. */
  readData(name: string): string | null {
    const p = this.dataFile(name);
    return existsSync(p) ? readFileSync(p, "utf8") : null;
  }
  env(): Record<string, string> {
    return {
      HOME: this.home,
      XDG_DATA_HOME: join(this.root, "data"),
      XDG_CONFIG_HOME: join(this.root, "config"),
      XDG_CACHE_HOME: join(this.root, "cache"),
      XDG_RUNTIME_DIR: join(this.root, "run"),
      TMPDIR: join(this.root, "tmp"),
      // No session bus: nothing may reach the desktop of whoever runs the tests.
      DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(this.root, "no-bus")}`,
      // Nor the machine's Avahi: a system bus of its own that does not exist, so `lan_start` fails
      // and nothing is ever advertised on a real network. The LAN test passes its namespace's bus.
      DBUS_SYSTEM_BUS_ADDRESS: `unix:path=${join(this.root, "no-system-bus")}`,
    };
  }
  remove() { rmSync(this.root, { recursive: true, force: true }); }
}

export interface StartOptions {
  /** The binary to start (default AMBLY_BIN). */
  bin?: string;
  /** Folders to reuse (a restart); fresh ones otherwise (removed by `stop`/`kill` unless kept). */
  dirs?: Dirs;
  /** Command-line arguments after the program path. */
  args?: string[];
  /** Extra environment; a value of undefined removes the variable. */
  env?: Record<string, string | undefined>;
  /** An X display (e.g. from `startXvfb`); offscreen when absent. */
  display?: string;
  /** Remote debugging on a free loopback port (default true). */
  devtools?: boolean;
  /**
   * Run the page's own start-up (hook refresh, card, event handling). Off by default: the page then
   * only connects to the host, so host tests see no card and no window traffic of the page's own.
   */
  startUp?: boolean;
  /** A command that runs the binary (e.g. ["ip", "netns", "exec", "ns-b"]); it must exec it, keeping the pid. */
  prefix?: string[];
  /** Where DevTools listens (default 127.0.0.1): another namespace's address, for a driver outside it. */
  devtoolsHost?: string;
}

export interface Exit {
  code: number | null;
  signal: NodeJS.Signals | null;
}

const running = new Set<ChildProcess>();
process.on("exit", () => {
  for (const child of running) if (child.pid) try { process.kill(child.pid, "SIGKILL"); } catch { /* gone */ }
});

/** One running `ambly` process. */
export class App {
  readonly dirs: Dirs;
  readonly port: number | undefined;
  readonly exited: Promise<Exit>;
  private out = "";
  private err = "";
  private exitInfo: Exit | undefined;
  private pages: Page[] = [];

  constructor(
    readonly child: ChildProcess,
    dirs: Dirs,
    port: number | undefined,
    private ownDirs: boolean,
    readonly devtoolsHost: string,
    /** `Date.now()` just before the process was spawned: what start-up times count from. */
    readonly spawnedAt: number,
  ) {
    this.dirs = dirs;
    this.port = port;
    child.stdout?.on("data", (d) => (this.out += d));
    child.stderr?.on("data", (d) => (this.err += d));
    running.add(child);
    this.exited = new Promise((res) =>
      child.once("exit", (code, signal) => {
        running.delete(child);
        this.exitInfo = { code, signal };
        res(this.exitInfo);
      }),
    );
  }

  get pid(): number { return this.child.pid!; }
  get stdout() { return this.out; }
  get stderr() { return this.err; }
  get hasExited() { return this.exitInfo !== undefined; }

  /** The page over DevTools, once it has connected to the host. */
  async page(timeoutMs = 15_000): Promise<Page> {
    if (this.port === undefined) throw new Error("started without devtools");
    const end = Date.now() + timeoutMs;
    const target = await waitUntil(async () => {
      if (this.exitInfo) throw new Error(`ambly exited early ${JSON.stringify(this.exitInfo)}\n${this.err}`);
      const res = await fetch(`http://${this.devtoolsHost}:${this.port}/json`);
      const list = (await res.json()) as { type: string; url: string; webSocketDebuggerUrl: string }[];
      return list.find((t) => t.type === "page" && t.url.startsWith("ambly-ui://"));
    }, "the page to appear", timeoutMs).catch((e) => {
      if (this.exitInfo) throw new Error(`ambly exited ${JSON.stringify(this.exitInfo)}; stderr:\n${this.err}`);
      throw e;
    });
    const page = await Page.connect(target!.webSocketDebuggerUrl);
    this.pages.push(page);
    await page.waitFor("window.amblyHostReadyAt !== undefined", Math.max(1000, end - Date.now()));
    return page;
  }

  /** Ends the process by its pid with `signal` and waits for it (SIGKILL after `timeoutMs`). */
  async stop(signal: NodeJS.Signals = "SIGTERM", timeoutMs = 10_000): Promise<Exit> {
    for (const p of this.pages) p.close();
    if (!this.exitInfo) {
      try { process.kill(this.pid, signal); } catch { /* already gone */ }
      const timer = setTimeout(() => { try { process.kill(this.pid, "SIGKILL"); } catch { /* gone */ } }, timeoutMs);
      await this.exited;
      clearTimeout(timer);
    }
    return this.exitInfo!;
  }

  /** Stops the process and removes the folders this App made. */
  async dispose(): Promise<void> {
    await this.stop("SIGTERM", 5000);
    if (this.ownDirs) this.dirs.remove();
  }
}

/** Starts the real binary. The hook listener gets a free port so parallel runs never collide. */
export async function startApp(opts: StartOptions = {}): Promise<App> {
  const dirs = opts.dirs ?? new Dirs();
  const port = opts.devtools === false ? undefined : await freePort();
  const env: Record<string, string | undefined> = { ...process.env };
  for (const k of Object.keys(env)) if (k.startsWith("XDG_") || k.startsWith("AMBLY_") || k.startsWith("QT_")) delete env[k];
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  Object.assign(env, dirs.env(), {
    QT_QPA_PLATFORM: opts.display ? "xcb" : "offscreen",
    QTWEBENGINE_DISABLE_SANDBOX: "1",
    AMBLY_PORT: String(await freePort()),
    AMBLY_TEST_HOOKS: opts.startUp ? "1" : "quiet",
  });
  if (opts.display) env.DISPLAY = opts.display;
  const devtoolsHost = opts.devtoolsHost ?? "127.0.0.1";
  if (port !== undefined) env.QTWEBENGINE_REMOTE_DEBUGGING = `${devtoolsHost}:${port}`;
  for (const [k, v] of Object.entries(opts.env ?? {})) {
    if (v === undefined) delete env[k];
    else env[k] = v;
  }
  const [cmd, ...pre] = [...(opts.prefix ?? []), opts.bin ?? AMBLY_BIN];
  const spawnedAt = Date.now();
  const child = spawn(cmd!, [...pre, ...(opts.args ?? [])], { env: env as NodeJS.ProcessEnv, stdio: ["ignore", "pipe", "pipe"] });
  await new Promise<void>((res, rej) => {
    child.once("spawn", () => res());
    child.once("error", rej);
  });
  return new App(child, dirs, port, opts.dirs === undefined, devtoolsHost, spawnedAt);
}

/** The page of a running app over the DevTools protocol. */
export class Page {
  private nextId = 1;
  private pending = new Map<number, { resolve: (v: any) => void; reject: (e: Error) => void }>();
  private constructor(private ws: WebSocket) {
    ws.on("message", (data) => {
      const msg = JSON.parse(String(data));
      const p = msg.id !== undefined ? this.pending.get(msg.id) : undefined;
      if (!p) return;
      this.pending.delete(msg.id);
      if (msg.error) p.reject(new Error(`${msg.error.message} ${msg.error.data ?? ""}`));
      else p.resolve(msg.result);
    });
    ws.on("close", () => {
      for (const p of this.pending.values()) p.reject(new Error("devtools connection closed"));
      this.pending.clear();
    });
  }

  static connect(url: string): Promise<Page> {
    return new Promise((res, rej) => {
      const ws = new WebSocket(url, { perMessageDeflate: false });
      ws.once("open", () => res(new Page(ws)));
      ws.once("error", rej);
    });
  }

  /** Sends one DevTools command. */
  send<T = any>(method: string, params: Record<string, unknown> = {}): Promise<T> {
    const id = this.nextId++;
    return new Promise<T>((res, rej) => {
      this.pending.set(id, { resolve: res, reject: rej });
      this.ws.send(JSON.stringify({ id, method, params }), (err) => err && rej(err));
    });
  }

  /** Evaluates an expression in the page (promises awaited) and returns its JSON value. */
  async evaluate<T = unknown>(expression: string): Promise<T> {
    const r = await this.send("Runtime.evaluate", { expression, awaitPromise: true, returnByValue: true });
    if (r.exceptionDetails) {
      const d = r.exceptionDetails;
      throw new Error(`page threw: ${d.exception?.description ?? d.exception?.value ?? d.text}`);
    }
    return r.result.value as T;
  }

  /** Runs a host command through the real bridge: {ok, value} or {ok: false, error}. */
  invoke(command: string, args?: Record<string, unknown>): Promise<{ ok: boolean; value?: unknown; error?: string }> {
    return this.evaluate(
      `window.amblyHost.invoke(${JSON.stringify(command)}${args === undefined ? "" : `, ${JSON.stringify(args)}`})` +
        `.then((value) => ({ ok: true, value: value ?? null }), (error) => ({ ok: false, error }))`,
    );
  }

  /** Starts recording host events `names` in the page; read them with `events()`. */
  async recordEvents(...names: string[]): Promise<void> {
    await this.evaluate(`(() => {
      window.__events ??= [];
      for (const n of ${JSON.stringify(names)})
        window.amblyHost.listen(n, (payload) => window.__events.push({ event: n, payload }));
      return true;
    })()`);
  }

  /** The events recorded so far, in arrival order. */
  events(): Promise<{ event: string; payload: unknown }[]> {
    return this.evaluate("window.__events ?? []");
  }

  /** Waits until `expression` is truthy in the page. */
  waitFor(expression: string, timeoutMs = 10_000): Promise<unknown> {
    return waitUntil(() => this.evaluate(`!!(${expression})`), expression, timeoutMs);
  }

  /** Clicks the centre of the first element matching `selector` with real mouse events. */
  async click(selector: string): Promise<void> {
    const box = await this.evaluate<{ x: number; y: number } | null>(`(() => {
      const el = document.querySelector(${JSON.stringify(selector)});
      if (!el) return null;
      const r = el.getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    })()`);
    if (!box) throw new Error(`no element ${selector}`);
    for (const type of ["mouseMoved", "mousePressed", "mouseReleased"]) {
      await this.send("Input.dispatchMouseEvent", { type, x: box.x, y: box.y, button: "left", clickCount: 1 });
    }
  }

  /** A PNG of the page as rendered. */
  async screenshot(): Promise<Buffer> {
    const r = await this.send<{ data: string }>("Page.captureScreenshot", { format: "png" });
    return Buffer.from(r.data, "base64");
  }

  close() { this.ws.close(); }
}

/** A private X server (Xvfb picks a free display number itself). */
export async function startXvfb(size = "1920x1080x24"): Promise<{ display: string; pid: number; stop: () => Promise<void> }> {
  const child = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", size, "-nolisten", "tcp", "-noreset"], {
    stdio: ["ignore", "ignore", "pipe", "pipe"],
  });
  running.add(child);
  let text = "";
  const display = await new Promise<string>((res, rej) => {
    const timer = setTimeout(() => rej(new Error("Xvfb did not start")), 10_000);
    child.stdio[3]!.on("data", (d) => {
      text += d;
      if (text.includes("\n")) {
        clearTimeout(timer);
        res(`:${text.trim()}`);
      }
    });
    child.once("exit", () => rej(new Error("Xvfb exited")));
  });
  const gone = new Promise<void>((r) => child.once("exit", () => r()));
  return {
    display,
    pid: child.pid!,
    stop: async () => {
      running.delete(child);
      try { process.kill(child.pid!, "SIGTERM"); } catch { /* gone */ }
      await gone;
    },
  };
}

/** Runs a program to its end (bounded) and returns its output. */
export function run(cmd: string, args: string[], env?: NodeJS.ProcessEnv, timeoutMs = 10_000): Promise<{ code: number | null; stdout: string; stderr: string }> {
  return new Promise((res, rej) => {
    const child = spawn(cmd, args, { env: env ?? process.env, stdio: ["ignore", "pipe", "pipe"] });
    let stdout = "";
    let stderr = "";
    child.stdout.on("data", (d) => (stdout += d));
    child.stderr.on("data", (d) => (stderr += d));
    const timer = setTimeout(() => { try { process.kill(child.pid!, "SIGKILL"); } catch { /* gone */ } }, timeoutMs);
    child.once("error", rej);
    child.once("exit", (code) => {
      clearTimeout(timer);
      res({ code, stdout, stderr });
    });
  });
}

/** A private D-Bus session bus (nothing reaches the desktop of whoever runs the tests). */
export async function startSessionBus(dir: string): Promise<{ address: string; stop: () => Promise<void> }> {
  const child = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1", `--address=unix:path=${join(dir, "test-bus")}`], {
    stdio: ["ignore", "pipe", "ignore"],
  });
  running.add(child);
  let text = "";
  const address = await new Promise<string>((res, rej) => {
    const timer = setTimeout(() => rej(new Error("dbus-daemon did not start")), 10_000);
    child.stdout!.on("data", (d) => {
      text += d;
      if (text.includes("\n")) {
        clearTimeout(timer);
        res(text.split("\n")[0]!.trim());
      }
    });
    child.once("exit", () => rej(new Error("dbus-daemon exited")));
  });
  const gone = new Promise<void>((r) => child.once("exit", () => r()));
  return {
    address,
    stop: async () => {
      running.delete(child);
      try { process.kill(child.pid!, "SIGTERM"); } catch { /* gone */ }
      await gone;
    },
  };
}

/** The tray as a desktop sees it: a StatusNotifierWatcher (tests/app/sni_watcher.cpp) on a bus. */
export class TrayHost {
  private lines = "";
  private constructor(private child: ChildProcess, readonly busAddress: string) {
    child.stdout!.on("data", (d) => (this.lines += d));
    running.add(child);
  }

  /** Starts the watcher on the bus at `busAddress` ($SNI_WATCHER or the default build folder's). */
  static async start(busAddress: string): Promise<TrayHost> {
    const bin = process.env.SNI_WATCHER ?? join(repo, "build/tests/sni_watcher");
    const child = spawn(bin, [], { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: busAddress }, stdio: ["ignore", "pipe", "pipe"] });
    const host = new TrayHost(child, busAddress);
    await waitUntil(() => host.lines.includes("ready\n"), "the tray watcher", 10_000);
    return host;
  }

  private dbus(dest: string, path: string, method: string, ...args: string[]) {
    return run("dbus-send", ["--session", "--print-reply", `--dest=${dest}`, path, method, ...args], {
      ...process.env,
      DBUS_SESSION_BUS_ADDRESS: this.busAddress,
    });
  }

  /** The newest tray item still on the bus: its bus name and its menu's object path. */
  async item(timeoutMs = 15_000): Promise<{ service: string; menu: string }> {
    return (await waitUntil(async () => {
      const items = [...this.lines.matchAll(/^item (\S+) (\S+)$/gm)].reverse();
      for (const [, service, path] of items) {
        const r = await this.dbus(service!, path!, "org.freedesktop.DBus.Properties.Get", "string:org.kde.StatusNotifierItem", "string:Menu");
        const menu = /object path "([^"]+)"/.exec(r.stdout)?.[1];
        if (menu) return { service: service!, menu };
      }
      return undefined;
    }, "a tray item on the bus", timeoutMs, 200))!;
  }

  /** The tray item's title, and the texts of its tooltip (icon name, title, description), as a desktop reads them. */
  async texts(): Promise<{ title: string; tooltip: string[] }> {
    const { service } = await this.item();
    const get = (name: string) =>
      this.dbus(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties.Get", "string:org.kde.StatusNotifierItem", `string:${name}`);
    const strings = (out: string) => [...out.matchAll(/string "((?:[^"\\]|\\.)*)"/g)].map((m) => m[1]!);
    return { title: strings((await get("Title")).stdout)[0] ?? "", tooltip: strings((await get("ToolTip")).stdout).filter((t) => t !== "") };
  }

  /** The tray menu's items in order: their menu ids and labels. */
  async menu(): Promise<{ id: number; label: string }[]> {
    const { service, menu } = await this.item();
    const r = await this.dbus(service, menu, "com.canonical.dbusmenu.GetLayout", "int32:0", "int32:-1", "array:string:label");
    const items: { id: number; label: string }[] = [];
    // Each menu entry opens with its id ("int32 N"); its properties follow until the next entry.
    for (const chunk of r.stdout.split(/(?=\bint32 \d+)/)) {
      const id = /^int32 (\d+)/.exec(chunk);
      const label = /string "label"\s+variant\s+string "((?:[^"\\]|\\.)*)"/.exec(chunk);
      if (id && label) items.push({ id: Number(id[1]), label: label[1]! });
    }
    return items;
  }

  /** Clicks the tray item with this label, as a desktop does. */
  async click(label: string): Promise<void> {
    const { service, menu } = await this.item();
    const entry = (await this.menu()).find((i) => i.label === label);
    if (!entry) throw new Error(`no tray item "${label}"`);
    const r = await this.dbus(service, menu, "com.canonical.dbusmenu.Event", `int32:${entry.id}`, "string:clicked", "variant:int32:0", "uint32:0");
    if (r.code !== 0) throw new Error(`click failed: ${r.stderr}`);
  }

  async stop(): Promise<void> {
    running.delete(this.child);
    const gone = new Promise<void>((r) => this.child.once("exit", () => r()));
    try { process.kill(this.child.pid!, "SIGTERM"); } catch { /* gone */ }
    await gone;
  }
}
