// Places in the real relay: with `geo_db`, players with nearby play on meet others of their city,
// region and country, and only those. The addresses come from X-Forwarded-For through a trusted
// proxy (loopback), so loopback clients can stand in for players around the world; the database
// is the tiny one tests/relay/places/make-geo-db.pl writes.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { connect, startRelay, type Client, type Relay } from "./relay-harness.ts";

const here = dirname(fileURLToPath(import.meta.url));

describe("places", () => {
  let dir = "";
  let db = "";
  before(() => {
    dir = mkdtempSync(join(tmpdir(), "ambly-relay-places-"));
    db = join(dir, "places.mmdb");
    const r = spawnSync("perl", [resolve(here, "places/make-geo-db.pl"), db], { encoding: "utf8", timeout: 60_000 });
    assert.equal(r.status, 0, r.stderr);
  });
  after(() => rmSync(dir, { recursive: true, force: true }));

  async function at(relay: Relay, ip: string, id: string, office: string, nearby: boolean): Promise<Client> {
    const c = await connect(relay, undefined, { headers: { "X-Forwarded-For": ip } });
    c.hello(id, office, nearby);
    await c.until((x) => x.lastPeers() !== undefined, `${id}'s first peers`);
    return c;
  }

  test("nearby players are listed by city, region and country with the place as where", async () => {
    const relay = await startRelay({ config: ["trusted_proxy = 127.0.0.1", `geo_db = ${db}`] });
    const clients: Client[] = [];
    try {
      const ana = await at(relay, "81.2.69.10", "pl-ana", "PLACA", true); // London
      const ben = await at(relay, "81.2.69.20", "pl-ben", "PLACB", true); // London
      const cat = await at(relay, "81.2.71.5", "pl-cat", "PLACC", true); // Manchester
      const dan = await at(relay, "2.125.160.216", "pl-dan", "PLACD", true); // the United Kingdom only
      const eve = await at(relay, "89.160.20.112", "pl-eve", "PLACE", true); // Linköping, Sweden
      const ivy = await at(relay, "81.2.69.30", "pl-ivy", "PLACI", false); // London, nearby off
      clients.push(ana, ben, cat, dan, eve, ivy);

      const tiers = (c: Client) => (c.lastPeers()?.peers ?? []).map((p: any) => `${p.id}:${p.tier ?? 0}`);
      await ana.until((c) => c.peerIds().length === 3, "ana sees the three other British players");
      assert.deepEqual(tiers(ana), ["pl-ben:1", "pl-cat:2", "pl-dan:3"]);
      assert.equal(ana.lastPeers().where, "London");
      assert.deepEqual(tiers(cat), ["pl-ana:2", "pl-ben:2", "pl-dan:3"]);
      assert.equal(cat.lastPeers().where, "Manchester");
      assert.equal(dan.lastPeers().where, "United Kingdom");
      assert.deepEqual(eve.peerIds(), []);
      assert.equal(eve.lastPeers().where, "Linköping");
      assert.deepEqual(ivy.peerIds(), []);
      assert.equal(ivy.lastPeers().where, undefined);

      // Forwards follow the listing: London to Manchester passes, Sweden to London does not.
      const dropped = await relay.metric('ambly_relay_drops_total{reason="not_listed"}');
      ana.fwd("pl-cat", { t: "hi" });
      eve.fwd("pl-ana", { t: "hi" });
      await cat.until((c) => c.fwds().length === 1, "cat gets ana's message");
      assert.deepEqual(cat.fwds()[0], { t: "fwd", from: "pl-ana", cid: "c1", data: { t: "hi" } });
      assert.equal(await relay.metric('ambly_relay_drops_total{reason="not_listed"}'), dropped + 1);
      assert.deepEqual(ana.fwds(), []);
    } finally {
      for (const c of clients) c.close();
      await relay.stop();
      relay.cleanup();
    }
  });

  test("a places database that cannot be opened stops the start and says which file", async () => {
    const missing = join(dir, "missing.mmdb");
    mkdirSync(join(dir, "data"));
    await assert.rejects(startRelay({ dataDir: join(dir, "data"), config: [`geo_db = ${missing}`] }), (e: any) =>
      String(e?.message).includes(`cannot open the places database ${missing}`));
  });
});
