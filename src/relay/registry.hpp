#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "address.hpp"
#include "claims.hpp"
#include "limits.hpp"
#include "listing.hpp"
#include "metrics.hpp"
#include "presence.hpp"
#include "frames.hpp"
#include "protocol.hpp"
#include "rate_limiter.hpp"

namespace ambly::relay {

// WebSocket close codes the relay uses.
inline constexpr unsigned short kClosePolicy = 1008;     // a rule was broken
inline constexpr unsigned short kCloseTryLater = 1013;   // a rate limit; come back later
inline constexpr unsigned short kCloseGoingAway = 1001;  // the relay is shutting down

// One client socket as the registry sees it: it can take frames and be closed.
class ClientSink {
public:
    virtual ~ClientSink() = default;
    // Queues a frame for the client (never re-enters the registry).
    virtual void send(const Frame& frame) = 0;
    // Closes the socket with a code and reason (never re-enters the registry).
    virtual void close_with(unsigned short code, const std::string& reason) = 0;

private:
    friend class Registry;
    // The registry's record of this socket while it keeps one: a message needs no lookup to find it.
    void* registry_entry_ = nullptr;
};

// Why a "hello" was refused: the socket is closed with this.
struct Refusal {
    unsigned short code;
    std::string reason;
    std::string metric;  // label for ambly_relay_closes_total
};

// Owns who is listed to whom for the sockets of this process: takes "hello", forwards "fwd" only
// between players listed to each other, and sends each client "peers" whenever its list changes.
class Registry : private Presence::Observer {
public:
    Registry(const ListingRule& rule, Presence& presence, Metrics& metrics, const Limits& limits);
    ~Registry() override;

    // A "hello" from `sink`; nothing on success (its "peers" is on its way), else why to close it.
    std::optional<Refusal> hello(ClientSink& sink, const Hello& hello, const ClientAddress& from,
                                 Clock::time_point now);
    // A "fwd" from `sink`; dropped (and counted) unless the target is listed to the sender.
    void fwd(ClientSink& sink, const Fwd& fwd);
    // The socket is gone.
    void leave(ClientSink& sink);

    // Lists go out at most once per turn of the event loop: when changes are waiting `schedule` is
    // called, once until the next flush(), and must have flush() called after the current handler.
    // Without it (the default) each call sends what it changed before it returns.
    void defer_peers(std::function<void()> schedule) { schedule_ = std::move(schedule); }
    // Between the two, whoever holds the lists flushes them itself (release does), with no call to
    // `schedule`: a socket path around a batch of messages.
    void hold_peers() { held_ = true; }
    void release_peers();
    // Sends every client whose list may have changed since the last flush its "peers", once: the
    // list as it is now, so a client whose list changed several times meanwhile gets only the last.
    void flush();

    bool has_hello(const ClientSink& sink) const { return locals_.count(&sink) > 0; }
    std::size_t clients() const { return presence_.members(); }
    std::size_t offices() const { return presence_.groups("office:"); }

private:
    struct Local {
        std::string id;
        std::optional<std::string> where;
        TokenBucket changes;  // of its "hello" (name, nearby, office)
        // The last "peers" frame sent, as its length and 64-bit hash (not the text: a few hundred bytes
        // per client otherwise); a frame that matches both is not sent again.
        std::uint64_t last_peers_hash = 0;
        std::uint32_t last_peers_size = 0;  // 0: none yet, the next one goes out
        bool due = false;                   // among due_: its list is to be looked at in the flush
    };

    void groups_changed(const std::vector<std::string>& keys) override;
    void deliver(const std::string& to, const Frame& frame) override;
    void lost(const std::string& id, bool replaced) override;
    // Sends the client its "peers" unless it is the one it has.
    void refresh(ClientSink& sink, Local& local);
    // The client's list is to be looked at in the next flush.
    void mark(ClientSink& sink, Local& local);
    // Something waits for the flush: now, or at the scheduled one.
    void changed();
    // Sends the client the list a flush would send it now, if one is waiting: before a frame that
    // follows the change (a "fwd" from a newcomer comes after the list that shows it) or a close.
    void settle(ClientSink& sink, Local& local);
    // The list `id` is shown, as "peers" carries it.
    std::vector<PeerEntry> shown(const std::string& id, const std::vector<Group>& groups) const;
    // The list of someone whose only group is `group`, from the group's first members as kept in
    // heads_; its frame, built once for all who see the same list.
    struct Built {
        Frame frame;
        std::uint64_t hash = 0;
    };
    Built one_group_frame(const std::string& id, const Group& group, const std::optional<std::string>& where);
    // Sends `frame` unless it is the one the client has.
    void send_peers(ClientSink& sink, Local& local, const Frame& frame, std::uint64_t hash);
    static bool share_a_group(const std::vector<Group>& a, const std::vector<Group>& b);

    const ListingRule& rule_;
    Presence& presence_;
    Metrics& metrics_;
    const Limits& limits_;
    KeyedLimiter changes_by_player_;
    KeyedLimiter changes_by_address_;
    ClaimBook claims_;
    unsigned long long arrivals_ = 0;
    std::unordered_map<const ClientSink*, Local> locals_;
    std::unordered_map<std::string, ClientSink*> by_id_;
    // What the next flush looks at: groups whose first members changed, and clients (each once,
    // Local::due; a client gone meanwhile is no longer in locals_ and is passed over).
    std::unordered_set<std::string> dirty_groups_;
    std::vector<ClientSink*> due_;
    std::function<void()> schedule_;
    bool scheduled_ = false;
    bool held_ = false;
    // The frames built during one flush by their hash: clients shown the same list share one.
    std::unordered_map<std::uint64_t, Frame> built_;
    // A group's first max_listed + 1 members, which are all that anyone in it alone is shown, and
    // the frame shown to everyone past its first max_listed (by `where`). Dropped when presence
    // reports a change among the group's first members, so a join, leave or change further back
    // in a large group reads none of its members for the lists.
    struct Head {
        std::vector<std::pair<std::string, std::string>> members;  // id, name, in order
        std::vector<std::uint64_t> id_hashes;                      // of the first max_listed
        int tier = 0;
        std::vector<std::pair<std::optional<std::string>, Built>> outsiders;
    };
    static constexpr std::size_t kOutsiderFramesPerHead = 4;
    std::unordered_map<std::string, Head> heads_;
};

}  // namespace ambly::relay
