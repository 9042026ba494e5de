// The games as the card shows them, one row each and in the menu's order: the tile's label and
// subtitle, the board, how the result is worded where a game words it its own way, and the script a
// game comes with when its code is fetched apart. The rules, the bot and the times are in the
// core's catalogue; a new game is a row in each (and its id in GAME_IDS), nothing else.
import type { GameId, Seat } from "../core/types.ts";
import type { GamePlay } from "../core/catalogue.ts";
import type { ChessClock } from "./chess-board.ts";
import { loadChess, loadedChess } from "./chess-loader.ts";
import { dealerLines, makeBlackjackRenderer, renderRps, renderTicTacToe, type BoardSession } from "./renderers.ts";

export type AnyRenderer = (container: HTMLElement, session: BoardSession<any, any>) => void;

/** A fresh board for one match, drawing the clocks where the game has them. */
export type BoardMaker = (clock: ChessClock) => AnyRenderer;

/** A game's own script, fetched on demand, and what it brings once it is here. */
export interface GameScript {
  /** Fetches the script once; after a failed fetch the next call tries again. */
  load(): Promise<unknown>;
  /** The rules and bot, and the board, once the script has arrived; else null. */
  loaded(): { play: GamePlay; board: BoardMaker } | null;
}

const chessScript: GameScript = {
  load: loadChess,
  loaded() {
    const kit = loadedChess();
    return kit && { play: kit.chessPlay, board: kit.makeChessRenderer as BoardMaker };
  },
};

export interface CardGame {
  readonly id: GameId;
  readonly label: string;
  readonly sub: string;
  /**
   * A fresh board for each match (blackjack and chess remember what they showed), drawing the
   * clocks where the game has them; "apart" when it comes with the game's own script (chess).
   */
  readonly board: BoardMaker | "apart";
  /** The game's own script, where its board (or its rules in the core's row) say "apart". */
  readonly apart?: GameScript;
  /** The result line's contents from the final position; without it: "You won", "Draw"… */
  readonly resultLine?: (state: any, seat: Seat) => Node[];
}

export const CARD_GAMES: readonly CardGame[] = [
  { id: "rps", label: "Rock Paper Scissors", sub: "Best of 3", board: () => renderRps as AnyRenderer },
  { id: "chess", label: "Chess", sub: "3 minute", board: "apart", apart: chessScript },
  { id: "tictactoe", label: "Tic-tac-toe", sub: "Classic", board: () => renderTicTacToe as AnyRenderer },
  {
    id: "blackjack",
    label: "Blackjack",
    sub: "Beat the dealer",
    board: () => makeBlackjackRenderer() as AnyRenderer,
    resultLine: dealerLines,
  },
];

/** The game's row, or undefined for an id outside the catalogue (never played). */
export function cardGame(id: unknown): CardGame | undefined {
  return CARD_GAMES.find((g) => g.id === id);
}
