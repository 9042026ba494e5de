#include "player_identity.hpp"

#include "lan/identity.hpp"

namespace ambly {

void register_identity_commands(HostContext& ctx) {
    // Made once: the same pair for every call of the program's run.
    ctx.commands.add("player_identity", {},
                     [id = lan::player_id_now(), name = lan::player_name(*ctx.env)](const Args&) {
                         return Reply(nlohmann::json::array({id, name}));
                     });
}

}  // namespace ambly
