// Rock Paper Scissors, first to RPS_TARGET round wins. The state takes seat 0's pick first; the
// session and the peer protocol keep the choices blind.
import type { GameRules, Result, RpsMove, RpsState, Seat, Throw } from "./types.ts";
import { THROWS } from "./types.ts";
import { describeMove } from "./moves.ts";

export const RPS_TARGET = 2;

/** What each throw beats. */
export const BEATS: Readonly<Record<Throw, Throw>> = {
  rock: "scissors",
  paper: "rock",
  scissors: "paper",
};

function result(state: RpsState): Result {
  if (state.wins[0] >= RPS_TARGET) return { winner: 0 };
  if (state.wins[1] >= RPS_TARGET) return { winner: 1 };
  return null;
}

const turn = (state: RpsState): Seat => (state.picks[0] === null ? 0 : 1);
const legalMoves = (state: RpsState): RpsMove[] => (result(state) ? [] : [...THROWS]);

export const rpsRules: GameRules<RpsState, RpsMove> = {
  id: "rps",
  simultaneous: true,
  newState: () => ({ picks: [null, null], wins: [0, 0], round: 1 }),
  turn,
  legalMoves,
  applyMove(state, move) {
    if (!legalMoves(state).includes(move)) throw new Error(`illegal throw ${describeMove(move)}`);
    if (turn(state) === 0) return { ...state, picks: [move, null] };
    const a = state.picks[0]!;
    const wins: [number, number] = [state.wins[0], state.wins[1]];
    if (BEATS[a] === move) wins[0]++;
    else if (BEATS[move] === a) wins[1]++;
    return { picks: [null, null], wins, round: state.round + 1 };
  },
  result,
};
