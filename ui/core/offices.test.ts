import { describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  OFFICE_ALPHABET,
  installSecret,
  inviteText,
  findJoinInvite,
  inviteUrl,
  officeCode,
  clearRelayRefusal,
  localRelayHost,
  parseJoinInvite,
  readNearby,
  registrableDomain,
  relayHostParts,
  saveOffice,
  writeNearby,
  type KeyValueStore,
} from "./offices.ts";
import { RELAY_BASE, WEB_BASE } from "../config.ts";

class MemoryStore implements KeyValueStore {
  data = new Map<string, string>();
  getItem(k: string): string | null {
    return this.data.get(k) ?? null;
  }
  setItem(k: string, v: string): void {
    this.data.set(k, String(v));
  }
}

const broken: KeyValueStore = {
  getItem() {
    throw new Error("SecurityError");
  },
  setItem() {
    throw new Error("QuotaExceededError");
  },
};

describe("parseJoinInvite: the office code", () => {
  const cases: [string, unknown, string | null][] = [
    ["lower-case code", "ambly://join/abcd", "ABCD"],
    ["mixed code, blanks, one trailing slash", "  ambly://join/Ab12Cd34/ \n", "AB12CD34"],
    ["twelve characters", "ambly://join/abcdefghijkl", "ABCDEFGHIJKL"],
    ["three characters", "ambly://join/abc", null],
    ["thirteen characters", "ambly://join/abcdefghijklm", null],
    ["hyphen in the code", "ambly://join/ab-cd", null],
    ["two trailing slashes", "ambly://join/abcd//", null],
    ["scheme in capitals", "AMBLY://join/abcd", null],
    ["join in capitals", "ambly://JOIN/abcd", null],
    ["the web invite link", "https://ambly.app/join/ABCD", null],
    ["text after the code", "ambly://join/abcd?x=1", null],
    ["the relay's page names itself", "ambly://join/k7m2qx?relay=http://127.0.0.1:47822", "K7M2QX"],
    ["the relay behind TLS, slash before the query", "ambly://join/K7M2QX/?relay=https://relay.example.org", "K7M2QX"],
    ["a relay address with a path", "ambly://join/abcd?relay=https://relay.example.org/x", null],
    ["a relay address of another scheme", "ambly://join/abcd?relay=javascript:alert(1)", null],
    ["non-ASCII letter", "ambly://join/abcdé", null],
    ["not a text", null, null],
  ];
  for (const [name, input, want] of cases) {
    test(name, () => assert.equal(parseJoinInvite(input)?.code ?? null, want));
  }
});

describe("findJoinInvite, the invitation in a copied text", () => {
  const cases: [string, unknown, object | null][] = [
    ["the link alone, no relay", " ambly://join/k7m2qx\n", { code: "K7M2QX", relay: null, relayWeb: null }],
    ["an http relay maps to ws, host in lower case", "ambly://join/k7m2qx?relay=http://Relay.Local:47822",
      { code: "K7M2QX", relay: "ws://relay.local:47822", relayWeb: "http://relay.local:47822" }],
    ["among words, in brackets", "Play with me: https://r.example/join/K7M2QX (with Ambly running: ambly://join/K7M2QX?relay=https://r.example)",
      { code: "K7M2QX", relay: "wss://r.example", relayWeb: "https://r.example" }],
    ["a bad link among words", "see ambly://join/k7?relay=https://r.example", null],
    ["a text too long to be a message", `ambly://join/abcd ${"x".repeat(5000)}`, null],
    ["not a text", 42, null],
  ];
  for (const [name, input, want] of cases) test(name, () => assert.deepEqual(findJoinInvite(input), want));
});

describe("office code and invite", () => {
  test("made once from the alphabet, then read back", () => {
    const store = new MemoryStore();
    const a = officeCode(store);
    assert.match(a, new RegExp(`^[${OFFICE_ALPHABET}]{6}$`));
    assert.equal(officeCode(store), a);
    assert.equal(store.data.get("ambly.office"), a);
  });

  test("the random draw maps onto the whole alphabet, ends included", () => {
    assert.equal(officeCode(new MemoryStore(), () => 0), "AAAAAA");
    assert.equal(officeCode(new MemoryStore(), () => 0.9999999), "999999");
  });

  test("a failing store gives a fresh code each time, never an error", () => {
    const codes = new Set([officeCode(broken), officeCode(broken), officeCode(broken), officeCode(broken)]);
    assert.ok(codes.size > 1);
  });

  test("invite link and text carry the stored office", () => {
    const store = new MemoryStore();
    saveOffice("K7M2QX", store);
    assert.match(inviteUrl(store), /^https?:\/\/[^/]+\/join\/K7M2QX$/);
    const text = inviteText(store);
    assert.ok(text.startsWith(`Play quick games with me while our AI agents work: ${inviteUrl(store)} `), text);
    // The app link in it names this relay, and a colleague's Ambly finds it in the copied text.
    assert.deepEqual(findJoinInvite(text), { code: "K7M2QX", relay: RELAY_BASE, relayWeb: WEB_BASE });
  });

  test("an empty stored office is replaced by a new code", () => {
    const store = new MemoryStore();
    store.setItem("ambly.office", "");
    assert.equal(officeCode(store).length, 6);
  });
});

