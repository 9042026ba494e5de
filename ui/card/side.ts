// The card's side screens (setup, office invitation, nearby play, notice), the blocks under the open
// game menu (the nearby question, the wager poll) and the two drop-down panels (feedback, invite).
// Like the board renderers, each builds DOM from the state it is handed and reports the user's
// intent through callbacks; the card owns the state and decides what follows.
import type { Timers } from "../core/timers.ts";
import type { AgentStatus, FeedbackOutcome } from "./collaborators.ts";
import { button, h } from "./dom.ts";
import { icon } from "./icons.ts";
import { relayHostParts } from "../core/offices.ts";
import { UNREACHABLE } from "../agents/agent-hooks.ts";

const COPIED_MS = 1800;
const FEEDBACK_MAX = 1000;
const FEEDBACK_MIN = 3;

function rowStatus(a: AgentStatus): string {
  if (a.error) return a.error;
  return a.installed ? "Connected" : a.detected ? "Found" : "Not installed";
}

/**
 * The agent setup's body: the agents' rows, then "Connect" (before it was pressed), "Done", or,
 * when something named above keeps Connect from finishing, why and "Connect again". With no agent
 * found, "Look again" reads the agents' folders afresh.
 */
export function setupBody(
  agents: readonly AgentStatus[],
  done: boolean,
  on: { connect(): void; finish(): void; lookAgain(): void },
): HTMLElement {
  const rows = agents.map((a) =>
    h(
      "div",
      { class: "agent-row" },
      h("span", { class: a.error ? "dot" : a.installed ? "dot on" : a.detected ? "dot ready" : "dot" }),
      h("span", { class: "agent-name", text: a.label }),
      h("span", { class: "dim small", text: rowStatus(a) }),
    ),
  );
  const body = h(
    "div",
    { class: "body" },
    h("p", { class: "lead", text: "Play a quick game while your AI agent works." }),
    h("div", { class: "agent-list" }, ...rows),
  );
  // What went wrong and where, once each (the port in use is the same for every agent).
  for (const detail of new Set(agents.map((a) => a.detail).filter((d): d is string => !!d))) {
    body.append(h("p", { class: "small note problem", attrs: { role: "alert" }, text: detail }));
  }
  // Connect cannot finish while its entries cannot reach us (another program holds the port); a
  // settings file it must not rewrite is said on its row, and the other agents are connected.
  const stuck = done && agents.some((a) => a.error === UNREACHABLE);
  if (stuck) {
    body.append(
      h("p", { class: "small", text: "Connect could not finish: fix what is named above, then press Connect again." }),
      button("btn primary wide", "Connect again", () => on.connect()),
    );
  } else if (!done) {
    const any = agents.some((a) => a.detected || a.installed);
    if (!any) {
      body.append(
        h("p", {
          class: "dim small",
          text: "No agents found. Install one of the agents above (or open it once so it makes its folder), then press Look again.",
        }),
        button("btn primary wide", "Look again", () => on.lookAgain()),
      );
      return body;
    }
    body.append(
      h("p", {
        class: "dim small",
        text: "One click connects the agents above so Ambly knows when they are busy. Nothing about your prompts is read, and your settings are backed up first.",
      }),
      button("btn primary wide", "Connect", () => on.connect()),
    );
  } else {
    for (const a of agents) {
      if (a.installed && a.afterEnable) body.append(h("p", { class: "dim small note", text: a.afterEnable }));
    }
    body.append(button("btn primary wide", "Done", () => on.finish()));
  }
  return body;
}

/**
 * A button that answers only a press that began on it: a pointer pressed on another screen's
 * button and released here after the screen changed under it answers nothing. A click from the
 * keyboard (no pointer, `detail` 0) counts.
 */
function answerButton(cls: string, text: string, onAnswer: () => void): HTMLButtonElement {
  let pressed = false;
  const b = button(cls, text, (ev) => {
    const fromPointer = ev.detail > 0;
    if (fromPointer && !pressed) return;
    pressed = false;
    onAnswer();
  });
  b.addEventListener("pointerdown", () => (pressed = true));
  return b;
}

/** A relay's "host[:port]" on a line of its own, the registered domain and the port in bold. */
export function relayHostLine(hostPort: string): HTMLElement {
  const { sub, domain, port } = relayHostParts(hostPort);
  return h(
    "p",
    { class: "relay-host", attrs: { "aria-label": `relay ${hostPort}` } },
    sub,
    h("b", { text: domain }),
    port ? h("span", { text: ":" }) : null,
    port ? h("b", { text: port }) : null,
  );
}

