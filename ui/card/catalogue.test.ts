// The card's catalogue against the list of games: a game left out of it would never be offered,
// and one whose board comes apart without a script to bring it would never start.
import { test } from "node:test";
import assert from "node:assert/strict";
import { GAME_IDS } from "../core/types.ts";
import { CORE_GAMES } from "../core/catalogue.ts";
import { CARD_GAMES, cardGame } from "./catalogue.ts";

test("every game has one card row, and what comes apart has a script", () => {
  assert.deepEqual(CARD_GAMES.map((g) => g.id).sort(), [...GAME_IDS].sort());
  for (const id of GAME_IDS) {
    const row = cardGame(id)!;
    const apart = row.board === "apart" || CORE_GAMES[id].play === "apart";
    assert.equal(!!row.apart, apart, `${id}: a script exactly where something comes apart`);
  }
  assert.equal(cardGame("checkers"), undefined);
});
