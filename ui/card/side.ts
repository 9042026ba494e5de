// The card's side screens (setup, office invitation, nearby play, notice), the blocks under the open
// game menu (the nearby question, the wager poll) and the two drop-down panels (feedback, invite).
import type { Card } from "./card.ts";
import type { AgentStatus } from "./collaborators.ts";
import { button, h } from "./dom.ts";
import { icon } from "./icons.ts";

const THANKS_MS = 1600;
const FEEDBACK_CLOSE_MS = 1600;
const COPIED_MS = 1800;
const FEEDBACK_MAX = 1000;
const FEEDBACK_MIN = 3;

function rowStatus(a: AgentStatus): string {
  if (a.error) return a.error;
  return a.installed ? "Connected" : a.detected ? "Found" : "Not installed";
}

export function setupScreen(card: Card): Node[] {
  const rows = card.agents.map((a) =>
    h(
      "div",
      { class: "agent-row" },
      h("span", { class: a.installed ? "dot on" : a.detected ? "dot ready" : "dot" }),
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
  if (!card.setupDone) {
    const any = card.agents.some((a) => a.detected);
    body.append(
      h("p", {
        class: "dim small",
        text: "One click connects the agents above so Ambly knows when they are busy. Nothing about your prompts is read, and your settings are backed up first.",
      }),
      button("btn primary wide", any ? "Connect" : "No agents found", () => void connect(card), !any),
    );
  } else {
    for (const a of card.agents) {
      if (a.installed && a.afterEnable) body.append(h("p", { class: "dim small note", text: a.afterEnable }));
    }
    body.append(button("btn primary wide", "Done", () => card.dismiss()));
  }
  return [card.header("Ambly", { panels: false }), body];
}

async function connect(card: Card): Promise<void> {
  let agents: AgentStatus[];
  try {
    agents = await card.hooks.enable();
  } catch {
    return;
  }
  card.agents = agents;
  card.logEvent("hooks_installed", { agents: agents.filter((a) => a.installed).map((a) => a.id).join(",") });
  card.setupDone = true;
  if (card.phase.t !== "setup") return;
  card.draw();
  card.fit();
}

export function confirmScreen(card: Card, code: string): Node[] {
  return [
    card.header("Invite"),
    h(
      "div",
      { class: "body" },
      h("p", { class: "lead", text: `Join office ${code}?` }),
      h("p", {
        class: "dim small",
        text: "People in this office will see your first name and can challenge you to games. Only join if you know who sent this.",
      }),
      h(
        "div",
        { class: "rps-row" },
        button("btn primary", "Join", () => card.answerConfirm(true)),
        button("btn", "Not now", () => card.answerConfirm(false)),
      ),
    ),
  ];
}

export function nearbyScreen(card: Card): Node[] {
  const on = card.nearby.isOn() === true;
  let text: string;
  if (on) {
    text =
      "Ambly can match you with other Ambly players in your city, region or country when no one closer is free. They see your first name.";
    const place = card.nearby.where();
    if (place) text += ` Matching around: ${place}.`;
  } else {
    text =
      "Ambly works out roughly where you are (your city, from your internet connection, never GPS) and can match you with other Ambly players near you. They see your first name. You can turn it off at any time.";
  }
  const toggle = button(on ? "btn" : "btn primary", on ? "Turn off" : "Turn on", () => {
    card.nearby.set(!on);
    card.draw();
    card.fit();
  });
  return [
    card.header("Nearby play"),
    h(
      "div",
      { class: "body" },
      h("p", { class: "lead", text: on ? "Nearby play is on" : "Play people in your area?" }),
      h("p", { class: "dim small", text }),
      h("div", { class: "rps-row" }, toggle, button("btn", on ? "Close" : "Not now", () => card.dismiss())),
    ),
  ];
}

export function noticeScreen(text: string): Node[] {
  return [h("div", { class: "pill static" }, h("span", { class: "pill-text", text }))];
}

/** The nearby question under the game menu, while nearby play was never answered. */
export function nearbyAsk(card: Card): HTMLElement {
  const answer = (on: boolean) => () => {
    card.nearby.set(on);
    card.draw();
    card.fit();
  };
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
      button("btn primary", "Turn on", answer(true)),
      button("btn", "No thanks", answer(false)),
    ),
  );
}

