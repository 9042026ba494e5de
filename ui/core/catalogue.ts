// The games, one row each: the rules and the bot, and the time a move may take. A game is added
// here with its rules file, and in the card's catalogue with its board.
//
// Chess's rules and bot sit over chess.js, the page's largest part, which no first screen needs:
// its row says they come apart, with the chess script (`chess-play.ts`), fetched on demand; the
// card's row names that script.
import type { AnyRules, Bot, GameId } from "./types.ts";
import type { MatchOptions } from "./session.ts";
import { ticTacToeRules } from "./tictactoe.ts";
import { rpsRules } from "./rps.ts";
import { blackjackRules } from "./blackjack.ts";
import { blackjackBot, minimaxBot, rpsBot } from "./bots.ts";

/** What a match is played with: the rules, and a fresh bot for a match against none but it. */
export interface GamePlay {
  readonly rules: AnyRules;
  readonly bot: () => Bot<any, any>;
}

export interface CoreGame {
  readonly id: GameId;
  /** The rules and the bot, or "apart" when they come with the game's own script. */
  readonly play: GamePlay | "apart";
  /** Each move's time limit in ms; none where the game runs a clock. */
  readonly moveMs?: number;
  /** The move played for a side whose time for a move ran out; without it, a random legal move. */
  readonly timeoutMove?: () => unknown;
  /** Each side's time for the whole game in ms, instead of a limit per move; it ends the game. */
  readonly clockMs?: number;
}

export const CORE_GAMES: Readonly<Record<GameId, CoreGame>> = {
  rps: { id: "rps", play: { rules: rpsRules, bot: () => rpsBot }, moveMs: 5000 },
  chess: { id: "chess", play: "apart", clockMs: 180000 },
  tictactoe: { id: "tictactoe", play: { rules: ticTacToeRules, bot: () => minimaxBot(ticTacToeRules, 0.12) }, moveMs: 10000 },
  blackjack: {
    id: "blackjack",
    play: { rules: blackjackRules, bot: () => blackjackBot },
    moveMs: 10000,
    timeoutMove: () => "stand",
  },
};

/** A match's timing from the game's row (seats, seed, timers and chance are the caller's). */
export function timing(game: CoreGame): MatchOptions<any, any> {
  const opts: MatchOptions<any, any> = {};
  if (game.moveMs !== undefined) opts.moveMs = game.moveMs;
  if (game.timeoutMove) opts.timeoutMove = game.timeoutMove;
  return opts;
}
