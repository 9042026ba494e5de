// The relay behind Caddy (packaging/caddy/Caddyfile) with certificates from Caddy's internal CA:
// real WebSocket clients speak "hello"/"peers"/"fwd" over wss, and the invite page comes over
// HTTPS. Clients trust Caddy's root certificate from its data folder, nothing else; a client
// without it must be refused. Loopback only.
//
// The relay under test: $AMBLY_RELAY_CMD (a command line with {port}, {data} and optionally {conf}),
// else $AMBLY_RELAY_BIN run as `BIN --address 127.0.0.1 --port {port} --data-dir {data} --config
// {conf}`, else the plain Node relay of the benchmark. {conf} is a configuration file that trusts
// Caddy (`trusted_proxy`) and allows one socket per address; with it the test also checks that the
// relay tells players apart by the address Caddy forwards for them.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import https from "node:https";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import WebSocket from "ws";
import { freePort, sleep, waitUntil } from "../app/harness.ts";

const repo = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const CADDYFILE = join(repo, "packaging/caddy/Caddyfile");

function relayCommand(): string {
  if (process.env.AMBLY_RELAY_CMD) return process.env.AMBLY_RELAY_CMD;
  if (process.env.AMBLY_RELAY_BIN)
    return `${process.env.AMBLY_RELAY_BIN} --address 127.0.0.1 --port {port} --data-dir {data} --config {conf}`;
  return `${process.execPath} ${join(repo, "bench/relay/node-relay.mjs")} --address 127.0.0.1 --port {port}`;
}

interface Proc {
  child: ChildProcess;
  output: () => string;
}

