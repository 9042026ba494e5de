// The card's screens as view functions: each builds the card's contents from the state it is
// handed and reports the user's intent through callbacks. The card owns the state, decides what
// follows and when to draw.
import type { GameId } from "../core/types.ts";
import type { AgentStatus } from "./collaborators.ts";
import { button, h } from "./dom.ts";
import { CARD_GAMES, cardGame } from "./catalogue.ts";
import { icon } from "./icons.ts";
import type { OverPhase, Phase } from "./phases.ts";
import { askingBody, opponentName, questionBody } from "./meet-screens.ts";
import { confirmBody, menuChoicesBody, nearbyAsk, nearbyBody, noticeScreen, pollBlock, settingsProblemsBlock, setupBody } from "./side.ts";
import type { WaitingSession } from "../agents/busy-merge.ts";
import { showButton } from "./attention.ts";

/** Everything a screen is drawn from. */
export interface ScreenState {
  phase: Phase;
  /** The offer is the open game menu, not the collapsed pill. */
  offerOpen: boolean;
  agents: readonly AgentStatus[];
  setupDone: boolean;
  /** A relay was chosen: invites, nearby play, feedback and the poll are offered. */
  relayOn: boolean;
  nearbyOn: boolean | null;
  nearbyPlace: string | null | undefined;
  /** Under the menu once nearby play was answered: the poll, its thanks, or nothing. */
  poll: "ask" | "thanks" | null;
  /** Colleagues who can be asked now, closest first, and the one picked to ask (none: the closest). */
  around?: readonly { readonly id: string; readonly name: string }[];
  chosen?: string | null;
  /** What Ambly refused in its settings, each message whole; shown on the menus until fixed. */
  problems: readonly string[];
  /** The newest busy session, whose agent the pill's "Show" brings forward; none when unknown. */
  busySession?: WaitingSession | null;
}

/** What the user may do on the screens. */
export interface ScreenActions {
  dismiss(): void;
  leaveGame(): void;
  toggleFeedback(): void;
  toggleShare(): void;
  expandOffer(): void;
  start(game: GameId, opponentName?: string): void;
  /** Picks the colleague the next game asks (again: unpicks). */
  choosePlayer(id: string): void;
  /** "Play" (true) or "Not now" on a colleague's question. */
  answerQuestion(yes: boolean): void;
  /** "Play a bot instead" while a colleague is asked. */
  botInstead(): void;
  /** "Rematch" on the result shown. */
  rematch(): void;
  connectAgents(): void;
  /** "Look again" on the setup screen: the agents' folders are read afresh. */
  lookAgain(): void;
  /** A tray choice on the card (no tray): does what the tray's item does. */
  chooseMenu(id: string): void;
  /** An answer to the invitation `asked` (the phase whose screen the press began on). */
  answerConfirm(yes: boolean, asked: Phase): void;
  setNearby(on: boolean): void;
  vote(yes: boolean): void;
  /** "Show": brings the session's window forward; resolves with where it is when it cannot. */
  showAgent?(session: WaitingSession): Promise<string | null>;
}

/** The card's contents for the state. A game's body is left empty: the card's board fills it. */
export function screenView(s: ScreenState, on: ScreenActions): Node[] {
  const p = s.phase;
  const header = (title: string, opts: { back?: boolean; panels?: boolean } = {}) => headerView(title, s.relayOn, opts, on);
  switch (p.t) {
    case "offer":
      return s.offerOpen ? menuScreen(s, header, on) : [pillScreen(on, s.busySession ?? null)];
    case "setup":
      return [
        header("Ambly", { panels: false }),
        setupBody(s.agents, s.setupDone, { connect: () => on.connectAgents(), finish: () => on.dismiss(), lookAgain: () => on.lookAgain() }),
      ];
    case "menu": {
      const body = menuChoicesBody(p.items, (id) => on.chooseMenu(id));
      const problems = settingsProblemsBlock(s.problems, s.relayOn);
      if (problems) body.append(problems);
      return [header("Ambly", { panels: false }), body];
    }
    case "confirm":
      return [header("Invite"), confirmBody(p.code, p.relayHost, (yes) => on.answerConfirm(yes, p))];
    case "nearby": {
      const nearbyOn = s.nearbyOn === true;
      return [
        header("Nearby play"),
        nearbyBody({ on: nearbyOn, place: nearbyOn ? s.nearbyPlace : null }, { toggle: () => on.setNearby(!nearbyOn), close: () => on.dismiss() }),
      ];
    }
    case "notice":
      return [noticeScreen(p.text)];
    case "searching":
      return [
        header(cardGame(p.game)?.label ?? "", { back: true }),
        h(
          "div",
          { class: "body center" },
          h("div", { class: "pulse" }),
          h("p", { class: "lead", text: "Searching for a builder nearby…" }),
          h("div", { class: "bar" }, h("i")),
        ),
      ];
    case "question":
      return [header(cardGame(p.game)?.label ?? ""), questionBody(p, (yes) => on.answerQuestion(yes))];
    case "asking":
      return [header(cardGame(p.game)?.label ?? "", { back: true }), askingBody(p, () => on.botInstead())];
    case "playing":
      return [header(`vs ${opponentName(p.opp, p.human)}`, { back: true }), h("div", { class: `body game-${p.game}` })];
    case "over":
      return [header(`vs ${opponentName(p.opp, p.human)}`, { back: true }), overBody(p, on)];
  }
}

