// Blackjack with both players against one dealer. Seat 0 plays its whole hand, then seat 1; the
// dealer draws to 17 once both are done. Each side shuffles the same deck from the agreed seed.
import type { BlackjackMove, BlackjackState, GameRules, Personal, Rank, Seat } from "./types.ts";
import { BLACKJACK_MOVES, otherSeat } from "./types.ts";
import { seededRandom, shuffle } from "./random.ts";
import { describeMove } from "./moves.ts";

export function cardValue(rank: Rank): number {
  return rank === 1 ? 11 : Math.min(rank, 10);
}

/** The best total not over 21 where one exists: each ace may drop from 11 to 1 once. */
export function handValue(ranks: readonly Rank[]): number {
  let sum = 0;
  let aces = 0;
  for (const r of ranks) {
    sum += cardValue(r);
    if (r === 1) aces++;
  }
  while (sum > 21 && aces > 0) {
    sum -= 10;
    aces--;
  }
  return sum;
}

export function seatDone(state: BlackjackState, seat: Seat): boolean {
  return state.stood[seat] || handValue(state.hands[seat]) >= 21;
}

/** A seat's result against the dealer; a seat over 21 loses even when the dealer busts too. */
export function dealerResult(state: BlackjackState, seat: Seat): Personal {
  const p = handValue(state.hands[seat]);
  const d = handValue(state.dealer);
  if (p > 21) return "lost";
  if (d > 21 || p > d) return "won";
  return p === d ? "drew" : "lost";
}

export const DEALER_TEXTS: Readonly<Record<Personal, string>> = {
  won: "beat the dealer",
  lost: "lost to the dealer",
  drew: "pushed with the dealer",
};

export function dealerText(subject: string, result: Personal): string {
  return `${subject} ${DEALER_TEXTS[result]}`;
}

export function seatResults(state: BlackjackState, seat: Seat): { you: Personal; them: Personal } {
  return { you: dealerResult(state, seat), them: dealerResult(state, otherSeat(seat)) };
}

/** The deck 1..13 four times over, shuffled by the seeded generator. */
export function shuffledDeck(seed: number): Rank[] {
  const deck = Array.from({ length: 52 }, (_, k) => (k % 13) + 1);
  return shuffle(deck, seededRandom(seed));
}

const turn = (state: BlackjackState): Seat => (seatDone(state, 0) ? 1 : 0);
const legalMoves = (state: BlackjackState): BlackjackMove[] => (state.dealerDone ? [] : [...BLACKJACK_MOVES]);

export const blackjackRules: GameRules<BlackjackState, BlackjackMove> = {
  id: "blackjack",
  newState(seed) {
    const deck = shuffledDeck(seed);
    return {
      deck,
      pos: 6,
      hands: [deck.slice(0, 2), deck.slice(2, 4)],
      dealer: deck.slice(4, 6),
      stood: [false, false],
      dealerDone: false,
    };
  },
  turn,
  legalMoves,
  applyMove(state, move) {
    if (!legalMoves(state).includes(move)) throw new Error(`illegal move ${describeMove(move)}`);
    const t = turn(state);
    const hands: [Rank[], Rank[]] = [state.hands[0].slice(), state.hands[1].slice()];
    const stood: [boolean, boolean] = [state.stood[0], state.stood[1]];
    const dealer = state.dealer.slice();
    let pos = state.pos;
    if (move === "hit") hands[t].push(state.deck[pos++]!);
    else stood[t] = true;
    let next: BlackjackState = { deck: state.deck, pos, hands, dealer, stood, dealerDone: false };
    if (seatDone(next, 0) && seatDone(next, 1)) {
      // The dealer stands on every 17, soft ones too, and draws even when both seats are bust.
      while (handValue(dealer) < 17) dealer.push(state.deck[pos++]!);
      next = { ...next, pos, dealer, dealerDone: true };
    }
    return next;
  },
  result: (state) => (state.dealerDone ? { winner: "draw" } : null),
  personal: dealerResult,
};
