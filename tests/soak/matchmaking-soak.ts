// Matchmaking soak: 200 simulated players, each with its own matchmaker on in-memory LANs and relay
// offices (some on both), search random games, play, and come back, for a bounded stretch of
// simulated time. Every match that forms must have exactly two parties who agree on game, seed and
// opposite seats; no player may be in two games against people at once; nothing may throw.
// Prints its figures and exits non-zero on any fault.
//   node --import tsx tests/soak/matchmaking-soak.ts [players] [simulated seconds] [seed]
import { Matchmaker, findOpponent, type PeerMatch } from "../../ui/core/matchmaker.ts";
import { nextBotName } from "../../ui/core/bot-names.ts";
import { seededRandom, pick } from "../../ui/core/random.ts";
import { GAME_IDS, type GameId } from "../../ui/core/types.ts";
import type { MessageLink } from "../../ui/core/link.ts";
import { FakeTimers } from "../../ui/testing/fake-timers.ts";
import { MemoryNetwork, type MemoryTransport } from "../../ui/testing/memory-network.ts";

const PLAYERS = Number(process.argv[2] ?? 200);
const SIM_SECONDS = Number(process.argv[3] ?? 60);
const SEED = Number(process.argv[4] ?? 20261215);
const WALL_LIMIT_MS = 240_000;
const LAN_SIZE = 10;
const OFFICE_SIZE = 25;

const rng = seededRandom(SEED);
const between = (lo: number, hi: number) => lo + Math.floor(rng() * (hi - lo + 1));
const timers = new FakeTimers();

const faults: string[] = [];
const fault = (text: string) => {
  if (faults.length < 20) faults.push(text);
  else if (faults.length === 20) faults.push("… (more)");
};
let thrown = 0;
process.on("uncaughtException", (e) => {
  thrown++;
  fault(`uncaught: ${String(e)}`);
});
process.on("unhandledRejection", (e) => {
  thrown++;
  fault(`unhandled rejection: ${String(e)}`);
});

// A few LANs with short delays and relay offices with longer ones.
const lans = Array.from({ length: Math.ceil(PLAYERS / LAN_SIZE) }, () => new MemoryNetwork("lan", timers, () => between(1, 5)));
const offices = Array.from({ length: Math.ceil(PLAYERS / OFFICE_SIZE) }, () => new MemoryNetwork("relay", timers, () => between(15, 200)));
const networks = [...lans, ...offices];
const pairOf = (link: MessageLink): number | string => {
  for (const [i, n] of networks.entries()) {
    const id = n.pairId(link);
    if (id !== undefined) return `${i}:${id}`;
  }
  return "none";
};

interface Record_ {
  me: string;
  peer: string;
  game: GameId;
  seed: number;
  mySeat: number;
}
/** Past the time limit: no new searches; what is under way may finish. */
let draining = false;
const records = new Map<number | string, Record_[]>();

const figures = {
  searches: 0,
  botFallbacks: 0,
  humanFromSearch: 0,
  incoming: 0,
  releasedLate: 0,
  replacedBotGame: 0,
  twoAtOnce: 0,
};

type State = "menu" | "away" | "searching" | "playing-bot" | "playing-human";

class SimPlayer {
  state: State = "menu";
  mm!: Matchmaker;
  transports: MemoryTransport[] = [];
  search: { game: GameId; abort: AbortController } | null = null;
  human: PeerMatch | null = null;
  /** Bumped on every change of activity, so stale timers know they are stale. */
  epoch = 0;

  constructor(readonly id: string) {}

  available(): boolean {
    return this.state === "menu" || this.state === "searching";
  }

  later(ms: number, fn: () => void): void {
    const epoch = this.epoch;
    timers.setTimeout(() => epoch === this.epoch && fn(), ms);
  }

  idle(): void {
    this.epoch++;
    this.state = rng() < 0.35 ? "away" : "menu";
    if (draining) return;
    this.later(between(0, 1500), () => this.startSearch());
  }

  startSearch(): void {
    this.epoch++;
    const game = pick(GAME_IDS, rng);
    const abort = new AbortController();
    const search = { game, abort };
    this.search = search;
    this.state = "searching";
    figures.searches++;
    const net = (g: GameId, s: AbortSignal) => {
      // Like the card: the search ends when it settles or when the card cancels it.
      const both = new AbortController();
      const stop = () => both.abort();
      s.addEventListener("abort", stop);
      abort.signal.addEventListener("abort", stop);
      return this.mm.find(g, both.signal);
    };
    void findOpponent(game, { finders: { net }, timeoutMs: between(350, 500), botName: () => nextBotName(rng), timers }).then((r) => {
      if (this.search !== search || this.state !== "searching") {
        if (r.kind === "human") {
          figures.releasedLate++;
          r.peer.link.close();
        }
        return;
      }
      this.search = null;
      if (r.kind === "human") {
        figures.humanFromSearch++;
        if (r.peer.game !== game) fault(`${this.id}: searched ${game}, got ${r.peer.game}`);
        this.playHuman(r.peer);
      } else {
        figures.botFallbacks++;
        this.epoch++;
        this.state = "playing-bot";
        this.later(between(300, 2000), () => this.idle());
      }
    });
  }

