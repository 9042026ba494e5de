// Joining an office from an invitation link: ask, store it, tell the relay, say so. A link that
// names another relay than this page's asks about the relay too; on yes the host saves it in
// ambly.conf and the page starts again on it, where the office is joined.
import { OFFICE_KEY, clearRelayRefusal, pageStorage, parseJoinInvite, saveOffice, type JoinInvite, type KeyValueStore } from "../core/offices.ts";
import { noRelayLine, type InstallDocs } from "../core/install-docs.ts";
import type { LogEvent } from "../service/usage.ts";
import { readingMs } from "./tray-notice.ts";

/** Set while the page starts again on a relay the user accepted with an office: that office's code. */
export const JOINED_KEY = "ambly.joinedOnRelay";

export interface JoinDeps {
  card: { confirmJoin(code: string, relayHost?: string): Promise<boolean>; notice(text: string, ms?: number): unknown };
  /** None when no relay was chosen: an office then means nothing, so none is joined. */
  relay: { setOffice(code: string): void } | null;
  /** This page's relay as the setting writes it ("wss://host", "ws://host:port"), "" for none. */
  relayBase: string;
  /**
   * Saves the relay (its web address, as the link gave it) as the user's relay setting and starts
   * the page again on it; rejects with the reason when it could not be saved.
   */
  switchRelay(relayWeb: string): Promise<void>;
  logEvent: LogEvent;
  /** Where the office is kept; the page's local storage unless a test says otherwise. */
  store?: KeyValueStore | null;
  /** Where this install's guide and ambly.conf are (the host's install_docs), for the no-relay line. */
  docs?: () => Promise<InstallDocs | null>;
}

function storeOf(deps: JoinDeps): KeyValueStore | null {
  return deps.store === undefined ? pageStorage() : deps.store;
}

function say(deps: JoinDeps, text: string): void {
  // The notice runs on by itself; whatever comes next may replace it.
  void Promise.resolve(deps.card.notice(text, readingMs(text))).catch(() => {});
}

function joined(deps: JoinDeps, code: string): void {
  deps.logEvent("office_joined");
  say(deps, `Joined office ${code}`);
}

/** Asks the user to join the office (and its relay, when it names another); acts only on yes. */
export async function joinOffice(deps: JoinDeps, invite: JoinInvite): Promise<void> {
  const { code, relay, relayWeb } = invite;
  if (relay !== null && relayWeb !== null && relay !== deps.relayBase) {
    // A relay in clear off this machine is refused before anyone is asked (the host would refuse it too).
    const refusal = clearRelayRefusal(relay);
    if (refusal) {
      say(deps, refusal);
      return;
    }
    const host = relay.replace(/^wss?:\/\//, "");
    if (!(await deps.card.confirmJoin(code, host))) return;
    // The office and the mark go first: saving the relay starts the page again, and what this
    // start would write after it could be lost with the page.
    const store = storeOf(deps);
    let before: string | null = null;
    try {
      before = store?.getItem(OFFICE_KEY) ?? null;
    } catch {
      // Unreadable: nothing to put back.
    }
    saveOffice(code, store);
    mark(store, code);
    try {
      await deps.switchRelay(relayWeb);
    } catch (e) {
      if (before !== null) saveOffice(before, store);
      mark(store, "");
      say(deps, `Couldn't switch to relay ${host}: ${e instanceof Error ? e.message : String(e)}`);
    }
    return;
  }
  if (!deps.relay) {
    say(deps, noRelayLine("Offices", (await deps.docs?.().catch(() => null)) ?? null));
    return;
  }
  const yes = await deps.card.confirmJoin(code);
  if (!yes) return;
  saveOffice(code, storeOf(deps));
  deps.relay.setOffice(code);
  joined(deps, code);
}

function mark(store: KeyValueStore | null, code: string): void {
  try {
    store?.setItem(JOINED_KEY, code);
  } catch {
    // Without the mark the new start joins all the same, only without saying so.
  }
}

/**
 * At start: the office whose join brought the page onto its relay, if that just happened (the mark
 * is taken away). The join is logged here; the caller says it once the card is free to (the
 * setup check must not draw over it), and the link that started it asks no more.
 */
export function finishRelaySwitch(deps: JoinDeps): string | null {
  const store = storeOf(deps);
  let code: string | null = null;
  try {
    code = store?.getItem(JOINED_KEY) ?? null;
    if (code) store?.setItem(JOINED_KEY, "");
  } catch {
    return null;
  }
  if (!code || !/^[A-Z0-9]{4,12}$/.test(code) || !deps.relay) return null;
  deps.logEvent("office_joined");
  return code;
}

/**
 * Starts a join for every invitation among the links, without waiting for any of them. A link to
 * the office `done` names on this page's relay (the one just joined) asks nothing.
 */
export function handleJoinLinks(deps: JoinDeps, links: unknown, done: string | null = null): void {
  const list = Array.isArray(links) ? links : [];
  for (const text of list) {
    const invite = parseJoinInvite(text);
    if (!invite) continue;
    if (done !== null && invite.code === done && (invite.relay === null || invite.relay === deps.relayBase)) continue;
    void joinOffice(deps, invite).catch(() => {});
  }
}
