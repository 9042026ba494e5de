// What a game needs before it can run: its rules, bot and board from the two catalogues, an
// opponent (a person found in time, else a bot) and the match session with its board renderer.
import type { Timers } from "../core/timers.ts";
import type { GameId } from "../core/types.ts";
import { CORE_GAMES, timing, type GamePlay } from "../core/catalogue.ts";
import { BotRemote, MatchSession, type MatchOptions } from "../core/session.ts";
import { PeerRemote } from "../core/peer.ts";
import { findOpponent, type Opponent } from "../core/matchmaker.ts";
import type { OpponentSearch, PeerMatch } from "./collaborators.ts";
import type { ChessClock } from "./chess-board.ts";
import { CARD_GAMES, cardGame, type AnyRenderer, type BoardMaker } from "./catalogue.ts";
import type { PlayingPhase, Session } from "./phases.ts";

interface GameSetup {
  play: GamePlay;
  board: BoardMaker;
}

/** A game's rules, bot and board from both catalogues, or null while what comes apart has not arrived. */
function gameSetup(game: GameId): GameSetup | null {
  const core = CORE_GAMES[game];
  const card = cardGame(game);
  if (!core || !card) return null;
  const script = core.play === "apart" || card.board === "apart" ? (card.apart?.loaded() ?? null) : null;
  const play = core.play === "apart" ? script?.play : core.play;
  const board = card.board === "apart" ? script?.board : card.board;
  return play && board ? { play, board } : null;
}

/** True when a game of this id can be built now (a game whose code comes apart, once it is here). */
export function gameLoaded(game: GameId): boolean {
  return gameSetup(game) !== null;
}

/** Resolves true once the game can be built (at once but for a script apart), false if its code cannot be had. */
export function gameReady(game: GameId): Promise<boolean> {
  if (gameSetup(game)) return Promise.resolve(true);
  const script = cardGame(game)?.apart;
  if (!script) return Promise.resolve(false);
  return script.load().then(
    () => gameSetup(game) !== null,
    () => false,
  );
}

/** Fetches every game's own script (chess's), each once; a failure is left for a game to retry. */
export function loadGameScripts(): Promise<unknown> {
  return Promise.allSettled(CARD_GAMES.map((g) => g.apart?.load()));
}

export interface SearchDeps {
  mm: OpponentSearch;
  timers: Timers;
}

/** Looks for a person for `plan.total` ms (or until `cancel` aborts), else a bot under `botName`. */
export async function searchOpponent(game: GameId, totalMs: number, botName: string, cancel: AbortSignal, deps: SearchDeps): Promise<Opponent> {
  try {
    return await findOpponent(game, {
      finders: { net: (g, signal) => deps.mm.find(g, eitherSignal(signal, cancel)) },
      timeoutMs: totalMs,
      botName: () => botName,
      timers: deps.timers,
    });
  } catch {
    return { kind: "bot", name: botName };
  }
}

export interface MatchDeps {
  timers: Timers;
  rng: () => number;
  wallNow: () => number;
}

/** A game just built: its phase, and the board that draws it (which remembers what it drew). */
export interface BuiltMatch {
  phase: PlayingPhase;
  board: AnyRenderer;
}

/**
 * Builds a game whose code is here (every caller has made sure of that: see `gameReady`), against
 * the person of `pm` or else a bot; `changed` hears of every change of its session.
 */
export function buildMatch(game: GameId, opp: string, pm: PeerMatch | undefined, deps: MatchDeps, changed: (phase: PlayingPhase) => void): BuiltMatch {
  const setup = gameSetup(game);
  if (!setup) throw new Error(`${game} is not loaded`);
  const row = CORE_GAMES[game];
  const opts: MatchOptions<any, any> = { ...timing(row), timers: deps.timers, rng: deps.rng };
  let remote;
  if (pm) {
    remote = new PeerRemote(pm.link, !!setup.play.rules.simultaneous);
    opts.mySeat = pm.mySeat;
    opts.seed = pm.seed;
  } else {
    remote = new BotRemote(setup.play.bot() as any, { timers: deps.timers, rng: deps.rng });
  }
  const clock: ChessClock = { ms: [row.clockMs ?? 0, row.clockMs ?? 0] };
  // The session tells of changes from its first moment: its phase must exist by then.
  let phase: PlayingPhase | null = null;
  const match: Session = new MatchSession(setup.play.rules as any, remote, () => phase && changed(phase), opts);
  phase = { t: "playing", game, opp, human: !!pm, startedAt: deps.wallNow(), match, ...(row.clockMs ? { clock } : {}) };
  return { phase, board: setup.board(clock) };
}

/** A signal that aborts when either given signal does. */
function eitherSignal(a: AbortSignal, b: AbortSignal): AbortSignal {
  if (a.aborted) return a;
  if (b.aborted) return b;
  const ctrl = new AbortController();
  const abort = () => ctrl.abort();
  a.addEventListener("abort", abort, { once: true });
  b.addEventListener("abort", abort, { once: true });
  return ctrl.signal;
}
