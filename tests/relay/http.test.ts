// The relay's HTTP side as an attacker meets it: connections before the WebSocket upgrade, and the
// framing of requests (RFC 9112), over raw sockets.
import assert from "node:assert/strict";
import { readdirSync } from "node:fs";
import { request } from "node:http";
import { connect as tcpConnect, type Socket } from "node:net";
import { describe, test } from "node:test";
import { connect, sleep, startRelay, waitUntil, type Relay } from "./relay-harness.ts";

/** A TCP connection from `localAddress` that sends nothing; resolves once connected (or refused). */
function idle(relay: Relay, localAddress: string): Promise<Socket> {
  return new Promise((resolve) => {
    const s = tcpConnect({ host: "127.0.0.1", port: relay.port, localAddress });
    s.on("error", () => {});
    s.once("connect", () => resolve(s));
    s.once("close", () => resolve(s));
  });
}

/** GET `path` from another loopback address; the status, or the error's code. */
function getFrom(relay: Relay, localAddress: string, path: string): Promise<number | string> {
  return new Promise((resolve) => {
    const req = request({ host: "127.0.0.1", port: relay.port, localAddress, path, agent: false, timeout: 5000 }, (res) => {
      res.resume();
      resolve(res.statusCode ?? 0);
    });
    req.on("timeout", () => req.destroy(new Error("timeout")));
    req.on("error", (e: NodeJS.ErrnoException) => resolve(e.code ?? e.message));
    req.end();
  });
}

/** A counter from /metrics, asked from `localAddress`. */
function metricFrom(relay: Relay, localAddress: string, name: string): Promise<number> {
  return new Promise((resolve, reject) => {
    const req = request({ host: "127.0.0.1", port: relay.port, localAddress, path: "/metrics", agent: false, timeout: 5000 }, (res) => {
      let text = "";
      res.on("data", (d) => (text += d));
      res.on("end", () => {
        const line = text.split("\n").find((l) => l.startsWith(name + " "));
        resolve(line ? Number(line.slice(name.length + 1)) : 0);
      });
    });
    req.on("timeout", () => req.destroy(new Error("timeout")));
    req.on("error", reject);
    req.end();
  });
}

/** Writes `bytes` and reads until the relay closes; what came back, or with "<open>" if it stayed open. */
function exchange(relay: Relay, bytes: string, waitMs = 3000): Promise<string> {
  return new Promise((resolve) => {
    const s = tcpConnect({ host: "127.0.0.1", port: relay.port });
    let got = "";
    const t = setTimeout(() => {
      s.destroy();
      resolve(got + "<open>");
    }, waitMs);
    s.on("data", (d) => (got += d.toString("latin1")));
    s.on("error", () => {});
    s.once("close", () => {
      clearTimeout(t);
      resolve(got);
    });
    s.write(bytes);
  });
}

describe("connections before the upgrade", () => {
  test("one address holds at most its share; another still connects and reaches /healthz", async () => {
    const relay = await startRelay({ config: ["max_connections = 100", "max_connections_per_address = 10"] });
    const held: Socket[] = [];
    try {
      const fdsAtStart = readdirSync(`/proc/${relay.child.pid}/fd`).length;
      // Far more idle connections from 127.0.0.1 than the whole table (100 + 10% + 64) holds.
      for (let i = 0; i < 300; i++) held.push(await idle(relay, "127.0.0.1"));
      await sleep(300);
      const fds = readdirSync(`/proc/${relay.child.pid}/fd`).length;
      assert.ok(fds <= fdsAtStart + 10 + 5, `the relay holds ${fds} descriptors (${fdsAtStart} at start)`);
      assert.equal(await getFrom(relay, "127.0.0.2", "/healthz"), 200);
      assert.ok((await metricFrom(relay, "127.0.0.2", 'ambly_relay_closes_total{reason="connection_limit"}')) >= 280);
      // Once they go the address has its share again.
      for (const s of held) s.destroy();
      await waitUntil(() => readdirSync(`/proc/${relay.child.pid}/fd`).length <= fdsAtStart + 1, "the idle ones closed");
      assert.equal(await getFrom(relay, "127.0.0.1", "/healthz"), 200);
    } finally {
      for (const s of held) s.destroy();
      await relay.stop();
      relay.cleanup();
    }
  });
});

