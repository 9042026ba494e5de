#!/usr/bin/env node
// A plain Node.js relay (the `ws` package) speaking the relay protocol, written the obvious way as
// the yardstick for ambly-relay in bench/relay/compare.ts. Offices only: "hello" puts the socket in
// its office, everyone there gets a fresh "peers", and "fwd" goes only to a player listed to the
// sender, with `to` replaced by `from`. It also answers GET /join/{code} and /healthz so the TLS
// test can stand it in for the real relay.
//   node bench/relay/node-relay.mjs [--address 127.0.0.1] [--port 0] [--data-dir DIR (ignored)]
// Prints "listening on http://ADDRESS:PORT" once it accepts connections.
import http from "node:http";
import { WebSocketServer } from "ws";

const args = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
};
const address = opt("--address", "127.0.0.1");
const port = Number(opt("--port", "0"));

const OFFICE = /^[A-Z0-9]{4,12}$/;
const MAX_FRAME = 64 * 1024;

/** office code → Set of clients; a client is { ws, id, name, office }. */
const offices = new Map();
/** player id → client */
const byId = new Map();

function members(office) {
  return offices.get(office) ?? new Set();
}

function sendPeers(client) {
  const peers = [];
  for (const other of members(client.office)) {
    if (other !== client) peers.push({ id: other.id, name: other.name, tier: 0 });
  }
  client.ws.send(JSON.stringify({ t: "peers", peers }));
}

function leaveOffice(client) {
  const set = offices.get(client.office);
  if (!set) return;
  set.delete(client);
  if (set.size === 0) offices.delete(client.office);
  for (const other of set) sendPeers(other);
}

function onHello(client, msg) {
  const { id, name, office, nearby } = msg;
  if (
    typeof id !== "string" || id.length === 0 || id.length > 64 ||
    typeof name !== "string" || name.length > 64 ||
    typeof office !== "string" || !OFFICE.test(office) ||
    typeof nearby !== "boolean"
  ) {
    client.ws.close(1008, "bad hello");
    return;
  }
  if (client.id !== null && client.id !== id) {
    client.ws.close(1008, "id changed");
    return;
  }
  if (client.id === null) {
    const old = byId.get(id);
    if (old) {
      leaveOffice(old);
      old.id = null;
      old.ws.close(4000, "replaced");
    }
    client.id = id;
    byId.set(id, client);
  }
  client.name = name;
  if (client.office !== office) {
    if (client.office !== null) leaveOffice(client);
    client.office = office;
    if (!offices.has(office)) offices.set(office, new Set());
    offices.get(office).add(client);
    for (const other of offices.get(office)) if (other !== client) sendPeers(other);
  }
  sendPeers(client);
}

function onFwd(client, msg) {
  if (typeof msg.to !== "string" || typeof msg.cid !== "string") return;
  const target = byId.get(msg.to);
  // Only between players listed to each other: the same office.
  if (!target || target === client || target.office !== client.office) return;
  target.ws.send(JSON.stringify({ t: "fwd", from: client.id, cid: msg.cid, data: msg.data }));
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url ?? "/", "http://relay");
  const join = /^\/join\/([A-Za-z0-9]{4,12})$/.exec(url.pathname);
  if (req.method === "GET" && join) {
    const code = join[1].toUpperCase();
    res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
    res.end(`<!doctype html><title>Join office ${code}</title>` +
      `<p>You were invited to office ${code}.</p><p><a href="ambly://join/${code}">Open in Ambly</a></p>`);
  } else if (req.method === "GET" && url.pathname === "/healthz") {
    res.writeHead(200, { "content-type": "text/plain" });
    res.end("ok\n");
  } else {
    res.writeHead(404, { "content-type": "text/plain" });
    res.end("not found\n");
  }
});

const wss = new WebSocketServer({ noServer: true, maxPayload: MAX_FRAME, perMessageDeflate: false });
server.on("upgrade", (req, socket, head) => {
  if (new URL(req.url ?? "/", "http://relay").pathname !== "/ws") {
    socket.destroy();
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => {
    const client = { ws, id: null, name: "", office: null };
    ws.on("message", (raw, isBinary) => {
      let msg;
      try {
        msg = JSON.parse(isBinary ? "" : raw.toString());
      } catch {
        return;
      }
      if (typeof msg !== "object" || msg === null) return;
      if (msg.t === "hello") onHello(client, msg);
      else if (client.id === null) ws.close(1008, "hello first");
      else if (msg.t === "fwd") onFwd(client, msg);
    });
    ws.on("close", () => {
      if (client.id !== null && byId.get(client.id) === client) {
        byId.delete(client.id);
        leaveOffice(client);
      }
    });
    ws.on("error", () => {});
  });
});
server.on("clientError", (_err, socket) => socket.destroy());

server.listen(port, address, () => {
  const a = server.address();
  console.log(`listening on http://${a.address}:${a.port}`);
});
const stop = () => {
  for (const ws of wss.clients) ws.close(1001, "going away");
  server.close(() => process.exit(0));
  setTimeout(() => process.exit(0), 2000).unref();
};
process.on("SIGTERM", stop);
process.on("SIGINT", stop);