describe("install secret", () => {
  test("made once from 32 random bytes, kept and read back; a damaged value is replaced", () => {
    const store = new MemoryStore();
    const a = installSecret(store);
    assert.match(a, /^[0-9a-f]{64}$/);
    assert.equal(installSecret(store), a);
    assert.equal(store.data.get("ambly.secret"), a);
    assert.equal(installSecret(new MemoryStore(), (n) => new Uint8Array(n).fill(0xa5)), "a5".repeat(32));
    store.setItem("ambly.secret", "short");
    assert.notEqual(installSecret(store), "short");
    assert.match(store.data.get("ambly.secret")!, /^[0-9a-f]{64}$/);
  });

  test("a failing store gives a fresh secret, never an error", () => {
    assert.notEqual(installSecret(broken), installSecret(broken));
  });
});

describe("nearby choice", () => {
  test("round trip and unanswered states", () => {
    const store = new MemoryStore();
    assert.equal(readNearby(store), null);
    writeNearby(true, store);
    assert.equal(store.data.get("ambly.nearby"), "on");
    assert.equal(readNearby(store), true);
    writeNearby(false, store);
    assert.equal(readNearby(store), false);
    store.setItem("ambly.nearby", "yes");
    assert.equal(readNearby(store), null);
  });

  test("a failing store counts as never answered", () => {
    writeNearby(true, broken);
    assert.equal(readNearby(broken), null);
    assert.equal(readNearby(null), null);
  });
});

describe("relays in clear: only this machine and private addresses, by their text", () => {
  const cases: [string, boolean][] = [
    ["localhost", true], ["LocalHost", true], ["127.0.0.1", true], ["127.255.1.2", true],
    ["10.0.0.7", true], ["172.16.0.1", true], ["172.31.255.255", true], ["172.32.0.1", false], ["172.15.0.1", false],
    ["192.168.1.20", true], ["192.169.1.20", false], ["169.254.3.4", true],
    // Other spellings a resolver may read as an address are names here, and names never count.
    ["127.1", false], ["0x7f.0.0.1", false], ["010.0.0.1", false], ["127.0.0.256", false],
    ["localhost.attacker.net", false], ["10.0.0.7.nip.io", false], ["relay.example.org", false], ["8.8.8.8", false],
  ];
  for (const [host, local] of cases) test(`${host}: ${local ? "taken" : "refused"}`, () => assert.equal(localRelayHost(host), local));

  test("the refusal names the relay whole and what to ask for; wss and a private ws are taken", () => {
    assert.equal(clearRelayRefusal("wss://relay.example.org"), "");
    assert.equal(clearRelayRefusal("ws://192.168.1.20:47822"), "");
    assert.equal(clearRelayRefusal("ws://localhost"), "");
    const said = clearRelayRefusal("ws://relay.example.org:8080");
    assert.match(said, /http:\/\/relay\.example\.org:8080/);
    assert.match(said, /https:\/\//);
  });
});

describe("registrableDomain and the parts of a relay host", () => {
  const cases: [string, string][] = [
    ["relay.example.org", "example.org"],
    ["example.org", "example.org"],
    ["relay.acmecorp.com.eu1.prod.internal.cdnedgefronts.attackerhost.net", "attackerhost.net"],
    ["relay.shop.co.uk", "shop.co.uk"],
    ["a.b.company.com.au", "company.com.au"],
    // "co" under a long top-level domain is an ordinary name.
    ["relay.co.com", "co.com"],
    ["Relay.Example.ORG", "example.org"],
    ["192.168.1.20", "192.168.1.20"],
    ["localhost", "localhost"],
  ];
  for (const [host, want] of cases) test(host, () => assert.equal(registrableDomain(host), want));

  test("host[:port] cut into the rest, the domain and the port, as written", () => {
    assert.deepEqual(relayHostParts("relay.acmecorp.com.attackerhost.net:8443"), { sub: "relay.acmecorp.com.", domain: "attackerhost.net", port: "8443" });
    assert.deepEqual(relayHostParts("shop.co.uk"), { sub: "", domain: "shop.co.uk", port: "" });
    assert.deepEqual(relayHostParts("127.0.0.1:47822"), { sub: "", domain: "127.0.0.1", port: "47822" });
  });
});
