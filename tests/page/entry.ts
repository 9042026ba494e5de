// The browser tests' page: real cards over a fake host that records every command, fake
// collaborators, and hand-driven time. Tests reach it through `window.T`.
import type { Host } from "../../ui/host.ts";
import { FakeTimers } from "../../ui/testing/fake-timers.ts";
import { MemoryLink } from "../../ui/core/link.ts";
import { seededRandom } from "../../ui/core/random.ts";
import { Card } from "../../ui/card/card.ts";
import { loadChess } from "../../ui/card/chess-loader.ts";
import { BusyMerge } from "../../ui/agents/busy-merge.ts";
import type { AgentStatus, PeerMatch } from "../../ui/card/collaborators.ts";
import type { GameId } from "../../ui/core/types.ts";
import { lowContrast } from "./contrast.ts";

export interface Command {
  command: string;
  args?: Record<string, unknown>;
  /** The card's layout height when the command was recorded (for resizes). */
  at: number;
}

/** A host that records commands and answers them at once. */
export class FakeHost implements Host {
  readonly commands: Command[] = [];
  copyFails = false;
  /** While set, show_popup answers only once this settles (a slow host). */
  showGate: Promise<void> | null = null;
  constructor(private readonly timers: FakeTimers) {}
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
    this.commands.push({ command, ...(args ? { args } : {}), at: this.timers.now() });
    if (command === "copy_text" && this.copyFails) return Promise.reject(new Error("no clipboard"));
    if (command === "show_popup" && this.showGate) return this.showGate.then(() => undefined as T);
    return Promise.resolve(undefined as T);
  }
  listen(): () => void {
    return () => {};
  }
  currentLinks(): Promise<string[] | null> {
    return Promise.resolve(null);
  }
  onLinks(): () => void {
    return () => {};
  }
  startDrag(): void {
    this.commands.push({ command: "startDrag", at: this.timers.now() });
  }
  names(): string[] {
    return this.commands.map((c) => c.command);
  }
}

/** A matchmaker whose searches wait until a test pairs two of them (or the search is aborted). */
export class FakeMatchmaker {
  pending: { game: GameId; resolve: (m: PeerMatch | null) => void } | null = null;
  finds: GameId[] = [];
  find(game: GameId, signal: AbortSignal): Promise<PeerMatch | null> {
    this.finds.push(game);
    return new Promise((resolve) => {
      const entry = { game, resolve };
      this.pending = entry;
      const end = () => {
        if (this.pending === entry) this.pending = null;
        resolve(null);
      };
      if (signal.aborted) end();
      else signal.addEventListener("abort", end, { once: true });
    });
  }
}

interface Rig {
  card: Card;
  /** The page's merge of the agents' reports, feeding this card. */
  merge: BusyMerge;
  host: FakeHost;
  mm: FakeMatchmaker;
  log: Array<[string, Record<string, unknown>?]>;
  agents: AgentStatus[];
  enableResult: AgentStatus[] | null;
  statusFails: boolean;
  nearbyOn: boolean | null;
  where: string | null;
  nearbySets: boolean[];
  wager: "up" | "down" | null;
  votes: boolean[];
  feedback: string[];
  feedbackOutcome: "ok" | "slow" | "error";
  feedbackGate: Promise<void> | null;
  /** The office as the relay lists it, for the invite panel; setOffice tells the card. */
  officeNames: string[];
  officeReachable: boolean;
  officeListeners: Set<() => void>;
  setOffice(names: string[], reachable: boolean): void;
}

const timers = new FakeTimers();
let rng = seededRandom(1);
const rigs: Rig[] = [];

