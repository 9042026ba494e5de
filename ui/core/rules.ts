// Every game's rules by id, for code that is handed a game id (the matchmaker's agreed game).
import type { AnyRules, GameId } from "./types.ts";
import { ticTacToeRules } from "./tictactoe.ts";
import { rpsRules } from "./rps.ts";
import { blackjackRules } from "./blackjack.ts";
import { chessRules } from "./chess.ts";

export { ticTacToeRules, rpsRules, blackjackRules, chessRules };

export const RULES: Readonly<Record<GameId, AnyRules>> = {
  tictactoe: ticTacToeRules,
  rps: rpsRules,
  blackjack: blackjackRules,
  chess: chessRules,
};
