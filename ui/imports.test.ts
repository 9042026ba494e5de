// The page's modules form no import circle: a screen that imports whoever draws it is a circle, and
// circles make a module's meaning depend on load order. And the page's folders import in one
// direction: the app wires the card, never the other way; the game core knows no DOM and no host.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";

const UI = import.meta.dirname;

function sources(dir: string): string[] {
  const out: string[] = [];
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (name === "node_modules" || name === "dist") continue;
    if (statSync(p).isDirectory()) out.push(...sources(p));
    else if (p.endsWith(".ts") && !p.endsWith(".test.ts")) out.push(p);
  }
  return out;
}

/** Relative imports of a module, type-only ones included (they tie the modules' designs together). */
function importsOf(file: string): string[] {
  const text = readFileSync(file, "utf8");
  const found: string[] = [];
  for (const m of text.matchAll(/^\s*(?:import|export)\b[^"';]*?from\s+["'](\.{1,2}\/[^"']+)["']/gm)) {
    found.push(resolve(dirname(file), m[1]!));
  }
  return found;
}

/** One import circle as a list of files, or null. */
function findCircle(graph: Map<string, string[]>): string[] | null {
  const state = new Map<string, "open" | "done">();
  const path: string[] = [];
  const visit = (f: string): string[] | null => {
    if (state.get(f) === "done") return null;
    if (state.get(f) === "open") return [...path.slice(path.indexOf(f)), f];
    state.set(f, "open");
    path.push(f);
    for (const g of graph.get(f) ?? []) {
      const c = visit(g);
      if (c) return c;
    }
    path.pop();
    state.set(f, "done");
    return null;
  };
  for (const f of graph.keys()) {
    const c = visit(f);
    if (c) return c;
  }
  return null;
}

test("the finder sees a circle in a small graph, and none in a tree", () => {
  assert.deepEqual(findCircle(new Map([["a", ["b"]], ["b", ["c"]], ["c", ["a"]]])), ["a", "b", "c", "a"]);
  assert.equal(findCircle(new Map([["a", ["b", "c"]], ["b", ["c"]], ["c", []]])), null);
});

test("no import circle among the page's modules", () => {
  const files = sources(UI);
  const graph = new Map(files.map((f) => [f, importsOf(f)]));
  assert.ok((graph.get(join(UI, "card/screens.ts")) ?? []).includes(join(UI, "card/side.ts")), "the scan reads imports");
  const circle = findCircle(graph);
  assert.equal(circle && circle.map((f) => relative(UI, f)).join(" -> "), null);
});

// ---- folder direction ----

/**
 * Which folders (or top-level files) each folder's modules may import from, besides its own. The
 * entry, main.ts, wires everything and may import anything.
 */
const ALLOWED: Readonly<Record<string, readonly string[]>> = {
  core: ["config.ts"],
  agents: ["core", "service", "host.ts", "shared"],
  service: ["core", "config.ts", "host.ts"],
  card: ["core", "agents", "service", "host.ts"],
  app: ["card", "core", "agents", "service", "host.ts", "config.ts"],
  testing: ["core", "agents", "shared", "host.ts"],
  // The door to the host hands on events already read by the wire room.
  "host.ts": ["core"],
  "config.ts": [],
};

/** Globals of a page in a browser, which the game core must not reach for (it runs under node too). */
const DOM_GLOBALS = ["document", "window", "navigator", "location", "requestAnimationFrame", "requestIdleCallback", "getComputedStyle", "matchMedia", "HTMLElement"];

/** The folder a page file sits in, or the file's own name for a file at the top (main.ts, host.ts). */
function roomOf(rel: string): string {
  // The tables the page shares with the host (src/shared) are data, a room of their own.
  if (rel.startsWith("../src/shared/")) return "shared";
  return rel.split("/")[0]!;
}

/** The code of a module without its comments and string contents, where a word means code. */
function codeOnly(text: string): string {
  return text.replace(/\/\*[\s\S]*?\*\/|\/\/[^\n]*|"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*'|`(?:\\.|[^`\\])*`/g, (m) => m.replace(/[^\n]/g, " "));
}

interface Module {
  /** Page-relative paths of what the module imports. */
  imports: string[];
  text: string;
}

/** Every import against the folder table, and every DOM global in the game core, one line each. */
function folderViolations(modules: ReadonlyMap<string, Module>): string[] {
  const out: string[] = [];
  for (const [file, mod] of modules) {
    const from = roomOf(file);
    const allowed = from === "main.ts" ? null : ALLOWED[from];
    for (const imp of mod.imports) {
      const to = roomOf(imp);
      if (to === from || allowed === null) continue;
      if (!allowed) out.push(`${file}: the folder ${from} is not in the table`);
      else if (!allowed.includes(to)) out.push(`${file} imports ${imp} (${from} may import from: ${allowed.join(", ") || "nothing"})`);
    }
    if (from !== "core") continue;
    const code = codeOnly(mod.text).split("\n");
    code.forEach((line, i) => {
      for (const name of DOM_GLOBALS) {
        if (new RegExp(`(?<![.\\w$])${name}\\b`).test(line)) out.push(`${file}:${i + 1} uses ${name}`);
      }
    });
  }
  return out;
}

test("the direction checker names each wrong import and each DOM global in the core, nothing else", () => {
  const modules = new Map<string, Module>([
    ["app/wiring.ts", { imports: ["card/card.ts", "core/rules.ts"], text: "" }],
    ["card/card.ts", { imports: ["app/nearby.ts", "core/rules.ts"], text: "" }],
    ["core/rules.ts", { imports: ["host.ts"], text: 'const a = 1;\n// the document says so\nconst s = "window";\nif (document.hidden) run();\nthis.window = 2;' }],
    ["main.ts", { imports: ["app/wiring.ts", "card/card.ts"], text: "document.body;" }],
  ]);
  assert.deepEqual(folderViolations(modules), [
    "card/card.ts imports app/nearby.ts (card may import from: core, agents, service, host.ts)",
    "core/rules.ts imports host.ts (core may import from: config.ts)",
    "core/rules.ts:4 uses document",
  ]);
  assert.deepEqual(folderViolations(new Map([["stray/x.ts", { imports: ["core/a.ts"], text: "" }]])), ["stray/x.ts: the folder stray is not in the table"]);
});

test("the page's folders import in one direction, and the game core uses no DOM", () => {
  const modules = new Map(
    sources(UI).map((f) => [relative(UI, f), { imports: importsOf(f).map((i) => relative(UI, i)), text: readFileSync(f, "utf8") }]),
  );
  assert.ok(modules.get("app/office-roster.ts")?.imports.includes("card/collaborators.ts"), "the scan reads imports");
  assert.deepEqual(folderViolations(modules), []);
});
