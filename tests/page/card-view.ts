// What the card's browser tests share: one browser for the file, a page of cards driven through
// typed calls, and a few moves and readings several tests make.
import { after, before } from "node:test";
import assert from "node:assert/strict";
import type { Locator, Page } from "playwright-core";
import { pageErrors, startRig, type Rig } from "./harness.ts";
import type { Card } from "../../ui/card/card.ts";
import { CARD_GAMES } from "../../ui/card/catalogue.ts";
import type { GameId } from "../../ui/core/types.ts";

let rig: Rig;
before(async () => {
  rig = await startRig();
});
after(async () => {
  await rig?.close();
});

/** The address of the page the rig serves. */
export function rigUrl(): string {
  return rig.url;
}

export interface MakeOpts {
  relay?: boolean;
  problems?: string[];
  nearbyOn?: boolean | null;
  wager?: "up" | "down" | null;
  where?: string | null;
  agents?: Array<{ id: string; label: string; detected: boolean; installed: boolean; afterEnable: string | null; error?: string; detail?: string }>;
}

/** One page with its cards; every helper works on card i of that page. */
export class View {
  constructor(readonly page: Page) {}
  static async open(opts: { reducedMotion?: boolean } = {}): Promise<View> {
    return new View(await rig.page(opts));
  }
  async make(opts: MakeOpts = { nearbyOn: false, wager: "up" }, name?: string): Promise<number> {
    return this.page.evaluate(
      ({ opts, name }) => {
        const i = window.T.makeCard(opts as never);
        if (name) window.T.names[i] = name;
        return i;
      },
      { opts, name },
    );
  }
  card(i: number): Locator {
    return this.page.locator(`#card${i} .card`);
  }
  /** Runs `op` on card i in the page; it is sent as source text, so it may use nothing but its card. */
  async run(i: number, op: (card: Card) => unknown): Promise<void> {
    await this.page.evaluate(`Promise.resolve((${op.toString()})(window.T.rigs[${i}].card)).then(() => undefined)`);
  }
  async advance(ms: number): Promise<void> {
    await this.page.evaluate((ms) => window.T.advance(ms), ms);
  }
  /** Lets the page paint twice, so a pending fit has measured. */
  async frames(): Promise<void> {
    await this.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(null)))));
  }
  log(i: number): Promise<Array<[string, Record<string, unknown>?]>> {
    return this.page.evaluate((i) => window.T.rigs[i]!.log, i);
  }
  events(i: number): Promise<string[]> {
    return this.page.evaluate((i) => window.T.rigs[i]!.log.map((e) => e[0]), i);
  }
  commands(i: number): Promise<Array<{ command: string; args?: Record<string, unknown> }>> {
    return this.page.evaluate((i) => window.T.rigs[i]!.host.commands.map(({ command, args }) => (args ? { command, args } : { command })), i);
  }
  async commandNames(i: number): Promise<string[]> {
    return (await this.commands(i)).map((c) => c.command);
  }
  title(i: number): Promise<string | null> {
    return this.card(i).locator("header .title").textContent();
  }
  phase(i: number): Promise<string> {
    return this.page.evaluate((i) => window.T.rigs[i]!.card.phase.t, i);
  }
  /** The last height the card asked for equals its rendered height. */
  async checkFit(i: number): Promise<void> {
    await this.frames();
    const { asked, height } = await this.page.evaluate((i) => {
      const cmds = window.T.rigs[i]!.host.commands.filter((c) => c.command === "resize_popup");
      const card = document.querySelector<HTMLElement>(`#card${i} .card`)!;
      return { asked: cmds.at(-1)?.args?.height, height: Math.ceil(parseFloat(getComputedStyle(card).height)) };
    }, i);
    assert.equal(asked, height, "the popup's height follows the card");
  }
  /** agentBusy, expand the pill, pick the game: the card is searching. */
  async toSearch(i: number, label: string): Promise<void> {
    await this.run(i, (c) => c.agentBusy());
    await this.card(i).locator(".pill").click();
    await this.card(i).getByRole("button", { name: label }).click();
  }
  async close(): Promise<void> {
    assert.deepEqual(pageErrors(this.page), []);
    await this.page.context().close();
  }
}

/** How long a screen that arrived because of someone else takes no pointer input (the card's). */
export const ARRIVAL_GUARD_MS = 300;

/** Card i plays tic-tac-toe against a person the test plays for, and wins on the top row. */
export async function winTicTacToe(v: View, i: number): Promise<void> {
  await v.run(i, (c) => c.agentBusy());
  await v.page.evaluate(() => {
    (window as any).far = window.T.incoming(0, "tictactoe", "Rae", 0);
    (window as any).farGot = [];
    (window as any).far.onMessage((m: unknown) => (window as any).farGot.push(m));
  });
  await v.advance(ARRIVAL_GUARD_MS);
  for (const [mine, theirs] of [
    [0, 3],
    [1, 4],
    [2, -1],
  ] as const) {
    await v.card(i).locator(".ttt-cell").nth(mine).click();
    if (theirs >= 0) {
      await v.page.evaluate((n) => (window as any).far.send({ t: "move", move: n }), theirs);
      await v.page.waitForFunction(() => document.querySelectorAll("#card0 .ttt-cell.them").length > 0);
      await v.page.waitForFunction(() => document.querySelector("#card0 .status")?.textContent === "Your move");
    }
  }
  await v.advance(1400);
  assert.equal(await v.card(i).locator(".result").textContent(), "You won");
}


export interface AxNode {
  role: string | undefined;
  name: string | undefined;
  live?: string;
  focusable?: boolean;
}

/** The browser's own accessibility nodes for the elements that match a selector, in page order. */
export async function axNodes(page: Page, selector: string): Promise<AxNode[]> {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { root } = await cdp.send("DOM.getDocument", { depth: 0 });
    const { nodeIds } = await cdp.send("DOM.querySelectorAll", { nodeId: root.nodeId, selector });
    const out: AxNode[] = [];
    for (const nodeId of nodeIds) {
      const { nodes } = await cdp.send("Accessibility.getPartialAXTree", { nodeId, fetchRelatives: false });
      const n = nodes[0]!;
      const prop = (name: string) => n.properties?.find((p) => p.name === name)?.value.value;
      const node: AxNode = { role: n.role?.value as string | undefined, name: n.name?.value as string | undefined };
      if (prop("live") !== undefined) node.live = prop("live") as string;
      if (prop("focusable") !== undefined) node.focusable = prop("focusable") as boolean;
      out.push(node);
    }
    return out;
  } finally {
    await cdp.detach();
  }
}

/** The menu's labels, from the card's catalogue. */
export const LABELS = Object.fromEntries(CARD_GAMES.map((g) => [g.id, g.label])) as Record<GameId, string>;