/** The wager poll under the game menu: nothing, the question, or its thank-you line. */
export function wagerPoll(card: Card): HTMLElement | null {
  if (card.nearby.isOn() === null) return null;
  if (card.pollThanks) return h("div", { class: "poll phase-in" }, h("span", { class: "dim", text: "Thanks, that helps." }));
  if (card.signals.wagerAnswer() != null) return null;
  const vote = (yes: boolean) => () => {
    card.signals.voteWager(yes);
    card.pollThanks = true;
    card.draw();
    card.fit();
    card.timers.setTimeout(() => {
      card.pollThanks = false;
      if (card.phase.t !== "offer") return;
      card.draw();
      card.fit();
    }, THANKS_MS);
  };
  const thumb = (yes: boolean) => {
    const b = h("button", { class: "thumb", title: yes ? "Yes" : "No", onClick: vote(yes) }, icon(yes ? "thumbUp" : "thumbDown"));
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

/** Puts a panel directly under the header. */
function insertPanel(card: Card, panel: HTMLElement): void {
  const second = card.card.children[1];
  if (second) card.card.insertBefore(panel, second);
  else card.card.append(panel);
}

function closeFeedback(card: Card): void {
  if (!card.feedbackPanel) return;
  card.feedbackPanel.remove();
  card.feedbackPanel = null;
  void card.setFocusable(false);
}

export function toggleFeedback(card: Card): void {
  if (card.feedbackPanel) {
    closeFeedback(card);
    card.fit();
    return;
  }
  if (card.sharePanel) {
    card.sharePanel.remove();
    card.sharePanel = null;
  }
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
    void card.setFocusable(true).then(() => input.focus());
  });
  let sent = false;
  input.addEventListener("input", () => {
    send.disabled = sent || !enoughText();
  });
  send.addEventListener("click", async () => {
    send.disabled = true;
    send.textContent = "Sending…";
    let outcome: string;
    try {
      outcome = await card.signals.sendFeedback(input.value);
    } catch {
      outcome = "error";
    }
    if (outcome === "ok") {
      sent = true;
      note.textContent = "Sent. Thank you, it really helps.";
      input.value = "";
      send.textContent = "Sent";
      card.timers.setTimeout(() => {
        if (card.feedbackPanel !== panel) return;
        closeFeedback(card);
        card.fit();
      }, FEEDBACK_CLOSE_MS);
    } else {
      note.textContent =
        outcome === "slow"
          ? "That is a lot of feedback at once: try again in a while."
          : "Couldn't send. Check your connection and try again.";
      send.textContent = "Send";
      send.disabled = !enoughText();
    }
  });

  card.feedbackPanel = panel;
  insertPanel(card, panel);
  card.fit();
}

export function toggleShare(card: Card): void {
  if (card.sharePanel) {
    card.sharePanel.remove();
    card.sharePanel = null;
    card.fit();
    return;
  }
  closeFeedback(card);
  const copy = button("btn primary", "Copy invite");
  copy.addEventListener("click", async () => {
    try {
      await card.host.invoke("copy_text", { text: card.inviteText() });
    } catch {
      return;
    }
    card.logEvent("invite_copied");
    copy.textContent = "Copied ✓";
    card.timers.setTimeout(() => {
      copy.textContent = "Copy invite";
    }, COPIED_MS);
  });
  const panel = h(
    "div",
    { class: "share phase-in" },
    h(
      "div",
      { class: "share-text" },
      h("b", { text: "Invite a builder" }),
      h("span", { class: "dim small", text: "A link that contains your office ID so you can play with anyone, anywhere" }),
    ),
    copy,
  );
  card.sharePanel = panel;
  insertPanel(card, panel);
  card.fit();
}