function iconButton(content: Node | string, title: string, onClick: (ev: MouseEvent) => void): HTMLButtonElement {
  const b = h("button", { class: "icon", title, onClick });
  b.type = "button";
  b.append(content);
  return b;
}

function headerView(title: string, relayOn: boolean, opts: { back?: boolean; panels?: boolean }, on: ScreenActions): HTMLElement {
  const actions = h("div", { class: "hdr-actions" });
  if (opts.back) actions.append(iconButton("‹", "Back to games", () => on.leaveGame()));
  if (opts.panels !== false && relayOn) {
    actions.append(iconButton(icon("bubble"), "Send feedback", () => on.toggleFeedback()));
    // The one labelled header control: the way to play with a colleague.
    const invite = iconButton(icon("upload"), "Invite a colleague", () => on.toggleShare());
    invite.classList.add("labelled");
    invite.append(h("span", { class: "label", text: "Invite a colleague" }));
    actions.append(invite);
  }
  actions.append(iconButton(icon("cross"), "Close", () => on.dismiss()));
  return h("header", {}, h("span", { class: "title", text: title }), actions);
}

function pillScreen(on: ScreenActions, busy: WaitingSession | null): HTMLElement {
  const notNow = iconButton(icon("cross"), "Not now", (ev) => {
    ev.stopPropagation();
    on.dismiss();
  });
  const text = h("span", { class: "pill-text", text: "Play a game while you wait" });
  // "Show" takes the user to the agent at work; where it has no window, the pill says where it is.
  const show = busy && on.showAgent ? showButton(busy, on.showAgent, (line) => (text.textContent = line)) : null;
  const actions = h("span", { class: "pill-actions" });
  if (show) actions.append(show);
  actions.append(h("span", { class: "chev" }, icon("chevron")), notNow);
  const pill = h(
    "div",
    { class: "pill", attrs: { role: "button", tabindex: "0", "aria-expanded": "false", "aria-label": "Play a game while you wait" } },
    text,
    actions,
  );
  pill.addEventListener("click", () => on.expandOffer());
  // A role of button promises the keyboard too: Enter and Space open it, as on a real button.
  pill.addEventListener("keydown", (ev) => {
    if (ev.target !== pill || (ev.key !== "Enter" && ev.key !== " ")) return;
    ev.preventDefault();
    on.expandOffer();
  });
  return pill;
}

function menuScreen(s: ScreenState, header: (title: string) => HTMLElement, on: ScreenActions): Node[] {
  const tiles = CARD_GAMES.map((g) => {
    const tile = button("tile", "", () => on.start(g.id));
    tile.append(h("b", { text: g.label }), h("span", { class: "dim", text: g.sub }));
    return tile;
  });
  const out: Node[] = [header("Play a game while you wait"), h("div", { class: "menu" }, ...tiles)];
  if (s.around && s.around.length > 0) out.push(aroundRow(s.around, s.chosen ?? null, on));
  if (s.relayOn) {
    if (s.nearbyOn === null) out.push(nearbyAsk((yes) => on.setNearby(yes)));
    else if (s.poll) out.push(pollBlock(s.poll === "thanks", (yes) => on.vote(yes)));
  }
  // Where "Invite a colleague" would be missing, the menu says why.
  const problems = settingsProblemsBlock(s.problems, s.relayOn);
  if (problems) out.push(problems);
  return out;
}

/** Who can be asked now, by first name; the picked one is asked by the next game (else the first). */
function aroundRow(around: readonly { id: string; name: string }[], chosen: string | null, on: ScreenActions): HTMLElement {
  const names = around.slice(0, 6).map((p) => {
    const b = button(p.id === chosen ? "chip on" : "chip", p.name, () => on.choosePlayer(p.id));
    b.setAttribute("aria-pressed", String(p.id === chosen));
    return b;
  });
  return h("div", { class: "around" }, h("span", { class: "dim", text: "Around now:" }), ...names);
}

function resultText(p: OverPhase): string {
  if (p.timeout === "me") return "You lost on time";
  if (p.timeout === "them") return "You won on time";
  if (p.forfeited) return "They left";
  return p.result === "won" ? "You won" : p.result === "lost" ? "You lost" : "Draw";
}

function overBody(p: OverPhase, on: ScreenActions): HTMLElement {
  const worded = p.final && cardGame(p.game)?.resultLine;
  const result =
    worded && p.final
      ? h("p", { class: "result long" }, ...worded(p.final.state, p.final.seat))
      : h("p", { class: `result ${p.result}`, text: resultText(p) });
  result.setAttribute("role", "status");
  result.setAttribute("aria-live", "polite");
  const row = h("div", { class: "rps-row" });
  if (!p.left) row.append(button("btn primary", p.waiting ? "Waiting…" : "Rematch", () => on.rematch(), p.waiting));
  row.append(button(p.left ? "btn primary" : "btn", "New game", () => on.start(p.game)));
  row.append(button("btn", "Change game", () => on.leaveGame()));
  const who = h("p", { class: "dim", text: p.human ? `against ${p.opp}` : `against ${p.opp}, a bot` });
  return h("div", { class: "body center" }, result, who, row);
}
