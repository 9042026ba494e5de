// The relay's WebSocket framing on the wire, from a bare TCP client: the opening handshake's checks,
// frames as a client may legally send them (in the request's own packet, fragmented, with control
// frames between fragments, cut at any byte), and frames that break the rules.
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { connect as tcpConnect, type Socket } from "node:net";
import { after, before, describe, test } from "node:test";
import { player, startRelay, waitUntil, type Relay } from "./relay-harness.ts";

const GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

/** A client frame: masked with a random key unless `mask` is false; `rsv` sets reserved bits. */
function frame(op: number, payload: Buffer | string, opts: { fin?: boolean; mask?: boolean; rsv?: number; length?: "16" | "64" } = {}): Buffer {
  const body = Buffer.isBuffer(payload) ? payload : Buffer.from(payload);
  const fin = opts.fin ?? true;
  const masked = opts.mask ?? true;
  let head: Buffer;
  const b0 = (fin ? 0x80 : 0) | (opts.rsv ?? 0) | op;
  const m = masked ? 0x80 : 0;
  if (opts.length === "64" || body.length > 0xffff) {
    head = Buffer.alloc(10);
    head[1] = m | 127;
    head.writeBigUInt64BE(BigInt(body.length), 2);
  } else if (opts.length === "16" || body.length >= 126) {
    head = Buffer.alloc(4);
    head[1] = m | 126;
    head.writeUInt16BE(body.length, 2);
  } else {
    head = Buffer.alloc(2);
    head[1] = m | body.length;
  }
  head[0] = b0;
  if (!masked) return Buffer.concat([head, body]);
  const key = randomBytes(4);
  const out = Buffer.from(body);
  for (let i = 0; i < out.length; i++) out[i] ^= key[i % 4];
  return Buffer.concat([head, key, out]);
}

interface ServerFrame {
  op: number;
  payload: Buffer;
}

/** A bare TCP client: sends bytes as given and parses the server's (unmasked) frames. */
class Raw {
  readonly frames: ServerFrame[] = [];
  head = "";
  ended = false;
  private buf = Buffer.alloc(0);
  private upgraded = false;
  constructor(readonly sock: Socket) {
    sock.on("data", (chunk) => {
      this.buf = Buffer.concat([this.buf, chunk]);
      if (!this.upgraded) {
        const end = this.buf.indexOf("\r\n\r\n");
        if (end < 0) return;
        this.head = this.buf.toString("latin1", 0, end);
        this.buf = this.buf.subarray(end + 4);
        this.upgraded = true;
      }
      for (;;) {
        if (this.buf.length < 2) return;
        let len = this.buf[1] & 0x7f;
        let at = 2;
        if (len === 126) {
          if (this.buf.length < 4) return;
          len = this.buf.readUInt16BE(2);
          at = 4;
        } else if (len === 127) {
          if (this.buf.length < 10) return;
          len = Number(this.buf.readBigUInt64BE(2));
          at = 10;
        }
        if (this.buf.length < at + len) return;
        this.frames.push({ op: this.buf[0] & 0x0f, payload: this.buf.subarray(at, at + len) });
        this.buf = this.buf.subarray(at + len);
      }
    });
    sock.on("end", () => (this.ended = true));
    sock.on("close", () => (this.ended = true));
    sock.on("error", () => {});
  }
  texts(): any[] {
    return this.frames.filter((f) => f.op === 1).map((f) => JSON.parse(f.payload.toString()));
  }
  closeCode(): number | undefined {
    const f = this.frames.find((x) => x.op === 8);
    return f && f.payload.length >= 2 ? f.payload.readUInt16BE(0) : undefined;
  }
}

