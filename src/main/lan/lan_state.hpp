#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/environment.hpp"
#include "core/event_sink.hpp"
#include "core/host_context.hpp"
#include "discovery.hpp"
#include "lan_node.hpp"
#include "limits.hpp"

namespace ambly::lan {

// What `lan_start` answers: the player's id and first name, or the failure's own text.
struct StartResult {
    std::string id;
    std::string name;
    std::optional<std::string> error;
};

// `LanState`: the LAN node once `lan_start` has succeeded, behind the lock every LAN command takes
// for its whole run. Before a successful start every other command does nothing.
class LanState {
public:
    LanState(std::shared_ptr<EventSink> sink, DiscoveryFactory discovery,
             std::shared_ptr<const Environment> env = std::make_shared<ProcessEnvironment>(), LanLimits limits = {});

    // `lan_start`: the first success makes the identity, opens the listener, advertises and
    // browses; later calls return the same pair. A failure leaves nothing running, so a later
    // call starts over.
    StartResult start();
    void connect(const std::string& conn, const std::string& peer_id);
    void send(const std::string& conn, const std::string& line);
    void close(const std::string& conn);

    // `lan_peers`: the roster now, as (id, name) pairs; empty before a successful start.
    std::vector<std::pair<std::string, std::string>> peers();

    // The running node, or nothing (tests).
    std::shared_ptr<LanNode> node();

private:
    std::mutex mutex_;
    std::shared_ptr<LanNode> node_;
    std::shared_ptr<EventSink> sink_;
    DiscoveryFactory discovery_;
    std::shared_ptr<const Environment> env_;
    LanLimits limits_;
};

// Adds lan_start, lan_connect, lan_send, lan_close and lan_peers (the roster as "lan-peers" gives
// it, for a page that loaded again) to the host's commands, over the system's mDNS/DNS-SD facility.
void register_lan_commands(HostContext& ctx);

}  // namespace ambly::lan
