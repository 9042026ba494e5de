// A chess game against the bot in the real page, started over the developer route.
import assert from "node:assert/strict";
import type { Page } from "./harness.ts";
import { HOOK_REPLY, rawCall } from "./hook_call.ts";

export const SQUARES = `[...document.querySelectorAll(".card .chess-board .sq")]`;
/** The black pieces' home ranks, as the board shows them. */
export const BLACK_RANKS = `${SQUARES}.filter((q) => /[78]$/.test(q.dataset.sq)).map((q) => q.textContent || "-").join("")`;

/**
 * Starts a chess game (the hook listener on `port`, developer mode), waits for its full board, has
 * the user (white against a bot) play e4 and waits for the bot's answer. Returns the black home
 * ranks as they stood before the move.
 */
export async function playE4AgainstBot(page: Page, port: number): Promise<string> {
  // The page listens for "dev-start" from the moment its card is made; an earlier one is lost.
  await page.waitFor(`document.querySelector(".card") !== null`);
  assert.equal(await rawCall(port, "GET /dev/start/chess HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), HOOK_REPLY);
  await page.waitFor(`${SQUARES}.length === 64 && ${SQUARES}.filter((q) => q.textContent).length === 32`, 10_000);
  const home = await page.evaluate<string>(BLACK_RANKS);
  await page.waitFor(`!document.querySelector('.card .sq[data-sq="e2"]').disabled`);
  await page.click('.card .sq[data-sq="e2"]');
  await page.click('.card .sq[data-sq="e4"]');
  await page.waitFor(`document.querySelector('.card .sq[data-sq="e4"]').textContent === "♙"`);
  await page.waitFor(`${BLACK_RANKS} !== ${JSON.stringify(home)}`, 10_000);
  return home;
}
