// Where this install keeps its guide and the user's relay setting, as the host's install_docs
// gives them, and the line that sends a user there when a feature needs a relay. A build tree's
// guide is its source folder's README.md, a package's /usr/share/doc/ambly/README.md: the host
// knows which, the page only words it.

import { isJsonObject, text } from "./wire/json.ts";

/** The guide of this copy of Ambly and the user's ambly.conf (empty when there is no config folder). */
export interface InstallDocs {
  readme: string;
  config: string;
}

/** The host's install_docs reply, or null when it is not one (an older host, a broken reply). */
export function parseInstallDocs(value: unknown): InstallDocs | null {
  if (!isJsonObject(value)) return null;
  const readme = text(value, "readme");
  const config = text(value, "config");
  if (readme === undefined || config === undefined) return null;
  return { readme: readme.slice(0, 1024), config: config.slice(0, 1024) };
}

/**
 * What to do when `what` ("Offices", "Nearby play") needs a relay and none was chosen: the relay
 * line to write, in which file, and the guide that explains it.
 */
export function noRelayLine(what: string, docs: InstallDocs | null): string {
  const verb = /s$/.test(what) ? "need" : "needs";
  const file = docs?.config || "ambly.conf";
  const guide = docs?.readme ? ` The guide: ${docs.readme}` : "";
  return `${what} ${verb} a relay: add the line relay = wss://HOST to ${file}, then start Ambly again.${guide}`;
}

/** Asks the host where its guide and the settings file are; null when it cannot say. */
export async function installDocs(invoke: (command: string) => Promise<unknown>): Promise<InstallDocs | null> {
  try {
    return parseInstallDocs(await invoke("install_docs"));
  } catch {
    return null;
  }
}
