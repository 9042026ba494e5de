// Builds the test page once, serves it from a loopback port and drives Debian's Chromium with
// playwright-core. Nothing is downloaded: the browser is the system's.
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, resolve } from "node:path";
import { chromium, type Browser, type Page } from "playwright-core";

const ROOT = resolve(import.meta.dirname, "../..");

export const CHROMIUM_FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
};

/** The test pages' relay: a closed loopback port, so nothing leaves the machine. */
export const TEST_RELAY = "ws://127.0.0.1:9";

/** Bundles a page entry with the product's style sheet and index.html into a fresh folder. */
export function buildPage(entry = join(ROOT, "tests/page/entry.ts"), relay = TEST_RELAY): string {
  const out = mkdtempSync(join(tmpdir(), "ambly-page-"));
  const r = spawnSync(
    process.execPath,
    [join(ROOT, "ui/build.mjs"), "--entry", entry, "--out", out, `--relay=${relay}`, "--no-minify"],
    { encoding: "utf8" },
  );
  if (r.status !== 0) {
    rmSync(out, { recursive: true, force: true });
    throw new Error(`page build failed: ${r.stderr}${r.stdout}`);
  }
  return out;
}

function serve(dir: string): Promise<{ server: Server; url: string }> {
  const server = createServer((req, res) => {
    const path = new URL(req.url ?? "/", "http://x").pathname;
    const file = path === "/" ? "index.html" : path.slice(1);
    if (file.includes("..") || file.includes("/")) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = readFileSync(join(dir, file));
      res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((ok) => {
    server.listen(0, "127.0.0.1", () => {
      const addr = server.address();
      const port = typeof addr === "object" && addr ? addr.port : 0;
      ok({ server, url: `http://127.0.0.1:${port}/` });
    });
  });
}

export interface Rig {
  browser: Browser;
  url: string;
  /** A fresh page on the test page; `T` is ready. */
  page(opts?: { reducedMotion?: boolean; width?: number; height?: number }): Promise<Page>;
  close(): Promise<void>;
}

/** Starts everything a browser test file needs; `relay` "" builds a page with no relay. */
export async function startRig(entry?: string, relay?: string): Promise<Rig> {
  const dir = buildPage(entry, relay);
  const { server, url } = await serve(dir);
  const profile = mkdtempSync(join(tmpdir(), "ambly-chromium-"));
  let browser: Browser;
  try {
    browser = await chromium.launch({
      executablePath: "/usr/bin/chromium",
      headless: true,
      ignoreDefaultArgs: true,
      args: [...CHROMIUM_FLAGS, `--user-data-dir=${profile}`, "--remote-debugging-pipe"],
    });
  } catch (e) {
    server.close();
    rmSync(dir, { recursive: true, force: true });
    rmSync(profile, { recursive: true, force: true });
    throw e;
  }
  const errors: string[] = [];
  return {
    browser,
    url,
    async page(opts = {}) {
      const ctx = await browser.newContext({
        viewport: { width: opts.width ?? 420, height: opts.height ?? 720 },
        reducedMotion: opts.reducedMotion ? "reduce" : "no-preference",
      });
      const page = await ctx.newPage();
      page.on("pageerror", (e) => errors.push(String(e)));
      page.on("dialog", (d) => {
        errors.push(`dialog: ${d.message()}`);
        void d.dismiss();
      });
      await page.goto(url);
      await page.waitForFunction(() => {
        const w = window as { T?: unknown; P?: unknown };
        return typeof w.T === "object" || typeof w.P === "object";
      });
      (page as Page & { errors: string[] }).errors = errors;
      return page;
    },
    async close() {
      await browser.close().catch(() => {});
      await new Promise((ok) => server.close(() => ok(undefined)));
      rmSync(dir, { recursive: true, force: true });
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** Errors thrown in the page (and dialogs opened) since the rig started. */
export function pageErrors(page: Page): string[] {
  return (page as Page & { errors?: string[] }).errors ?? [];
}
