// Build-time configuration. The bundler replaces __AMBLY_RELAY__ with the relay base URL that the
// CMake cache variable AMBLY_RELAY_URL names ("wss://host", "ws://127.0.0.1:PORT" for a local relay,
// or "" for none: the default, LAN play only). Under node (unit tests) nothing replaces it and a
// placeholder host is used.
declare const __AMBLY_RELAY__: string | undefined;

/** Relay base URL, e.g. "wss://ambly.app" — scheme and host, no path. */
export const RELAY_BASE: string =
  typeof __AMBLY_RELAY__ === "string" ? __AMBLY_RELAY__ : "wss://relay.test.invalid";

/** False when no relay was chosen: then the page opens no connection beyond the LAN and its host. */
export const RELAY_ENABLED: boolean = RELAY_BASE !== "";

const secure = RELAY_BASE.startsWith("wss://");
const hostPart = RELAY_BASE.replace(/^wss?:\/\//, "").replace(/\/+$/, "");

/** The relay's host (and port, when one is given). */
export const RELAY_HOST: string = hostPart;
/** WebSocket address of the relay. */
export const RELAY_WS_URL: string = RELAY_ENABLED ? `${secure ? "wss" : "ws"}://${hostPart}/ws` : "";
/** Base of the invite pages and the web service ("https://host", or "http://" for a local relay). */
export const WEB_BASE: string = RELAY_ENABLED ? `${secure ? "https" : "http"}://${hostPart}` : "";