function request(port: number, key: string, extra = ""): string {
  return `GET /ws HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
    `Sec-WebSocket-Key: ${key}\r\n${extra}\r\n`;
}

/** Opens a TCP connection and writes the upgrade request followed by `after` in one write. */
async function raw(relay: Relay, opts: { key?: string; version?: string; after?: Buffer } = {}): Promise<Raw> {
  const sock = tcpConnect({ host: "127.0.0.1", port: relay.port });
  await new Promise<void>((r, j) => sock.once("connect", r).once("error", j));
  const r = new Raw(sock);
  const key = opts.key ?? randomBytes(16).toString("base64");
  const version = opts.version ?? "13";
  sock.write(Buffer.concat([Buffer.from(request(relay.port, key, `Sec-WebSocket-Version: ${version}\r\n`)), opts.after ?? Buffer.alloc(0)]));
  return r;
}

const hello = (id: string, office: string) => frame(1, JSON.stringify({ t: "hello", id, name: id, office, nearby: false }));

describe("WebSocket framing", () => {
  let relay: Relay;
  before(async () => (relay = await startRelay()));
  after(async () => {
    await relay.stop();
    relay.cleanup();
  });

  test("the opening handshake: the accept key, and refusals for another version or a bad key", async () => {
    const key = randomBytes(16).toString("base64");
    const ok = await raw(relay, { key });
    await waitUntil(() => ok.head !== "", "the answer");
    assert.match(ok.head, /^HTTP\/1\.1 101 /);
    const accept = createHash("sha1").update(key + GUID).digest("base64");
    assert.match(ok.head, new RegExp(`\r\nSec-WebSocket-Accept: ${accept.replace(/[+/]/g, "\\$&")}\r\n`, "i"));
    ok.sock.destroy();

    for (const [opts, status] of [
      [{ version: "8" }, /^HTTP\/1\.1 426 [^]*Sec-WebSocket-Version: 13/i],
      [{ key: "short" }, /^HTTP\/1\.1 400 /],
      [{ key: randomBytes(15).toString("base64") + "AAAA" }, /^HTTP\/1\.1 400 /], // 28 characters
      [{ key: "!!!!!!!!!!!!!!!!!!!!!!==" }, /^HTTP\/1\.1 400 /],
    ] as const) {
      const r = await raw(relay, opts);
      await waitUntil(() => r.head !== "", `an answer to ${JSON.stringify(opts)}`);
      assert.match(r.head, status, JSON.stringify(opts));
      r.sock.destroy();
    }
  });

  test("a hello in the request's own packet, a fragmented fwd with a ping between, and a message cut at every byte", async () => {
    const peer = await player(relay, "frag-b", "FRAG1");
    const a = await raw(relay, { after: hello("frag-a", "FRAG1") });
    await waitUntil(() => a.texts().some((m) => m.t === "peers" && m.peers.length === 1), "a listed with b");

    const whole = JSON.stringify({ t: "fwd", to: "frag-b", cid: "c1", data: { n: 1, text: "naïve ☕ " + "z".repeat(300) } });
    const bytes = Buffer.from(whole);
    // The multi-byte characters are split across fragments: only the whole message must be UTF-8.
    const cut1 = bytes.indexOf(Buffer.from("ï")) + 1;
    const cut2 = bytes.indexOf(Buffer.from("☕")) + 2;
    a.sock.write(Buffer.concat([
      frame(1, bytes.subarray(0, cut1), { fin: false }),
      frame(9, "are you there"),
      frame(0, bytes.subarray(cut1, cut2), { fin: false }),
      frame(0, bytes.subarray(cut2), { fin: true }),
    ]));
    await peer.until((c) => c.fwds().length === 1, "the fragmented fwd");
    assert.deepEqual(peer.fwds()[0], { t: "fwd", from: "frag-a", cid: "c1", data: JSON.parse(whole).data });
    await waitUntil(() => a.frames.some((f) => f.op === 10), "the pong");
    assert.equal(a.frames.find((f) => f.op === 10)!.payload.toString(), "are you there");

    // One frame with a 16-bit length, written a byte at a time.
    const second = frame(1, JSON.stringify({ t: "fwd", to: "frag-b", cid: "c2", data: { pad: "p".repeat(200) } }));
    for (const byte of second) {
      a.sock.write(Buffer.from([byte]));
      await new Promise((r) => setImmediate(r));
    }
    await peer.until((c) => c.fwds().length === 2, "the fwd written byte by byte");
    assert.equal(peer.fwds()[1].cid, "c2");

    // A close is answered with a close, and the relay then ends the connection.
    a.sock.write(frame(8, Buffer.from([0x03, 0xe8])));
    await waitUntil(() => a.closeCode() === 1000 && a.ended, "the close answered and the connection ended");
    await peer.until((c) => c.peerIds().length === 0, "a has left b's list");
    peer.close();
  });

  test("frames that break the rules close the connection with the code that says why", async () => {
    const cases: Array<[string, Buffer, number]> = [
      ["unmasked", frame(1, "{}", { mask: false }), 1002],
      ["reserved bit", frame(1, "{}", { rsv: 0x40 }), 1002],
      ["unknown opcode", frame(3, "{}"), 1002],
      ["fragmented ping", frame(9, "x", { fin: false }), 1002],
      ["ping over 125 bytes", frame(9, "x".repeat(126)), 1002],
      ["continuation first", frame(0, "{}"), 1002],
      ["text inside a fragmented message", Buffer.concat([frame(1, "{", { fin: false }), frame(1, "}")]), 1002],
      ["a length not in its shortest form", frame(1, "{}", { length: "16" }), 1002],
      ["a 64-bit length for a short frame", frame(1, "{}", { length: "64" }), 1002],
      ["text that is not UTF-8", frame(1, Buffer.from([0x22, 0xc3, 0x28, 0x22])), 1007],
      ["an overlong encoding", frame(1, Buffer.from([0xc0, 0xaf])), 1007],
      ["a close with one byte", frame(8, Buffer.from([3])), 1002],
      ["a close with a code no one may send", frame(8, Buffer.from([0x03, 0xed])), 1002], // 1005
      ["a message announced past 16 KiB", frame(2, Buffer.alloc(16 * 1024 + 1)), 1009],
      ["fragments adding up past 16 KiB", Buffer.concat([frame(1, "x".repeat(10_000), { fin: false }), frame(0, "x".repeat(7_000))]), 1009],
    ];
    for (const [name, bytes, code] of cases) {
      // Sent before any hello: the framing is judged before the protocol.
      const r = await raw(relay, { after: bytes });
      await waitUntil(() => r.closeCode() !== undefined, `a close frame for ${name}`);
      assert.equal(r.closeCode(), code, name);
      // The relay half-closes and drops whatever else comes until the client goes.
      r.sock.write(frame(1, "ignored"));
      await waitUntil(() => r.ended, `the relay ends its side after ${name}`);
      r.sock.destroy();
    }
    const m = await relay.metrics();
    assert.match(m, /ambly_relay_closes_total\{reason="bad_frame"\} 13/);
  });
});
