// Agent settings files, usage log and clipboard commands through the real bridge of the real binary.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { startApp, type App, type Page } from "./harness.ts";

describe("host services", () => {
  let app: App;
  let page: Page;
  before(async () => {
    app = await startApp();
    page = await app.page();
  });
  after(() => app.dispose());

  test("agent settings: detection, invalid JSON refused, one-time backup, read back", async () => {
    const home = app.dirs.home;
    assert.deepEqual(await page.invoke("detect_agents"), { ok: true, value: [] });
    mkdirSync(join(home, ".claude"));
    writeFileSync(join(home, ".claude", "settings.json"), '{"model": "opus"}');
    assert.deepEqual(await page.invoke("detect_agents"), { ok: true, value: ["claude"] });

    const invalid = await page.invoke("write_agent_file", { agent: "codex", content: "[1," });
    assert.equal(invalid.ok, false);
    assert.match(invalid.error!, /^refusing to write invalid JSON: parse error at line 1, column 4/);
    assert.deepEqual(await page.invoke("write_agent_file", { agent: "Claude", content: "{}" }), {
      ok: false,
      error: "unknown agent",
    });

    const content = '{\n  "hooks": {}\n}';
    assert.deepEqual(await page.invoke("write_agent_file", { agent: "claude", content }), { ok: true, value: null });
    assert.deepEqual(await page.invoke("read_agent_file", { agent: "claude" }), { ok: true, value: content });
    assert.equal(readFileSync(join(home, ".claude", "settings.json.ambly-backup"), "utf8"), '{"model": "opus"}');
    assert.deepEqual(await page.invoke("read_agent_file", { agent: "codex" }), { ok: true, value: null });
  });

  test("log_event appends one line per record", async () => {
    await page.invoke("log_event", { line: '{"event":"host-services-test"}' });
    await page.invoke("log_event", { line: "two\nline\nfeeds\r" });
    // The page logs its own usage records too; ours must each stand on a line of their own.
    const log = app.dirs.readData("metrics.jsonl")!;
    assert.ok(log.endsWith("\n"));
    const lines = log.split("\n");
    assert.ok(lines.includes('{"event":"host-services-test"}'), log);
    assert.ok(lines.includes("two line feeds\r"), log);
  });

  test("clipboard round trip, read capped at 200 characters", async () => {
    assert.deepEqual(await page.invoke("copy_text", { text: "ambly://join/K7Q2 \u00e9" }), { ok: true, value: null });
    assert.deepEqual(await page.invoke("read_clipboard"), { ok: true, value: "ambly://join/K7Q2 \u00e9" });
    await page.invoke("copy_text", { text: "\u{1F600}".repeat(500) });
    assert.equal((await page.invoke("read_clipboard")).value, "\u{1F600}".repeat(200));
    assert.equal((await page.invoke("host_os")).value, "linux");
  });
});
