// Page entry point: connect to the host, then run the page's start-up, which builds the card.
import { connectHost } from "./host.ts";
import { Card } from "./card/card.ts";
import { loadGameScripts } from "./card/game-setup.ts";
import { startPage } from "./app/startup.ts";
import { makeLogEvent } from "./service/usage.ts";
import { noticeMissingTray, noticesWhenFree, readingMs, whenCardFree } from "./app/tray-notice.ts";
import { wireNetwork } from "./core/network.ts";
import { hostLan } from "./app/host-lan.ts";
import { documentVisibility } from "./app/document-visibility.ts";
import { officeRoster } from "./app/office-roster.ts";
import type { OfficeRoster } from "./card/collaborators.ts";
import { inviteText, pageStorage } from "./core/offices.ts";
import { realTimers } from "./core/timers.ts";
import { RELAY_BASE, RELAY_ENABLED, SETTINGS_PROBLEMS } from "./config.ts";

async function main(): Promise<void> {
  const host = await connectHost();
  // Tests of the host alone ask for a page that only connects (AMBLY_TEST_HOOKS=quiet).
  if ((window.amblyTestHooks as { quietPage?: boolean } | undefined)?.quietPage === true) return;
  const logEvent = makeLogEvent((command, args) => host.invoke(command, args));
  const store = pageStorage();
  const root = document.querySelector<HTMLElement>("#app") ?? document.body;
  let office: OfficeRoster | undefined;
  const started = await startPage({
    host,
    timers: realTimers,
    logEvent,
    store,
    relayBase: RELAY_BASE,
    reload: () => location.reload(),
    wire: async (callbacks) => {
      const network = await wireNetwork(hostLan(host), callbacks, { store, visibility: documentVisibility() });
      office = network.relay ? officeRoster(network.relay) : undefined;
      return network;
    },
    makeCard: (hooks, matchmaker, nearby, service) =>
      new Card(root, hooks, matchmaker, nearby, service, {
        host,
        logEvent,
        inviteText: () => inviteText(store),
        relay: RELAY_ENABLED,
        office,
        settingsProblems: SETTINGS_PROBLEMS,
      }),
  });
  if (!started) return;
  // No first screen needs a game whose code comes apart (chess): it is fetched once the card is
  // made, long before any game can start (a game that starts sooner fetches it itself).
  requestIdleCallback(() => void loadGameScripts(), { timeout: 1000 });
  const card = started.card;
  // What was wrong with the relay setting: the game menu shows it whole, with the file and the line,
  // for as long as it is not fixed; it opens once per run to say so. Then what the agents' refreshed
  // hooks need from the user, then the missing tray, if it is missing.
  const whenFree = { card, cardHidden: () => !card.visible, timers: realTimers };
  void started.settled
    .then(async () => {
      if (SETTINGS_PROBLEMS.length === 0) return;
      await whenCardFree(whenFree);
      card.playNow();
    })
    .then(() => noticesWhenFree(whenFree, started.hookNotices, readingMs))
    .then(() =>
      noticeMissingTray({
        invoke: (command, args) => host.invoke(command, args),
        card,
        cardHidden: () => document.visibilityState === "hidden",
        timers: realTimers,
      }),
    );
}

void main().catch(() => {
  // Without a host there is nothing to show; the page stays empty.
});