  incoming(match: PeerMatch): void {
    figures.incoming++;
    // A reservation taken on the menu can start after the player has fallen back to a bot: the
    // card then gives the bot game up for the person.
    if (this.state === "playing-bot") figures.replacedBotGame++;
    if (this.search) {
      this.search.abort.abort();
      this.search = null;
    }
    this.playHuman(match);
  }

  playHuman(match: PeerMatch): void {
    if (this.human) {
      figures.twoAtOnce++;
      fault(`${this.id}: a second game against a person while playing ${this.human.id}`);
    }
    this.epoch++;
    this.state = "playing-human";
    this.human = match;
    const key = pairOf(match.link);
    const list = records.get(key) ?? [];
    list.push({ me: this.id, peer: match.id, game: match.game, seed: match.seed, mySeat: match.mySeat });
    records.set(key, list);
    const finish = () => {
      if (this.human !== match) return;
      this.human = null;
      match.link.close();
      this.idle();
    };
    match.link.onClose(finish);
    this.later(between(500, 4000), finish);
  }
}

// Ids like the host's (hex time and process id), a few in capitals to exercise code-unit order.
const players: SimPlayer[] = [];
for (let i = 0; i < PLAYERS; i++) {
  let id = (0x18c2f1a2b3c4d5en + BigInt(between(0, 1e9))).toString(16) + between(100, 60000).toString(16);
  if (i % 7 === 0) id = id.toUpperCase();
  players.push(new SimPlayer(id));
}
for (const [i, p] of players.entries()) {
  const onLan = rng() < 0.65;
  const onRelay = !onLan || rng() < 0.5;
  if (onLan) p.transports.push(lans[Math.floor(i / LAN_SIZE)]!.join({ id: p.id, name: `P${i}` }));
  if (onRelay) {
    const office = offices[between(0, offices.length - 1)]!;
    const tier = rng() < 0.5 ? undefined : between(0, 3);
    p.transports.push(office.join(tier === undefined ? { id: p.id, name: `P${i}` } : { id: p.id, name: `P${i}`, tier }));
  }
  p.mm = new Matchmaker({
    transports: p.transports,
    me: { id: p.id, name: `P${i}` },
    isAvailable: () => p.available(),
    onIncoming: (m) => p.incoming(m),
    timers,
    random: rng,
  });
}
for (const p of players) p.idle();

const wallStart = Date.now();
let simulated = 0;
while (simulated < SIM_SECONDS * 1000 && Date.now() - wallStart < WALL_LIMIT_MS) {
  try {
    await timers.advance(100);
  } catch (e) {
    thrown++;
    fault(`thrown: ${String(e)}`);
  }
  simulated += 100;
}
// Let searches and starts under way arrive, so that every record has had its chance to pair up.
draining = true;
for (const p of players) p.epoch++;
await timers.advance(10_000);

let formed = 0;
let disagreements = 0;
for (const [key, list] of records) {
  const [a, b] = list;
  const agree =
    list.length === 2 &&
    a!.me === b!.peer &&
    b!.me === a!.peer &&
    a!.game === b!.game &&
    a!.seed === b!.seed &&
    a!.mySeat + b!.mySeat === 1;
  if (agree) formed++;
  else {
    disagreements++;
    fault(`link ${key}: ${JSON.stringify(list)}`);
  }
}

const wallMs = Date.now() - wallStart;
console.log(`matchmaking soak: ${PLAYERS} players, ${simulated / 1000} s simulated in ${(wallMs / 1000).toFixed(1)} s (seed ${SEED})`);
console.log(`  searches                 ${figures.searches}`);
console.log(`  matches formed           ${formed} (${figures.humanFromSearch} from a search side, ${figures.incoming} taken in as incoming)`);
console.log(`  bot fallbacks            ${figures.botFallbacks}`);
console.log(`  found too late, released ${figures.releasedLate}`);
console.log(`  bot games replaced       ${figures.replacedBotGame}`);
console.log(`  disagreements            ${disagreements}`);
console.log(`  two games at once        ${figures.twoAtOnce}`);
console.log(`  exceptions               ${thrown}`);
const ok = disagreements === 0 && figures.twoAtOnce === 0 && thrown === 0 && faults.length === 0 && formed > 0 && simulated >= SIM_SECONDS * 1000;
for (const f of faults) console.log(`  fault: ${f}`);
if (simulated < SIM_SECONDS * 1000) console.log(`  stopped early at the wall-clock limit`);
console.log(ok ? "soak passed" : "soak FAILED");
process.exit(ok ? 0 : 1);
