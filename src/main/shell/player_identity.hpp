#pragma once

// The local player's identity, made from the account whether or not the LAN can start: relay play
// shows the real first name on machines without an mDNS daemon.

#include "core/host_context.hpp"

namespace ambly {

// Adds `player_identity`: [id, first name] for this process, the name from the account as for the
// LAN (USER, else USERNAME; "Player" when it has no letters). The page asks for it when
// `lan_start` fails; while the LAN runs, `lan_start` answers the pair that serves both transports.
void register_identity_commands(HostContext& ctx);

}  // namespace ambly
