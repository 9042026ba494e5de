#pragma once

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "connection.hpp"
#include "discovery.hpp"
#include "lan_events.hpp"
#include "limits.hpp"

namespace ambly::lan {

class LineReader;

// One other player seen on the network.
struct LanPeer {
    std::string name;
    std::vector<boost::asio::ip::address> addrs;  // in the order the responder reported them
    std::uint16_t port = 0;
    std::string fullname;  // the instance's full DNS-SD name, to match removals
};

// The running LAN subsystem: the local player's identity, the roster of other players, and the
// connections to them. Shared by the commands and every background thread.
class LanNode : public std::enable_shared_from_this<LanNode> {
public:
    // `listener` is a listening IPv4 socket (owned from now on); `responder` keeps the
    // advertisement and the browse alive.
    LanNode(std::string id, std::string name, LanEvents events, int listener, std::uint16_t port,
            std::unique_ptr<Discovery> responder, LanLimits limits);
    ~LanNode();

    const std::string id;
    const std::string name;

    // The port of the TCP listener, as advertised.
    std::uint16_t port() const { return port_; }

    // Starts the browse thread and the accept thread. False when a thread could not be started.
    bool start_threads();

    // `lan_connect`: starts making the outbound connection `conn` to player `peer_id`.
    void connect(const std::string& conn, const std::string& peer_id);
    // `lan_send`: one line on `conn` (line feeds become blanks), queued while it is being made.
    void send(const std::string& conn, const std::string& line);
    // `lan_close`: closes `conn` after what was sent on it, or gives up making it.
    void close(const std::string& conn);

    // One browse event: updates the roster and publishes it.
    void handle_discovery(const DiscoveryEvent& event);

    // Ends the accept thread and cuts every connection (tests; the program's node runs for good).
    void stop();

    // Inbound connections still waiting for their opening line.
    std::size_t awaiting_opening() const { return awaiting_.load(); }

private:
    struct Pending {
        std::vector<std::string> queue;  // texts sent while connecting, each with its line feed
    };
    // A connection slot: pending (being made, with its queue) or open. The pending record's identity
    // tells the connect thread whether its slot is still the one it was started for.
    struct Slot {
        std::shared_ptr<Pending> pending;
        std::shared_ptr<Connection> open;
    };

    void browse_loop();
    void accept_loop();
    void inbound(int fd);
    void connect_thread(std::string conn, std::string peer_id, std::shared_ptr<Pending> pending);
    void reader_loop(const std::string& conn, const std::shared_ptr<Connection>& connection, LineReader& reader);
    void publish_roster();
    // Tries the player's addresses in turn; the connected socket, or -1.
    int dial(const std::string& peer_id);

    LanEvents events_;
    const int listener_;
    const std::uint16_t port_;
    std::unique_ptr<Discovery> responder_;
    const LanLimits limits_;

    std::mutex peers_mutex_;
    std::map<std::string, LanPeer> peers_;
    std::mutex conns_mutex_;
    std::map<std::string, Slot> conns_;
    std::atomic<std::uint64_t> next_inbound_{0};
    std::atomic<std::size_t> awaiting_{0};
    std::atomic<bool> stopping_{false};
};

}  // namespace ambly::lan
