// The LAN transport's door to the host: its commands fired and forgotten, its events read through
// their parsers. ui/core sees only the `LanHost` interface.
import { listenEvent, type Host } from "../host.ts";
import type { LanHost } from "../core/lan.ts";

export function hostLan(host: Host): LanHost {
  // Fired and forgotten: the outcome of a connection shows up later as lines or "lan-closed".
  const fire = (command: string, args: Record<string, unknown>) => {
    try {
      host.invoke(command, args).catch(() => {});
    } catch {
      // A host without the command behaves like a connection that never comes up.
    }
  };
  return {
    connect: (conn, peerId) => fire("lan_connect", { conn, peerId }),
    send: (conn, line) => fire("lan_send", { conn, line }),
    close: (conn) => fire("lan_close", { conn }),
    onPeers: (cb) => listenEvent(host, "lan-peers", cb),
    onInbound: (cb) => listenEvent(host, "lan-inbound", ({ conn, peer }) => cb(conn, peer)),
    onLine: (cb) => listenEvent(host, "lan-line", ({ conn, line }) => cb(conn, line)),
    onClosed: (cb) => listenEvent(host, "lan-closed", ({ conn }) => cb(conn)),
    start: () => host.invoke<unknown>("lan_start"),
    playerIdentity: () => host.invoke<unknown>("player_identity"),
  };
}
