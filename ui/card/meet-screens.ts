// The screens of meeting a colleague: the question a colleague's challenge puts to the player, and
// the wait while our own search asks one. Both leave a way out at every moment.
import { button, h } from "./dom.ts";
import { cardGame } from "./catalogue.ts";
import type { AskingPhase, QuestionPhase } from "./phases.ts";

/** A game's name inside a sentence: "chess", "tic-tac-toe". */
export function gameWords(game: string): string {
  return (cardGame(game)?.label ?? game).toLowerCase();
}

/** "Jane wants to play chess" · "Play" / "Not now", with the time left to answer as a bar. */
export function questionBody(p: QuestionPhase, answer: (yes: boolean) => void): HTMLElement {
  const lead = h("p", { class: "lead", text: `${p.name} wants to play ${gameWords(p.game)}` });
  lead.setAttribute("role", "alert");
  return h(
    "div",
    { class: "body center question" },
    lead,
    h("div", { class: "rps-row" }, button("btn primary", "Play", () => answer(true)), button("btn", "Not now", () => answer(false))),
    h("div", { class: "bar countdown" }, h("i")),
  );
}

/** "Asking Jane…" with "Play a bot instead". */
export function askingBody(p: AskingPhase, botInstead: () => void): HTMLElement {
  return h(
    "div",
    { class: "body center" },
    h("div", { class: "pulse" }),
    h("p", { class: "lead", text: `Asking ${p.name}…` }),
    h("p", { class: "dim", text: p.shown ? `${p.name} sees your invitation` : `Inviting ${p.name} to ${gameWords(p.game)}` }),
    h("div", { class: "rps-row" }, button("btn", "Play a bot instead", () => botInstead())),
  );
}

/** How the opponent is named: a bot says so. */
export function opponentName(name: string, human: boolean): string {
  return human ? name : `${name} (bot)`;
}
