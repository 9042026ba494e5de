// On a desktop with no system tray (stock GNOME has none) Ambly runs without its icon, and so
// without the tray's menu and its quit item. The card says so once per run, in two notices: how to
// get a tray, and how to reach the tray's choices and quit without one. Each waits until the card is not in use, so it
// never takes the place of a screen the user is working in.
import type { Timers } from "../core/timers.ts";

export const TRAY_NOTICES = [
  "No system tray here, so Ambly shows no icon. On GNOME, add the AppIndicator extension.",
  "Without a tray: run ambly --menu (or start Ambly again) for its menu, and ambly --quit to quit.",
] as const;

/** How often the card is looked at while it is in use; and the pause after a notice has gone. */
const POLL_MS = 500;
const AFTER_NOTICE_MS = 400;

export interface NoticeDeps {
  card: { notice(text: string, ms?: number): unknown };
  /** The card is hidden: nothing on it would be lost. */
  cardHidden(): boolean;
  timers: Timers;
}

export interface TrayNoticeDeps extends NoticeDeps {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
}

/** The card's usual notice time. */
const NOTICE_MS = 2600;

/** Notice time for a long line such as a file's path and line: enough to read it, up to 12 s. */
export function readingMs(text: string): number {
  return Math.max(NOTICE_MS, Math.min(12_000, 1500 + text.length * 60));
}

/** Resolves once the card is not in use (hidden), looking every half second. */
export async function whenCardFree(deps: Pick<NoticeDeps, "cardHidden" | "timers">): Promise<void> {
  while (!deps.cardHidden()) await new Promise<void>((resolve) => deps.timers.setTimeout(resolve, POLL_MS));
}

/**
 * Shows each text as a notice in turn, each when the card is not in use, so that none takes the
 * place of a screen the user is working in.
 */
export async function noticesWhenFree(
  deps: NoticeDeps,
  texts: readonly string[],
  msFor: (text: string) => number = () => NOTICE_MS,
): Promise<void> {
  const sleep = (ms: number) => new Promise<void>((resolve) => deps.timers.setTimeout(resolve, ms));
  for (const text of texts) {
    await whenCardFree(deps);
    const ms = msFor(text);
    await deps.card.notice(text, ms);
    // The notice shows the card; the next one waits until it has gone again.
    await sleep(ms + AFTER_NOTICE_MS);
  }
}

/** Asks the host whether the desktop lacks a tray and, if it does, tells the user. */
export async function noticeMissingTray(deps: TrayNoticeDeps): Promise<void> {
  let missing: unknown;
  try {
    missing = await deps.invoke("tray_missing");
  } catch {
    return;
  }
  if (missing !== true) return;
  await noticesWhenFree(deps, TRAY_NOTICES, readingMs);
}
