// Times the chess bot per move over fixed positions next to the plain two-ply search, checks that
// both choose the same move under a pinned rng, and times the tic-tac-toe bot's first move.
// Run: npm run bench:chess
import { performance } from "node:perf_hooks";
import { cpus, loadavg } from "node:os";
import { chessBot } from "../ui/core/chess-bot.ts";
import { minimaxBot } from "../ui/core/bots.ts";
import { ticTacToeRules } from "../ui/core/tictactoe.ts";
import { seededRandom } from "../ui/core/random.ts";
import { referenceChessMove } from "./chess-reference.ts";
import { BENCH_POSITIONS } from "./chess-positions.ts";

const FAST_RUNS = 15;
const REFERENCE_RUNS = Number(process.env.REF_RUNS ?? 2);
const SEEDS = [1, 2, 3];

function quantile(sorted: number[], q: number): number {
  return sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)]!;
}
const fmt = (ms: number) => ms.toFixed(2).padStart(8);
const key = (m: { from: string; to: string; promotion?: string }) => `${m.from}${m.to}${m.promotion ?? ""}`;

// Warm up the JIT so the first position is not charged for compilation.
for (const { fen } of BENCH_POSITIONS) chessBot.chooseMove(fen, seededRandom(0));

const fast: number[] = [];
// CPU time of this process next to the wall clock: the machine is shared, and a move's wall time
// there includes waiting for a core.
const fastCpu: number[] = [];
const reference: number[] = [];
let mismatches = 0;
console.log(`${"position".padEnd(26)} ${"fast ms".padStart(8)} ${"ref ms".padStart(8)}  move`);
for (const { name, fen } of BENCH_POSITIONS) {
  const mine: number[] = [];
  for (let i = 0; i < FAST_RUNS; i++) {
    const rng = seededRandom(i);
    const c0 = process.cpuUsage();
    const t0 = performance.now();
    chessBot.chooseMove(fen, rng);
    mine.push(performance.now() - t0);
    const c = process.cpuUsage(c0);
    fastCpu.push((c.user + c.system) / 1000);
  }
  const theirs: number[] = [];
  for (let i = 0; i < REFERENCE_RUNS; i++) {
    const t0 = performance.now();
    referenceChessMove(fen, seededRandom(i));
    theirs.push(performance.now() - t0);
  }
  const moves: string[] = [];
  for (const seed of SEEDS) {
    const a = key(chessBot.chooseMove(fen, seededRandom(seed)));
    const b = key(referenceChessMove(fen, seededRandom(seed)));
    moves.push(a === b ? a : `${a}≠${b}`);
    if (a !== b) mismatches++;
  }
  fast.push(...mine);
  reference.push(...theirs);
  mine.sort((x, y) => x - y);
  theirs.sort((x, y) => x - y);
  console.log(`${name.padEnd(26)} ${fmt(quantile(mine, 0.5))} ${fmt(quantile(theirs, 0.5))}  ${moves.join(" ")}`);
}

fast.sort((x, y) => x - y);
reference.sort((x, y) => x - y);
fastCpu.sort((x, y) => x - y);
const fMed = quantile(fast, 0.5);
const fP99 = quantile(fast, 0.99);
const rMed = quantile(reference, 0.5);
const rP99 = quantile(reference, 0.99);
console.log("");
console.log(`chess bot, ${BENCH_POSITIONS.length} positions × ${FAST_RUNS} runs: median ${fMed.toFixed(2)} ms, p99 ${fP99.toFixed(2)} ms per move`);
console.log(`chess bot CPU time per move: median ${quantile(fastCpu, 0.5).toFixed(2)} ms, p99 ${quantile(fastCpu, 0.99).toFixed(2)} ms`);
console.log(`reference, ${BENCH_POSITIONS.length} positions × ${REFERENCE_RUNS} runs: median ${rMed.toFixed(2)} ms, p99 ${rP99.toFixed(2)} ms per move`);
console.log(`ratio reference/fast: median ${(rMed / fMed).toFixed(1)}×, p99 ${(rP99 / fP99).toFixed(1)}×`);
console.log(`same move as the reference: ${BENCH_POSITIONS.length * SEEDS.length - mismatches}/${BENCH_POSITIONS.length * SEEDS.length} (positions × seeds)`);
const cpuP99 = quantile(fastCpu, 0.99);
console.log(
  `frame budget 16 ms at p99: wall ${fP99 <= 16 ? "met" : "MISSED"}, CPU ${cpuP99 <= 16 ? "met" : "MISSED"}` +
    ` (load average ${loadavg()[0]!.toFixed(1)} on ${cpus().length} cores; wall time includes waiting for a core)`,
);

// The bot plays seat 1 against the user, so its usual first move answers an opening; the empty
// board is the largest search it can ever face.
for (const [label, opening] of [
  ["empty board", [] as number[]],
  ["after the user's centre opening", [4]],
] as const) {
  const times: number[] = [];
  for (let i = 0; i < 20; i++) {
    const bot = minimaxBot(ticTacToeRules, 0.12);
    const state = opening.reduce((s, c) => ticTacToeRules.applyMove(s, c), ticTacToeRules.newState(0));
    const t0 = performance.now();
    bot.chooseMove(state, () => 0.5);
    times.push(performance.now() - t0);
  }
  times.sort((x, y) => x - y);
  console.log(`tic-tac-toe bot first move, fresh memo, ${label}, 20 runs: median ${quantile(times, 0.5).toFixed(2)} ms, max ${times.at(-1)!.toFixed(2)} ms`);
}

if (mismatches > 0) process.exitCode = 1;