function start(command: string, args: string[], env: NodeJS.ProcessEnv = process.env): Proc {
  const child = spawn(command, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  const keep = (d: Buffer) => (out = (out + d.toString()).slice(-8000));
  child.stdout!.on("data", keep);
  child.stderr!.on("data", keep);
  return { child, output: () => out };
}

async function stop(p: Proc | undefined): Promise<void> {
  if (!p || p.child.exitCode !== null || p.child.signalCode !== null) return;
  const gone = new Promise((r) => p.child.once("exit", r));
  p.child.kill("SIGTERM");
  if (!(await Promise.race([gone.then(() => true), sleep(5000).then(() => false)]))) {
    p.child.kill("SIGKILL");
    await gone;
  }
}

/** An HTTPS GET through the proxy, trusting only `ca`. */
function get(port: number, path: string, ca: string | undefined): Promise<{ status: number; type: string; body: string }> {
  return new Promise((res, rej) => {
    const req = https.get({ host: "127.0.0.1", port, path, ca, timeout: 10000 }, (r) => {
      let body = "";
      r.setEncoding("utf8");
      r.on("data", (d) => (body += d));
      r.on("end", () => res({ status: r.statusCode ?? 0, type: String(r.headers["content-type"] ?? ""), body }));
    });
    req.on("timeout", () => req.destroy(new Error("timed out")));
    req.on("error", rej);
  });
}

/** A relay client over wss that records what the relay sends. */
class Client {
  readonly ws: WebSocket;
  readonly frames: any[] = [];
  closed: { code: number; reason: string } | null = null;

  constructor(url: string, ca: string | undefined, localAddress?: string) {
    this.ws = new WebSocket(url, { ca, handshakeTimeout: 10000, localAddress });
    this.ws.on("message", (d) => this.frames.push(JSON.parse(d.toString())));
    this.ws.on("close", (code, reason) => (this.closed = { code, reason: reason.toString() }));
    this.ws.on("error", () => {});
  }

  opened(): Promise<void> {
    return new Promise((res, rej) => {
      this.ws.once("open", () => res());
      this.ws.once("error", rej);
    });
  }

  send(msg: object): void {
    this.ws.send(JSON.stringify(msg));
  }

  /** The first frame (from `from` on) that `match` accepts. */
  async next(match: (f: any) => boolean, what: string, from = 0): Promise<any> {
    return waitUntil(() => this.frames.slice(from).find(match), what, 15000);
  }
}

describe("relay behind Caddy with TLS", () => {
  let dir = "";
  let relay: Proc | undefined;
  let caddy: Proc | undefined;
  let httpsPort = 0;
  let ca = "";
  const clients: Client[] = [];

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), "ambly-relay-tls-"));
    for (const d of ["home", "data", "config", "caddy", "relay"]) mkdirSync(join(dir, d));

    const relayPort = await freePort();
    const conf = join(dir, "relay.conf");
    writeFileSync(conf, "trusted_proxy = 127.0.0.1\nmax_connections_per_address = 1\n");
    const cmd = relayCommand().replaceAll("{port}", String(relayPort)).replaceAll("{data}", join(dir, "relay")).replaceAll("{conf}", conf);
    relay = start("sh", ["-c", `exec ${cmd}`]);
    await waitUntil(async () => {
      if (relay!.child.exitCode !== null) throw new Error(`relay exited: ${relay!.output()}`);
      const r = await fetch(`http://127.0.0.1:${relayPort}/healthz`).catch(() => null);
      return r?.ok;
    }, "the relay to answer /healthz", 20000, 100);

    httpsPort = await freePort();
    const httpPort = await freePort();
    // Test-only global options around the shipped site: loopback ports, no admin endpoint, a
    // throw-away storage folder, and no attempt to install the CA into the system's trust store.
    const config = join(dir, "Caddyfile");
    writeFileSync(config, [
      "{",
      "\tadmin off",
      `\thttp_port ${httpPort}`,
      `\thttps_port ${httpsPort}`,
      "\tdefault_bind 127.0.0.1",
      "\tauto_https disable_redirects",
      "\tskip_install_trust",
      `\tstorage file_system ${join(dir, "caddy")}`,
      "}",
      `import ${CADDYFILE}`,
      "",
    ].join("\n"));
    const env: NodeJS.ProcessEnv = {
      PATH: process.env.PATH,
      HOME: join(dir, "home"),
      XDG_DATA_HOME: join(dir, "data"),
      XDG_CONFIG_HOME: join(dir, "config"),
      AMBLY_RELAY_HOST: "127.0.0.1",
      AMBLY_RELAY_UPSTREAM: `127.0.0.1:${relayPort}`,
      AMBLY_RELAY_TLS: "internal",
    };
    caddy = start("caddy", ["run", "--config", config, "--adapter", "caddyfile"], env);
    const root = join(dir, "caddy", "pki", "authorities", "local", "root.crt");
    await waitUntil(() => {
      if (caddy!.child.exitCode !== null) throw new Error(`caddy exited: ${caddy!.output()}`);
      return existsSync(root);
    }, "Caddy's root certificate", 30000, 100);
    ca = readFileSync(root, "utf8");
    await waitUntil(async () => (await get(httpsPort, "/healthz", ca).catch(() => null))?.status === 200,
      "/healthz through Caddy", 30000, 200);
  });

  after(async () => {
    for (const c of clients) c.ws.terminate();
    await stop(caddy);
    await stop(relay);
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  test("two players meet over wss and forward to each other in order", async () => {
    const url = `wss://127.0.0.1:${httpsPort}/ws`;
    // From two loopback addresses: a relay that allows one socket per address takes both.
    const ana = new Client(url, ca, "127.0.0.2");
    const ben = new Client(url, ca, "127.0.0.3");
    clients.push(ana, ben);
    await Promise.all([ana.opened(), ben.opened()]);

    ana.send({ t: "hello", id: "tls-ana", name: "Ana", office: "TLS7K2", nearby: false });
    await ana.next((f) => f.t === "peers", "Ana's first peers");
    ben.send({ t: "hello", id: "tls-ben", name: "Ben", office: "TLS7K2", nearby: false });
    const benPeers = await ben.next((f) => f.t === "peers", "Ben's peers");
    assert.deepEqual(benPeers.peers.map((p: any) => [p.id, p.name]), [["tls-ana", "Ana"]]);
    await ana.next((f) => f.t === "peers" && f.peers.some((p: any) => p.id === "tls-ben"), "Ana sees Ben");

    const sent = [
      { t: "challenge", game: "chess", n: 1 },
      { t: "move", move: { from: "e2", to: "e4" }, text: "ünïcødé ♞" },
      { t: "__close" },
    ];
    for (const data of sent) ana.send({ t: "fwd", to: "tls-ben", cid: "c-1", data });
    await waitUntil(() => ben.frames.filter((f) => f.t === "fwd").length === sent.length, "Ben gets every fwd", 15000);
    assert.deepEqual(ben.frames.filter((f) => f.t === "fwd"), sent.map((data) => ({ t: "fwd", from: "tls-ana", cid: "c-1", data })));

    ben.send({ t: "fwd", to: "tls-ana", cid: "c-2", data: { t: "accept" } });
    const back = await ana.next((f) => f.t === "fwd", "Ana gets Ben's answer");
    assert.deepEqual(back, { t: "fwd", from: "tls-ben", cid: "c-2", data: { t: "accept" } });
  });

  test("the relay counts sockets by the address Caddy forwards, not by Caddy's", { skip: !relayCommand().includes("{conf}") && "the relay under test takes no configuration file" }, async () => {
    const url = `wss://127.0.0.1:${httpsPort}/ws`;
    const first = new Client(url, ca, "127.0.0.4");
    clients.push(first);
    await first.opened();
    // A second socket from the same player's address is over the limit of one...
    const second = new Client(url, ca, "127.0.0.4");
    clients.push(second);
    await assert.rejects(second.opened(), /503/);
    // ...while another address is a different player, though both come through Caddy.
    const other = new Client(url, ca, "127.0.0.5");
    clients.push(other);
    await other.opened();
    other.send({ t: "hello", id: "tls-other", name: "Olga", office: "TLS9Q4", nearby: false });
    await other.next((f) => f.t === "peers", "Olga's peers");
  });

  test("the invite page comes over HTTPS and other paths do not", async () => {
    const page = await get(httpsPort, "/join/ABCD", ca);
    assert.equal(page.status, 200);
    assert.match(page.type, /^text\/html/);
    assert.ok(page.body.includes("ambly://join/ABCD"), page.body);
    assert.equal((await get(httpsPort, "/join/AB", ca)).status, 404);
  });

  test("a client that does not trust Caddy's CA is refused", async () => {
    await assert.rejects(get(httpsPort, "/join/ABCD", undefined), (e: any) => /CERT|certificate/.test(`${e?.code} ${e?.message}`));
    const stranger = new Client(`wss://127.0.0.1:${httpsPort}/ws`, undefined);
    clients.push(stranger);
    await assert.rejects(stranger.opened(), (e: any) => /CERT|certificate/.test(`${e?.code} ${e?.message}`));
  });
});