function makeCard(opts: Partial<Pick<Rig, "nearbyOn" | "wager" | "agents" | "where">> & { relay?: boolean; problems?: string[] } = {}): number {
  const i = rigs.length;
  const root = document.createElement("div");
  root.id = `card${i}`;
  root.className = "root";
  document.getElementById("app")!.append(root);
  const host = new FakeHost(timers);
  const mm = new FakeMatchmaker();
  const rig = {
    host,
    mm,
    log: [],
    agents: opts.agents ?? [],
    enableResult: null,
    statusFails: false,
    nearbyOn: opts.nearbyOn === undefined ? false : opts.nearbyOn,
    where: opts.where ?? null,
    nearbySets: [],
    wager: opts.wager ?? null,
    votes: [],
    feedback: [],
    feedbackOutcome: "ok",
    feedbackGate: null,
    officeNames: [],
    officeReachable: true,
    officeListeners: new Set<() => void>(),
  } as unknown as Rig;
  rig.setOffice = (names, reachable) => {
    rig.officeNames = names;
    rig.officeReachable = reachable;
    for (const cb of [...rig.officeListeners]) cb();
  };
  rig.card = new Card(
    root,
    {
      status: async () => {
        if (rig.statusFails) throw new Error("no status");
        return rig.agents.map((a) => ({ ...a }));
      },
      enable: async () => {
        rig.agents = rig.enableResult ?? rig.agents.map((a) => ({ ...a, installed: a.installed || a.detected }));
        return rig.agents.map((a) => ({ ...a }));
      },
    },
    mm,
    {
      isOn: () => rig.nearbyOn,
      where: () => rig.where,
      set: (on) => {
        rig.nearbySets.push(on);
        rig.nearbyOn = on;
      },
    },
    {
      wagerAnswer: () => rig.wager,
      voteWager: (yes) => {
        rig.votes.push(yes);
        rig.wager = yes ? "up" : "down";
      },
      sendFeedback: async (text) => {
        rig.feedback.push(text);
        if (rig.feedbackGate) await rig.feedbackGate;
        return rig.feedbackOutcome;
      },
    },
    {
      host,
      logEvent: (name, fields) => rig.log.push(fields ? [name, fields] : [name]),
      inviteText: () => "Play quick games with me while our AI agents work: https://ambly.test/join/ABC234",
      timers,
      rng: () => rng(),
      ...(opts.relay === undefined ? {} : { relay: opts.relay }),
      ...(opts.problems ? { settingsProblems: opts.problems } : {}),
      office: {
        names: () => rig.officeNames,
        reachable: () => rig.officeReachable,
        onChange: (cb) => {
          rig.officeListeners.add(cb);
          return () => rig.officeListeners.delete(cb);
        },
      },
    },
  );
  rig.merge = new BusyMerge(rig.card, timers, (name, fields) => rig.log.push(fields ? [name, fields] : [name]));
  rigs.push(rig);
  return i;
}

/** Resolves the two cards' waiting searches with one match over an in-memory link. */
function pair(a: number, b: number, seed = 12345, aSeat: 0 | 1 = 0): boolean {
  const pa = rigs[a]!.mm.pending;
  const pb = rigs[b]!.mm.pending;
  if (!pa || !pb || pa.game !== pb.game) return false;
  const [la, lb] = MemoryLink.pair();
  const bSeat = aSeat === 0 ? 1 : 0;
  pa.resolve({ id: `p${b}`, game: pa.game, seed, mySeat: aSeat, peer: { id: `p${b}`, name: names[b] ?? `P${b}` }, link: la, via: "lan" });
  pb.resolve({ id: `p${a}`, game: pb.game, seed, mySeat: bSeat, peer: { id: `p${a}`, name: names[a] ?? `P${a}` }, link: lb, via: "lan" });
  return true;
}

/** Hands card b an incoming match from card a over an in-memory link. */
function incoming(b: number, game: string, peerName: string, mySeat: 0 | 1 = 1, seed = 777): MemoryLink {
  const [la, lb] = MemoryLink.pair();
  // Any text may come off the wire, so the game id is taken unchecked.
  rigs[b]!.card.incoming({ id: "px", game: game as GameId, seed, mySeat, peer: { id: "px", name: peerName }, link: lb, via: "relay" });
  return la;
}

const names: Record<number, string> = {};

const T = {
  timers,
  rigs,
  names,
  makeCard,
  pair,
  incoming,
  setSeed(seed: number) {
    rng = seededRandom(seed);
  },
  setRng(fn: () => number) {
    rng = fn;
  },
  advance: (ms: number) => timers.advance(ms),
  /** An "agent" event from the host, as "{state}|{source}". */
  /** Raises an "agent" event as the host does, written "state|source|session|project" for short. */
  agent: (i: number, short: string) => {
    const [state = "", source = "", session = "", project = ""] = short.split("|");
    rigs[i]!.merge.handle({ state, source, session, project });
  },
  MemoryLink,
  lowContrast,
};

declare global {
  interface Window {
    T: typeof T;
  }
}
// The product fetches the chess code right after start-up; here it is in before the tests begin,
// unless a test asks for a page that has not fetched it yet (?chess=later).
if (new URLSearchParams(location.search).get("chess") === "later") window.T = T;
else void loadChess().then(() => (window.T = T));
