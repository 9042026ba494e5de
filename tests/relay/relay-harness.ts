// Starts the real `ambly-relay` binary on a loopback port with a throw-away data folder, and gives
// small WebSocket and HTTP clients for it. Everything started here is ended by pid.
import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import WebSocket from "ws";

const repo = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
/** The binary under test: $AMBLY_RELAY_BIN (set by ctest) or the default build folder's. */
export const RELAY_BIN = process.env.AMBLY_RELAY_BIN ?? join(repo, "build/src/relay/ambly-relay");

export const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

export async function waitUntil<T>(check: () => T | Promise<T>, what: string, timeoutMs = 10_000, everyMs = 25): Promise<T> {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    const v = await check();
    if (v) return v;
    await sleep(everyMs);
  }
  throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
}

export interface RelayOptions {
  /** Extra configuration file lines ("key = value"). */
  config?: string[];
  /** Reuse a data folder (a restart); a fresh one otherwise. */
  dataDir?: string;
  /** A fixed port (a restart on the same address); 0 lets the system choose. */
  port?: number;
}

export class Relay {
  readonly output: string[] = [];
  private exited: Promise<{ code: number | null; signal: NodeJS.Signals | null }>;
  constructor(
    readonly child: ChildProcess,
    readonly dataDir: string,
    readonly port: number,
  ) {
    this.exited = new Promise((r) => child.once("exit", (code, signal) => r({ code, signal })));
  }
  get base() {
    return `http://127.0.0.1:${this.port}`;
  }
  get wsUrl() {
    return `ws://127.0.0.1:${this.port}/ws`;
  }
  /** SIGTERM by pid; resolves with the exit status (SIGKILL after 10 s as a last resort). */
  async stop(): Promise<{ code: number | null; signal: NodeJS.Signals | null }> {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill("SIGTERM");
    const t = setTimeout(() => this.child.kill("SIGKILL"), 10_000);
    const r = await this.exited;
    clearTimeout(t);
    return r;
  }
  async metrics(): Promise<string> {
    return (await fetch(`${this.base}/metrics`)).text();
  }
  /** One counter or gauge from /metrics, e.g. metric('ambly_relay_drops_total{reason="not_listed"}'). */
  async metric(name: string): Promise<number> {
    const line = (await this.metrics()).split("\n").find((l) => l.startsWith(name + " "));
    return line ? Number(line.slice(name.length + 1)) : 0;
  }
  /** `ambly-relay feedback` or `poll` over this relay's data folder. */
  command(cmd: "feedback" | "poll"): string {
    const r = spawnSync(RELAY_BIN, [cmd, "--data-dir", this.dataDir], { encoding: "utf8", timeout: 10_000 });
    if (r.status !== 0) throw new Error(`ambly-relay ${cmd} failed: ${r.stderr}`);
    return r.stdout;
  }
  cleanup() {
    rmSync(this.dataDir, { recursive: true, force: true });
  }
}

/** Starts the relay and waits for its "listening on" line. */
export async function startRelay(opts: RelayOptions = {}): Promise<Relay> {
  const dataDir = opts.dataDir ?? mkdtempSync(join(tmpdir(), "ambly-relay-"));
  const conf = join(dataDir, "test.conf");
  writeFileSync(conf, ["address = 127.0.0.1", `port = ${opts.port ?? 0}`, `data_dir = ${dataDir}`, ...(opts.config ?? [])].join("\n") + "\n");
  const child = spawn(RELAY_BIN, ["--config", conf], { stdio: ["ignore", "pipe", "pipe"] });
  const out: string[] = [];
  const port = await new Promise<number>((resolvePort, reject) => {
    const t = setTimeout(() => reject(new Error(`relay did not start: ${out.join("")}`)), 10_000);
    const seen = (chunk: Buffer) => {
      out.push(chunk.toString());
      const m = /listening on http:\/\/127\.0\.0\.1:(\d+)/.exec(out.join(""));
      if (m) {
        clearTimeout(t);
        resolvePort(Number(m[1]));
      }
    };
    child.stdout!.on("data", seen);
    child.stderr!.on("data", seen);
    child.once("exit", (code) => {
      clearTimeout(t);
      reject(new Error(`relay exited with ${code}: ${out.join("")}`));
    });
  });
  const relay = new Relay(child, dataDir, port);
  relay.output.push(...out);
  child.stdout!.on("data", (c: Buffer) => relay.output.push(c.toString()));
  child.stderr!.on("data", (c: Buffer) => relay.output.push(c.toString()));
  return relay;
}

export interface Closed {
  code: number;
  reason: string;
}

/** A relay client as a test drives it: everything it receives is kept in order. */
export class Client {
  readonly received: any[] = [];
  readonly closed: Promise<Closed>;
  private waiters: Array<() => void> = [];
  constructor(readonly ws: WebSocket) {
    ws.on("message", (data, isBinary) => {
      if (!isBinary) this.received.push(JSON.parse(data.toString()));
      for (const w of this.waiters.splice(0)) w();
    });
    this.closed = new Promise((r) => ws.once("close", (code, reason) => r({ code, reason: reason.toString() })));
  }
  send(msg: unknown) {
    this.ws.send(typeof msg === "string" ? msg : JSON.stringify(msg));
  }
  hello(id: string, office: string, nearby = false, name = id) {
    this.send({ t: "hello", id, name, office, nearby });
  }
  fwd(to: string, data: unknown, cid = "c1") {
    this.send({ t: "fwd", to, cid, data });
  }
  /** The last "peers" message received, or undefined. */
  lastPeers(): any {
    return [...this.received].reverse().find((m) => m.t === "peers");
  }
  peerIds(): string[] {
    return (this.lastPeers()?.peers ?? []).map((p: any) => p.id).sort();
  }
  fwds(): any[] {
    return this.received.filter((m) => m.t === "fwd");
  }
  /** Waits until `check` holds over what was received. */
  async until(check: (c: Client) => boolean, what: string, timeoutMs = 5000): Promise<void> {
    await waitUntil(() => check(this), what, timeoutMs);
  }
  close() {
    this.ws.close();
  }
}

/** Opens a WebSocket to the relay (optionally from another loopback address). */
export async function connect(relay: Relay, localAddress?: string, options: WebSocket.ClientOptions = {}): Promise<Client> {
  const ws = new WebSocket(relay.wsUrl, { localAddress, ...options });
  const client = new Client(ws);
  await new Promise<void>((res, rej) => {
    ws.once("open", () => res());
    ws.once("error", rej);
  });
  return client;
}

/** Opens a client and says hello; resolves once its first "peers" is in. */
export async function player(relay: Relay, id: string, office: string, nearby = false, localAddress?: string): Promise<Client> {
  const c = await connect(relay, localAddress);
  c.hello(id, office, nearby);
  await c.until((x) => x.lastPeers() !== undefined, `${id}'s first peers`);
  return c;
}
