// The game picker table: the menu's tiles, in this order.
import type { GameId } from "../core/types.ts";

export interface GameRow {
  readonly id: GameId;
  readonly label: string;
  readonly sub: string;
}

export const gameList: readonly GameRow[] = [
  { id: "rps", label: "Rock Paper Scissors", sub: "Best of 3" },
  { id: "chess", label: "Chess", sub: "3 minute" },
  { id: "tictactoe", label: "Tic-tac-toe", sub: "Classic" },
  { id: "blackjack", label: "Blackjack", sub: "Beat the dealer" },
];

/** The game's row, or undefined for an id outside the table (never played). */
export function gameInfo(id: unknown): GameRow | undefined {
  return gameList.find((g) => g.id === id);
}
