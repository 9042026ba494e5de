#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "discovery.hpp"
#include "lan_events.hpp"
#include "limits.hpp"
#include "link.hpp"
#include "roster.hpp"

namespace ambly::lan {

// The running LAN subsystem: the local player's identity, the roster of other players, and the
// links to them. Every socket is served by one I/O thread; the commands only hand it work, so none
// of them ever waits for the network. A browse thread follows the responder.
class LanNode : public std::enable_shared_from_this<LanNode>, private LinkOwner {
public:
    // `listener` is a listening IPv4 socket (owned from now on); `responder` keeps the
    // advertisement and the browse alive.
    LanNode(std::string id, std::string name, LanEvents events, int listener, std::uint16_t port,
            std::unique_ptr<Discovery> responder, LanLimits limits);
    ~LanNode() override;

    const std::string id;
    const std::string name;

    // The port of the TCP listener, as advertised.
    std::uint16_t port() const { return port_; }

    // Starts the browse thread and the I/O thread. False when a thread could not be started.
    bool start_threads();

    // `lan_connect`: starts making the outbound connection `conn` to player `peer_id`.
    void connect(const std::string& conn, const std::string& peer_id);
    // `lan_send`: one line on `conn` (line feeds become blanks), queued while it is being made.
    void send(const std::string& conn, const std::string& line);
    // `lan_close`: closes `conn` after what was sent on it, or gives up making it.
    void close(const std::string& conn);

    // One browse event: updates the roster and publishes it when what the page lists changed.
    void handle_discovery(const DiscoveryEvent& event);

    // The roster as (id, name) pairs, in id order: what the last "lan-peers" said or is saying.
    std::vector<std::pair<std::string, std::string>> peers() const { return roster_.entries(); }

    // Ends the accept loop and cuts every connection (tests; the program's node runs for good).
    void stop();

    // Inbound connections still waiting for their opening line, and links counted against the cap.
    std::size_t awaiting_opening() const { return awaiting_count_.load(); }
    std::size_t links_in_use() const { return links_count_.load(); }

private:
    // A connection id's slot: pending (being made, with the texts sent meanwhile) or open.
    struct Slot {
        std::uint64_t serial = 0;  // tells a finished attempt whether its slot is still the one
        std::string peer;          // outbound: the player to reach
        std::vector<std::string> queue;
        std::shared_ptr<Link> link;
    };
    struct Dial;

    // I/O thread only, from here on.
    void accept();
    void do_connect(const std::string& conn, const std::string& peer_id);
    void do_send(const std::string& conn, std::string text);
    void do_close(const std::string& conn);
    void do_stop();
    void start_dials();
    void try_next_address(const std::shared_ptr<Dial>& dial);
    void dial_done(const std::shared_ptr<Dial>& dial, bool connected);
    // Takes `conn`'s slot out, if there is one; an open link in it is closed (`gently`, after
    // what was sent) or cut, and reports its end.
    bool drop_slot(const std::string& conn, bool gently);
    std::size_t in_use() const;
    bool descriptors_to_spare();
    void count();

    std::optional<std::string> admit(Link& link, const std::string& opening_line) override;
    void deliver(Link& link, const std::string& line) override;
    void ended(Link& link) override;

    void browse_loop();
    void publish_roster();
    void roster_delivered();

    LanEvents events_;
    const std::uint16_t port_;
    std::unique_ptr<Discovery> responder_;
    const LanLimits limits_;
    Roster roster_;

    // At most one "lan-peers" on its way to the page; a change meanwhile sends one more after it.
    std::mutex publish_mutex_;
    bool publishing_ = false;
    bool publish_again_ = false;

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer accept_retry_;
    std::map<std::string, Slot> slots_;
    std::deque<std::pair<std::string, std::uint64_t>> to_dial_;  // (conn, serial), in `lan_connect` order
    std::map<Link*, std::weak_ptr<Link>> links_;                 // every live link, for stop()
    std::uint64_t next_serial_ = 0;
    std::uint64_t next_inbound_ = 0;
    std::size_t awaiting_ = 0;    // callers before their opening line
    std::size_t live_links_ = 0;  // admitted or connected links not yet ended
    std::size_t dialing_ = 0;
    std::optional<std::size_t> spare_;  // free descriptors, as last counted
    Link::Clock::time_point spare_counted_{};
    bool stopping_ = false;

    std::atomic<std::size_t> awaiting_count_{0};
    std::atomic<std::size_t> links_count_{0};
};

}  // namespace ambly::lan