/**
 * The office invitation's body: the question and its two answers. An invitation that brings
 * another relay names it whole, on a line of its own with what to check marked: a yes also makes
 * it this user's relay.
 */
export function confirmBody(code: string, relayHost: string | undefined, answer: (yes: boolean) => void): HTMLElement {
  const people = "People in this office will see your first name and can challenge you to games.";
  return h(
    "div",
    { class: "body" },
    h("p", { class: "lead", text: relayHost ? `Join office ${code} on this relay?` : `Join office ${code}?` }),
    relayHost ? relayHostLine(relayHost) : null,
    h("p", {
      class: "dim small",
      text: relayHost
        ? `${people} Ambly will use this relay from now on (saved in ambly.conf). Only join if you know who sent this.`
        : `${people} Only join if you know who sent this.`,
    }),
    h(
      "div",
      { class: "rps-row" },
      answerButton("btn primary", "Join", () => answer(true)),
      answerButton("btn", "Not now", () => answer(false)),
    ),
  );
}

/** The nearby-play screen's body, for nearby play on or off and the place the relay reported. */
export function nearbyBody(
  state: { on: boolean; place: string | null | undefined },
  on: { toggle(): void; close(): void },
): HTMLElement {
  let text: string;
  if (state.on) {
    text =
      "Ambly can match you with other Ambly players in your city, region or country when no one closer is free. They see your first name.";
    if (state.place) text += ` Matching around: ${state.place}.`;
  } else {
    text =
      "Ambly works out roughly where you are (your city, from your internet connection, never GPS) and can match you with other Ambly players near you. They see your first name. You can turn it off at any time.";
  }
  const toggle = button(state.on ? "btn" : "btn primary", state.on ? "Turn off" : "Turn on", () => on.toggle());
  return h(
    "div",
    { class: "body" },
    h("p", { class: "lead", text: state.on ? "Nearby play is on" : "Play people in your area?" }),
    h("p", { class: "dim small", text }),
    h("div", { class: "rps-row" }, toggle, button("btn", state.on ? "Close" : "Not now", () => on.close())),
  );
}

/**
 * The tray's choices on the card, for a desktop with no tray (a second `ambly`, `ambly --menu`):
 * each a button, in the tray's order.
 */
export function menuChoicesBody(items: readonly { id: string; label: string }[], choose: (id: string) => void): HTMLElement {
  return h(
    "div",
    { class: "body tray-menu" },
    ...items.map((item) => button(item.id === "play" ? "btn primary wide" : "btn wide", item.label, () => choose(item.id))),
  );
}

/**
 * What Ambly refused in its settings, each message whole (the file, the line, the value, the fix),
 * and what is missing because of it; shown until the setting is fixed.
 */
export function settingsProblemsBlock(problems: readonly string[], relayOn: boolean): HTMLElement | null {
  if (problems.length === 0) return null;
  return h(
    "div",
    { class: "settings-problems", attrs: { role: "alert" } },
    relayOn ? null : h("b", { class: "small", text: "No invites, nearby play or feedback until ambly.conf is fixed:" }),
    ...problems.map((p) => h("p", { class: "small settings-problem", text: p })),
  );
}

/** A one-line message with no header and no buttons. */
export function noticeScreen(text: string): HTMLElement {
  return h("div", { class: "pill static" }, h("span", { class: "pill-text", text }));
}

/** The nearby question under the game menu, while nearby play was never answered. */
export function nearbyAsk(answer: (on: boolean) => void): HTMLElement {
  return h(
    "div",
    { class: "nearby-ask" },
    h(
      "div",
      { class: "nearby-text" },
      h("b", { text: "Play people in your area?" }),
      h("span", { class: "dim", text: "Match with Ambly players in your city. They see your first name." }),
    ),
    h(
      "div",
      { class: "nearby-btns" },
      button("btn primary", "Turn on", () => answer(true)),
      button("btn", "No thanks", () => answer(false)),
    ),
  );
}

/** The wager poll under the game menu: its thank-you line, or the question with two thumbs. */
export function pollBlock(thanks: boolean, vote: (yes: boolean) => void): HTMLElement {
  if (thanks) return h("div", { class: "poll phase-in" }, h("span", { class: "dim", text: "Thanks, that helps." }));
  const thumb = (yes: boolean) => {
    const b = h("button", { class: "thumb", title: yes ? "Yes" : "No", onClick: () => vote(yes) }, icon(yes ? "thumbUp" : "thumbDown"));
    b.type = "button";
    return b;
  };
  return h(
    "div",
    { class: "poll" },
    h("b", { text: "If you could wager real money, would you?" }),
    h("div", { class: "poll-btns" }, thumb(true), thumb(false)),
  );
}

