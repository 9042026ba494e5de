// Chess arrives on demand. The built page fetches its script (chess-kit.ts, built apart) after
// start-up, well before any game can begin; a chess game that starts sooner waits for it.

export type ChessKit = typeof import("./chess-kit.ts");

let kit: ChessKit | null = null;
let loading: Promise<ChessKit> | null = null;

/** Fetches the chess code once; after a failed fetch the next call tries again. */
export function loadChess(): Promise<ChessKit> {
  loading ??= import("./chess-kit.ts").then(
    (loaded) => (kit = loaded),
    (error: unknown) => {
      loading = null;
      throw error;
    },
  );
  return loading;
}

/** The chess code once it has arrived, else null. */
export function loadedChess(): ChessKit | null {
  return kit;
}