describe("idle strangers from many addresses", () => {
  test("with every address of 127.0.0.0/24 holding idle connections, a new address connects, upgrades and reaches /healthz within 1 s", async () => {
    // The table holds 100 + 10% + 64 = 174; 254 addresses hold 508 idle connections.
    const relay = await startRelay({ config: ["max_connections = 100", "max_connections_per_address = 2"] });
    const held: Socket[] = [];
    try {
      const fdsAtStart = readdirSync(`/proc/${relay.child.pid}/fd`).length;
      for (let round = 0; round < 2; round++)
        for (let host = 1; host <= 254; host++) held.push(await idle(relay, `127.0.0.${host}`));
      await sleep(200);
      const fds = readdirSync(`/proc/${relay.child.pid}/fd`).length;
      assert.ok(fds <= fdsAtStart + 174 + 5, `the relay holds ${fds} descriptors (${fdsAtStart} at start)`);

      const started = Date.now();
      const ws = await connect(relay, "127.0.1.1");
      assert.equal(await getFrom(relay, "127.0.1.2", "/healthz"), 200);
      const took = Date.now() - started;
      assert.ok(took < 1000, `upgraded and answered in ${took} ms`);
      // The oldest idle ones made room; the newcomer's socket is not among those dropped.
      assert.ok((await metricFrom(relay, "127.0.1.2", 'ambly_relay_closes_total{reason="evicted"}')) >= 508 - 174);
      ws.hello("newcomer", "EVICT1");
      await ws.until((c) => c.lastPeers() !== undefined, "the newcomer's peers");
      ws.close();
    } finally {
      for (const s of held) s.destroy();
      await relay.stop();
      relay.cleanup();
    }
  });

  test("the trusted proxy's connections awaiting a request have a bound of their own; a request counts towards the client it names", async () => {
    const relay = await startRelay({
      config: ["trusted_proxy = 127.0.0.1", "max_proxy_waiting = 10", "max_connections_per_address = 3"],
    });
    const held: Socket[] = [];
    try {
      const fdsAtStart = readdirSync(`/proc/${relay.child.pid}/fd`).length;
      for (let i = 0; i < 60; i++) held.push(await idle(relay, "127.0.0.1"));
      await sleep(200);
      const fds = readdirSync(`/proc/${relay.child.pid}/fd`).length;
      assert.ok(fds <= fdsAtStart + 10 + 5, `the relay holds ${fds} descriptors (${fdsAtStart} at start)`);

      // Slow requests through the proxy for one client: headers read, body trickling. The client
      // holds its share (3); a fourth for it is refused, while another client is served.
      const slow = (client: string) => {
        const s = tcpConnect({ host: "127.0.0.1", port: relay.port, localAddress: "127.0.0.1" });
        s.on("error", () => {});
        let got = "";
        s.on("data", (d) => (got += d.toString("latin1")));
        s.write(`POST /api/feedback HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: ${client}\r\nContent-Length: 100\r\n\r\nx`);
        held.push(s);
        return () => got;
      };
      for (let i = 0; i < 3; i++) slow("203.0.113.5");
      await sleep(200);
      const fourth = slow("203.0.113.5");
      await waitUntil(() => fourth().length > 0, "an answer to the fourth");
      assert.match(fourth(), /^HTTP\/1\.1 503 /);
      const other = await exchange(relay, "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 203.0.113.6\r\nConnection: close\r\n\r\n");
      assert.match(other, /^HTTP\/1\.1 200 /);
    } finally {
      for (const s of held) s.destroy();
      await relay.stop();
      relay.cleanup();
    }
  });
});

describe("request framing", () => {
  test("a Transfer-Encoding that does not end in chunked, one beside a Content-Length, or one in HTTP/1.0: 400, closed, nothing behind it served", async () => {
    const relay = await startRelay();
    try {
      const behind = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
      const cases: [string, string, string, string?, string?][] = [
        ["gzip alone", "Transfer-Encoding: gzip\r\n", "hello"],
        ["chunked, then gzip", "Transfer-Encoding: chunked, gzip\r\n", "0\r\n\r\n"],
        ["two fields, gzip last", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", "0\r\n\r\n"],
        ["an empty coding", "Transfer-Encoding: \r\n", ""],
        ["gzip beside a length", "Content-Length: 5\r\nTransfer-Encoding: gzip\r\n", "hello"],
        ["chunked beside a length", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"],
        // HTTP/1.0 knows no Transfer-Encoding (RFC 9112 §6.1), so even chunked with keep-alive.
        ["HTTP/1.0, chunked, keep-alive", "Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n", "0\r\n\r\n", "1.0"],
        ["HTTP/1.0, GET, chunked", "Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n", "0\r\n\r\n", "1.0", "GET /healthz"],
      ];
      for (const [name, head, body, version = "1.1", line = "POST /api/feedback"] of cases) {
        const got = await exchange(relay, `${line} HTTP/${version}\r\nHost: x\r\n${head}\r\n${body}${behind}`);
        assert.match(got, /^HTTP\/1\.1 400 /, name);
        assert.ok(!got.endsWith("<open>"), `${name}: the connection is closed`);
        assert.equal(got.split("HTTP/1.1 ").length - 1, 1, `${name}: the request behind it is not served`);
      }
      // Chunked last is a body like any other, and the connection goes on.
      const ok = await exchange(relay, `GET /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n${behind}`, 1000);
      assert.equal(ok.split("HTTP/1.1 200").length - 1, 2, "both answered");
      assert.ok(ok.endsWith("<open>"), "kept alive");
    } finally {
      await relay.stop();
      relay.cleanup();
    }
  });
});
