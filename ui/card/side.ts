// The card's side screens (setup, office invitation, nearby play, notice), the blocks under the open
// game menu (the nearby question, the wager poll) and the two drop-down panels (feedback, invite).
// Like the board renderers, each builds DOM from the state it is handed and reports the user's
// intent through callbacks; the card owns the state and decides what follows.
import type { Timers } from "../core/timers.ts";
import type { AgentStatus, FeedbackOutcome } from "./collaborators.ts";
import { button, h } from "./dom.ts";
import { icon } from "./icons.ts";

const COPIED_MS = 1800;
const FEEDBACK_MAX = 1000;
const FEEDBACK_MIN = 3;

function rowStatus(a: AgentStatus): string {
  if (a.error) return a.error;
  return a.installed ? "Connected" : a.detected ? "Found" : "Not installed";
}

/** The agent setup's body: the agents' rows, then "Connect" (before it was pressed) or "Done". */
export function setupBody(
  agents: readonly AgentStatus[],
  done: boolean,
  on: { connect(): void; finish(): void },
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
  if (!done) {
    const any = agents.some((a) => a.detected);
    body.append(
      h("p", {
        class: "dim small",
        text: "One click connects the agents above so Ambly knows when they are busy. Nothing about your prompts is read, and your settings are backed up first.",
      }),
      button("btn primary wide", any ? "Connect" : "No agents found", () => on.connect(), !any),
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
 * The office invitation's body: the question and its two answers. An invitation that brings
 * another relay names it: a yes also makes it this user's relay.
 */
export function confirmBody(code: string, relayHost: string | undefined, answer: (yes: boolean) => void): HTMLElement {
  const people = "People in this office will see your first name and can challenge you to games.";
  return h(
    "div",
    { class: "body" },
    h("p", { class: "lead", text: relayHost ? `Join office ${code} on relay ${relayHost}?` : `Join office ${code}?` }),
    h("p", {
      class: "dim small",
      text: relayHost
        ? `${people} Ambly will use this relay from now on (saved in ambly.conf). Only join if you know who sent this.`
        : `${people} Only join if you know who sent this.`,
    }),
    h(
      "div",
      { class: "rps-row" },
      button("btn primary", "Join", () => answer(true)),
      button("btn", "Not now", () => answer(false)),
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

/** The one line shown when the tray asks for nearby play but no relay was chosen. */
export const NO_RELAY_NEARBY = "Nearby play needs a relay: see /usr/share/doc/ambly/README.md";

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

/** The invite panel: "Copy invite", which reads "Copied ✓" for a while after a copy that worked. */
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
    panel.addEventListener("office-changed", () => (line.textContent = officeLine(office())));
  }
  return panel;
}
