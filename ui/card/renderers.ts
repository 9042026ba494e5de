// The board renderers: each draws one game into the card's body and turns clicks into moves. A
// renderer decides no rule: it reads the session, offers what the rules list, and calls `play`.
import type {
  BlackjackMove,
  BlackjackState,
  Result,
  RpsMove,
  RpsState,
  Seat,
  TicTacToeMove,
  TicTacToeState,
  Throw,
} from "../core/types.ts";
import { BEATS, RPS_TARGET } from "../core/rps.ts";
import { dealerText, handValue, seatResults } from "../core/blackjack.ts";
import { button, h } from "./dom.ts";
import { moveTimerBar } from "./move-timer.ts";

/** What a renderer reads from a match session, and the one thing it may do to it. */
export interface BoardSession<S, M> {
  readonly state: S;
  readonly prev: S;
  readonly mySeat: Seat;
  readonly theirSeat: Seat;
  readonly humanToMove: boolean;
  readonly outcome: Result;
  readonly lastMove: M | null | undefined;
  readonly lastMoveBy: Seat | null | undefined;
  readonly moveMs: number | null | undefined;
  readonly elapsedMs: number;
  play(move: M): void;
}

export type Renderer<S, M> = (container: HTMLElement, session: BoardSession<S, M>) => void;

const BLANK = " ";

/** A status line that screen readers announce when it changes. */
function statusLine(text?: string): HTMLElement {
  return h("div", { class: "status", text, attrs: { role: "status", "aria-live": "polite" } });
}

// ---- tic-tac-toe ----

const MARKS = ["X", "O"] as const;

export function renderTicTacToe(container: HTMLElement, s: BoardSession<TicTacToeState, TicTacToeMove>): void {
  const status = s.outcome ? BLANK : s.humanToMove ? "Your move" : "Their move…";
  const last = s.lastMoveBy !== null && s.lastMoveBy !== undefined ? s.lastMove : null;
  const cells = s.state.board.map((mark, i) => {
    const cls = ["ttt-cell"];
    if (mark === s.mySeat) cls.push("me");
    else if (mark === s.theirSeat) cls.push("them");
    if (last === i) cls.push("pop");
    const cell = button(cls.join(" "), mark === null ? "" : MARKS[mark], () => s.play(i), mark !== null || !s.humanToMove);
    const where = `row ${Math.floor(i / 3) + 1} column ${(i % 3) + 1}`;
    cell.setAttribute("aria-label", mark === null ? where : `${where}, ${MARKS[mark]}`);
    return cell;
  });
  container.replaceChildren(
    statusLine(status),
    // Which mark is whose, for the whole game.
    h("div", { class: "ttt-you dim small", text: `You play ${MARKS[s.mySeat]}` }),
    h("div", { class: "ttt-board" }, ...cells),
    moveTimerBar(s),
  );
}

// ---- rock paper scissors ----

const THROW_GLYPHS: Record<Throw, string> = { rock: "✊", paper: "✋", scissors: "✌️" };
const THROW_ORDER: readonly Throw[] = ["rock", "paper", "scissors"];

export function renderRps(container: HTMLElement, s: BoardSession<RpsState, RpsMove>): void {
  // A round is on show only right after seat 1's throw completed it.
  let revealed: [Throw, Throw] | null = null;
  if (s.lastMoveBy === 1 && s.lastMove && s.prev.picks[0]) {
    const bySeat: [Throw, Throw] = [s.prev.picks[0], s.lastMove];
    revealed = [bySeat[s.mySeat], bySeat[s.theirSeat]];
  }
  let roundText = BLANK;
  if (revealed) {
    const [mine, theirs] = revealed;
    roundText = mine === theirs ? "Tie" : BEATS[mine] === theirs ? "You take the round" : "They take the round";
  }
  const prompt = s.outcome
    ? BLANK
    : s.humanToMove
      ? s.state.round === 1
        ? "Pick your throw"
        : "Pick your next throw"
      : "Waiting for them…";
  const status = revealed && !s.outcome ? `${roundText} · ${prompt}` : prompt;
  const reveal = h("div", { class: "rps-reveal" });
  if (revealed) reveal.append(h("span", { class: "pop", text: `${THROW_GLYPHS[revealed[0]]}  ${THROW_GLYPHS[revealed[1]]}` }));
  else reveal.textContent = BLANK;
  const buttons = THROW_ORDER.map((t) => {
    const b = button("rps-btn", THROW_GLYPHS[t], () => s.play(t), !s.humanToMove);
    b.append(h("span", { text: t }));
    return b;
  });
  container.replaceChildren(
    h("div", { class: "rps-score", text: `You ${s.state.wins[s.mySeat]} – ${s.state.wins[s.theirSeat]} Them` }),
    reveal,
    statusLine(status),
    h("div", { class: "rps-row" }, ...buttons),
    moveTimerBar(s),
    h("div", { class: "foot", text: `First to ${RPS_TARGET}` }),
  );
}