/** What the feedback panel asks of whoever shows it. */
export interface FeedbackActions {
  /** Lets the popup take keyboard focus, so the text area can be typed in. */
  focusable(): Promise<unknown>;
  /** Sends the text as typed; never rejects. */
  send(text: string): Promise<FeedbackOutcome>;
  /** The feedback went through; the panel may go. */
  sent(): void;
}

/** The feedback panel: a text area, an anonymity note and "Send", with its sending states. */
export function feedbackPanel(on: FeedbackActions): HTMLElement {
  const input = h("textarea", {
    class: "fb-input",
    attrs: { rows: "3", maxlength: String(FEEDBACK_MAX), placeholder: "What would make Ambly better? Bugs, ideas, anything." },
  });
  const note = h("span", { class: "dim small", text: "Anonymous: no name, no account." });
  const send = button("btn primary", "Send", undefined, true);
  const panel = h("div", { class: "fb phase-in" }, input, h("div", { class: "fb-row" }, note, send));
  const enoughText = () => input.value.trim().length >= FEEDBACK_MIN;

  // The popup never takes focus on its own; typing needs it.
  input.addEventListener("pointerdown", () => {
    if (document.activeElement === input) return;
    void on.focusable().then(() => input.focus());
  });
  let sent = false;
  let sending = false;
  input.addEventListener("input", () => {
    send.disabled = sent || sending || !enoughText();
  });
  send.addEventListener("click", async () => {
    if (sending) return;
    sending = true;
    send.disabled = true;
    send.textContent = "Sending…";
    let outcome: FeedbackOutcome;
    try {
      outcome = await on.send(input.value);
    } catch {
      outcome = "error";
    }
    sending = false;
    if (outcome === "ok") {
      sent = true;
      note.textContent = "Sent. Thank you, it really helps.";
      input.value = "";
      send.textContent = "Sent";
      on.sent();
    } else {
      note.textContent =
        outcome === "slow"
          ? "That is a lot of feedback at once: try again in a while."
          : "Couldn't send. Check your connection and try again.";
      send.textContent = "Send";
      send.disabled = !enoughText();
    }
  });
  return panel;
}

/** Who is in the office now, as the invite panel says it. */
export function officeLine(o: { names: string[]; reachable: boolean; nearby: boolean }): string {
  if (!o.reachable) return "The relay cannot be reached right now. Ambly keeps trying.";
  if (o.names.length === 0) return "Nobody else from your office is here right now.";
  return `${o.nearby ? "In your office or on your network now" : "In your office now"}: ${o.names.join(", ")}`;
}

/**
 * The invite panel: "Copy invite", which reads "Copied ✓" for a while after a copy that worked,
 * and, while the relay cannot be reached, "Relay down" and cannot be pressed (a link to an office
 * no one can reach now would be a silent dead end).
 */
export function sharePanel(on: {
  copy(): Promise<boolean>;
  timers: Timers;
  /** Who is in the office now; no line without a relay. */
  office?: () => { names: string[]; reachable: boolean; nearby: boolean };
}): HTMLElement {
  const copy = button("btn primary", "Copy invite");
  copy.addEventListener("click", async () => {
    if (!(await on.copy())) return;
    copy.textContent = "Copied ✓";
    on.timers.setTimeout(() => {
      copy.textContent = "Copy invite";
    }, COPIED_MS);
  });
  const panel = h(
    "div",
    { class: "share phase-in" },
    h(
      "div",
      { class: "share-text" },
      h("b", { text: "Invite a colleague" }),
      h("span", { class: "dim small", text: "A link that contains your office ID so you can play with anyone, anywhere" }),
    ),
    copy,
  );
  if (on.office) {
    const office = on.office;
    // Names come from other players: text, never markup.
    const line = h("div", { class: "office-now small", text: officeLine(office()) });
    panel.append(line);
    const follow = () => {
      const o = office();
      line.textContent = officeLine(o);
      copy.disabled = !o.reachable;
      if (!o.reachable) copy.textContent = "Relay down";
      else if (copy.textContent === "Relay down") copy.textContent = "Copy invite";
    };
    follow();
    panel.addEventListener("office-changed", follow);
  }
  return panel;
}
