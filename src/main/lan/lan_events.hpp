#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/event_sink.hpp"

namespace ambly::lan {

// The roster as the page gets it, in "lan-peers" and from `lan_peers`: [{"id", "name"}, …].
nlohmann::json peers_payload(const std::vector<std::pair<std::string, std::string>>& roster);

// Turns LAN happenings into the page's host events. Callable from any thread, never with a LAN lock
// held; a failure to emit is ignored.
class LanEvents {
public:
    explicit LanEvents(std::shared_ptr<EventSink> sink) : sink_(std::move(sink)) {}

    // "lan-peers": the whole roster as peers_payload gives it; `delivered` once the page has it.
    void peers(const std::vector<std::pair<std::string, std::string>>& roster, std::function<void()> delivered) const;
    // "lan-inbound": another player connected as `conn`.
    void inbound(const std::string& conn, const std::string& peer) const;
    // "lan-line": a line arrived on `conn`; `delivered` once the page has it.
    void line(const std::string& conn, const std::string& line, std::function<void()> delivered) const;
    // "lan-closed": `conn` ended or could not be made.
    void closed(const std::string& conn) const;

private:
    void emit(const char* event, const nlohmann::json& payload, std::function<void()> delivered = nullptr) const;
    std::shared_ptr<EventSink> sink_;
};

}  // namespace ambly::lan