// ---- blackjack ----

const RANK_GLYPHS = ["", "A", "2", "3", "4", "5", "6", "7", "8", "9", "10", "J", "Q", "K"];
const DEAL_STAGGER_MS = 90;

type HandKey = "dealer" | "them" | "you";

/** The user's line against the dealer, a separator, and the opponent's line. */
export function dealerLines(state: BlackjackState, seat: Seat): HTMLElement[] {
  const { you, them } = seatResults(state, seat);
  return [
    h("span", { class: `dl ${you}`, text: dealerText("You", you) }),
    h("span", { class: "dl-sep", text: " · " }),
    h("span", { class: `dl ${them}`, text: dealerText("They", them) }),
  ];
}

function shownTotal(ranks: readonly number[]): string {
  const v = handValue(ranks);
  return v > 21 ? "Bust" : String(v);
}

function label(name: string, value: string): HTMLElement {
  return h("div", { class: "bj-label" }, h("span", { text: name }), h("b", { text: value }));
}

/** A blackjack renderer with its own memory of the cards already shown, so they never deal twice. */
export function makeBlackjackRenderer(): Renderer<BlackjackState, BlackjackMove> {
  const shown: Record<HandKey, number> = { dealer: 0, them: 0, you: 0 };
  const hand = (ranks: readonly number[], key: HandKey, faceDownFrom = Infinity): HTMLElement => {
    const before = shown[key];
    const row = h("div", { class: "bj-hand" });
    ranks.forEach((rank, i) => {
      if (i >= faceDownFrom) {
        row.append(h("div", { class: "bj-card back" }));
        return;
      }
      const card = h("div", { class: i >= before ? "bj-card deal" : "bj-card", text: RANK_GLYPHS[rank] ?? "?" });
      if (i >= before) card.style.animationDelay = `${Math.max(0, i - before) * DEAL_STAGGER_MS}ms`;
      row.append(card);
    });
    shown[key] = ranks.length;
    return row;
  };
  return (container, s) => {
    const st = s.state;
    const done = st.dealerDone;
    const dealerValue = done ? shownTotal(st.dealer) : `${handValue(st.dealer.slice(0, 1))} + ?`;
    const status = statusLine();
    if (done) status.append(...dealerLines(st, s.mySeat));
    else status.textContent = s.humanToMove ? "Hit or stand" : "Their turn…";
    container.replaceChildren(
      h("div", { class: "status", text: "Both of you play against the dealer" }),
      label("Dealer", `${BLANK}${dealerValue}`),
      hand(st.dealer, "dealer", done ? Infinity : 1),
      label("Them", `${BLANK}${shownTotal(st.hands[s.theirSeat])}`),
      hand(st.hands[s.theirSeat], "them"),
      label("You", `${BLANK}${shownTotal(st.hands[s.mySeat])}`),
      hand(st.hands[s.mySeat], "you"),
      status,
      h(
        "div",
        { class: "rps-row" },
        button("btn", "Hit", () => s.play("hit"), !s.humanToMove),
        button("btn primary", "Stand", () => s.play("stand"), !s.humanToMove),
      ),
      moveTimerBar(s),
    );
  };
}
