// The bots for tic-tac-toe, Rock Paper Scissors and blackjack, and their think delays. Every bot
// takes its randomness as an argument so a test can pin its choices.
import type { BlackjackMove, BlackjackState, Bot, GameRules, Rng, RpsMove, RpsState, Seat } from "./types.ts";
import { THROWS } from "./types.ts";
import { handValue } from "./blackjack.ts";

/** A think-delay function: whole milliseconds from `min` to `max`, halves rounded up. */
export function thinkDelay(min = 600, max = 2200): (rng?: Rng) => number {
  return (rng = Math.random) => Math.floor(min + rng() * (max - min) + 0.5);
}

/**
 * Perfect play by full game-tree search, with a share of random moves. The memo lives as long as
 * the bot; states are keyed by their JSON text.
 */
export function minimaxBot<S, M>(rules: GameRules<S, M>, randomness = 0.15): Bot<S, M> {
  // One map per seat, keyed by the state's JSON text: the same as keying by seat, ":" and the
  // text, without building the longer key for every lookup.
  const memo: [Map<string, number>, Map<string, number>] = [new Map(), new Map()];

  const score = (state: S, seat: Seat): number => {
    const r = rules.result(state);
    if (r) return r.winner === "draw" ? 0 : r.winner === seat ? 1 : -1;
    const key = JSON.stringify(state);
    const known = memo[seat].get(key);
    if (known !== undefined) return known;
    const mine = rules.turn(state) === seat;
    let best = mine ? -Infinity : Infinity;
    for (const m of rules.legalMoves(state)) {
      const s = score(rules.applyMove(state, m), seat);
      best = mine ? Math.max(best, s) : Math.min(best, s);
    }
    memo[seat].set(key, best);
    return best;
  };

  return {
    chooseMove(state, rng = Math.random) {
      const moves = rules.legalMoves(state);
      if (rng() < randomness) return moves[Math.floor(rng() * moves.length)]!;
      const seat = rules.turn(state);
      let bestMove: M = moves[0]!;
      let best = -Infinity;
      for (const m of moves) {
        // Only a strictly better score replaces the first best, so ties go to the earliest move.
        const s = score(rules.applyMove(state, m), seat);
        if (s > best) {
          best = s;
          bestMove = m;
        }
      }
      return bestMove;
    },
    thinkDelayMs: thinkDelay(600, 2200),
  };
}

export const rpsBot: Bot<RpsState, RpsMove> = {
  chooseMove: (_state, rng = Math.random) => THROWS[Math.floor(rng() * 3)]!,
  thinkDelayMs: thinkDelay(500, 1200),
};

/** How often the blackjack bot turns its wish round, so it is not fully predictable. */
const BLACKJACK_FLIP = 0.08;

export const blackjackBot: Bot<BlackjackState, BlackjackMove> = {
  chooseMove(state, rng = Math.random) {
    const seat: Seat = state.stood[0] || handValue(state.hands[0]) >= 21 ? 1 : 0;
    const v = handValue(state.hands[seat]);
    const up = state.dealer[0]!;
    const dealerStrong = up === 1 || up >= 7;
    let hit = v < 12 || (v < 17 && dealerStrong);
    if (rng() < BLACKJACK_FLIP) hit = !hit;
    return hit ? "hit" : "stand";
  },
  thinkDelayMs: thinkDelay(700, 1800),
};
