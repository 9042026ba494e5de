// The banner that tells the user an agent waits for them (a permission to grant, a question to
// answer), naming the agent and the project of each waiting session. It sits at the top of the card
// over whatever screen is drawn, so a game, a search or the menu stays as it was beneath it. Built
// from the waiting sessions and its callbacks only. "Show" beside a session that came with its
// process id asks the host to bring the agent's window to the front; where no window holds it, the
// line says where the session is instead.
import type { Host } from "../host.ts";
import type { WaitingSession } from "../agents/busy-merge.ts";
import { h } from "./dom.ts";
import { agentTable } from "../agents/hook-entries.ts";
import { icon } from "./icons.ts";

/** Class of the banner element; the card keeps it first among its children. */
export const ATTENTION_CLASS = "attention";
/** Present until the banner's first pulse has run, so a redraw that moves it does not pulse again. */
const PULSE_CLASS = "attention-pulse";
const PULSE_ANIMATION = "attention-pulse";

export interface AttentionCallbacks {
  /** The user closed the banner. */
  onDismiss(): void;
  /**
   * "Show" on a session with a process id: resolves null once its window was brought forward, else
   * with the line to put in its place (where the session is). Without it no "Show" is offered.
   */
  onShow?(session: WaitingSession): Promise<string | null>;
}

/** The agent's name as the card writes it; an agent we do not know is "Your agent". */
export function agentLabel(agent: string): string {
  return agentTable.find((a) => a.id === agent)?.label ?? "Your agent";
}

/**
 * Where a session is when no window of this display holds it: "Claude Code is in tmux · api",
 * "Codex is over ssh · api", or, knowing nothing more, the project it works in.
 */
export function placeLine(session: WaitingSession, where: string): string {
  const label = agentLabel(session.agent);
  const project = session.project === "" ? "" : ` \u00b7 ${session.project}`;
  if (where === "tmux") return `${label} is in tmux${project}`;
  if (where === "ssh") return `${label} is over ssh${project}`;
  return session.project === "" ? `${label} has no window to show` : `${label} is in ${session.project}, with no window to show`;
}

/** What the host's show_agent answers. */
interface ShowReply {
  shown?: unknown;
  where?: unknown;
}

/**
 * Asks the host to bring the session's window to the front: null when it did, else the line that
 * says where the session is (an older host without the command, or a failed call, says no more
 * than the project).
 */
export async function showAgent(invoke: Host["invoke"], session: WaitingSession): Promise<string | null> {
  if (session.pid === undefined) return placeLine(session, "");
  try {
    const reply = await invoke<ShowReply | null>("show_agent", { pid: session.pid });
    if (reply?.shown === true) return null;
    return placeLine(session, typeof reply?.where === "string" ? reply.where : "");
  } catch {
    return placeLine(session, "");
  }
}

/**
 * A "Show" button for `session`: on a click, `show` runs and any line it resolves with goes to
 * `say`. Offered only for a session whose process id is known.
 */
export function showButton(session: WaitingSession, show: (session: WaitingSession) => Promise<string | null>, say: (line: string) => void): HTMLButtonElement | null {
  if (session.pid === undefined) return null;
  const b = h("button", {
    class: "btn show",
    text: "Show",
    title: `Bring ${agentLabel(session.agent)} to the front`,
    onClick: (ev) => {
      ev.stopPropagation();
      void show(session).then((line) => {
        if (line !== null) say(line);
      });
    },
  });
  b.type = "button";
  return b;
}

/** At most this many waiting sessions get a line of their own; the rest are counted. */
export const ATTENTION_LINES = 3;

/** "Claude Code needs you · ambly-server"; without a project just "Claude Code needs you"; an agent we do not know is "Your agent". */
export function attentionLine(waiting: WaitingSession): string {
  const label = agentLabel(waiting.agent);
  return waiting.project === "" ? `${label} needs you` : `${label} needs you \u00b7 ${waiting.project}`;
}

/** The banner's lines: one per waiting session, newest first, the oldest beyond the limit counted. */
export function attentionLines(waiting: readonly WaitingSession[]): string[] {
  const lines = waiting.slice(0, ATTENTION_LINES).map(attentionLine);
  if (waiting.length > ATTENTION_LINES) lines.push(`and ${waiting.length - ATTENTION_LINES} more`);
  return lines;
}

/** The banner for the waiting sessions; it pulses once when first shown. */
export function attentionBanner(waiting: readonly WaitingSession[], callbacks: AttentionCallbacks): HTMLElement {
  const dismiss = h("button", {
    class: "icon",
    title: "Dismiss",
    onClick: (ev) => {
      ev.stopPropagation();
      callbacks.onDismiss();
    },
  });
  dismiss.type = "button";
  dismiss.append(icon("cross"));
  const lines = attentionLines(waiting);
  // Each session's line, with its "Show" when it can be shown; a place line takes the line's text.
  const lineOf = (text: string, i: number, cls: string): HTMLElement => {
    const label = h("span", { class: "attention-label", text });
    const session = i < ATTENTION_LINES ? waiting[i] : undefined;
    const show = session && callbacks.onShow ? showButton(session, callbacks.onShow, (line) => (label.textContent = line)) : null;
    return show ? h("span", { class: cls }, label, show) : h("span", { class: cls }, label);
  };
  const text =
    lines.length === 1
      ? lineOf(lines[0]!, 0, "attention-text")
      : h("span", { class: "attention-text" }, ...lines.map((line, i) => lineOf(line, i, "attention-line")));
  const banner = h(
    "div",
    { class: `${ATTENTION_CLASS} ${PULSE_CLASS}`, attrs: { role: "alert" } },
    h("span", { class: "attention-dot" }),
    text,
    dismiss,
  );
  banner.addEventListener("animationend", (ev) => {
    if (ev.animationName === PULSE_ANIMATION) banner.classList.remove(PULSE_CLASS);
  });
  return banner;
}

/** Puts `banner` at the top of `card` in place of any earlier one, or, given null, removes it. */
export function placeAttention(card: HTMLElement, banner: HTMLElement | null): void {
  for (const old of Array.from(card.children)) {
    if (old !== banner && old.classList.contains(ATTENTION_CLASS)) old.remove();
  }
  if (banner && card.firstElementChild !== banner) card.prepend(banner);
}
