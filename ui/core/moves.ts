// How a refused move is named in an error: moves may come from another program, so they can be
// any JSON value.
export function describeMove(move: unknown): string {
  if (typeof move === "string" || typeof move === "number") return String(move);
  try {
    return String(JSON.stringify(move));
  } catch {
    return String(move);
  }
}
