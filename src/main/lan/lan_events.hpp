#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/event_sink.hpp"

namespace ambly::lan {

// Turns LAN happenings into the page's host events. Callable from any thread, never with a LAN lock
// held; a failure to emit is ignored.
class LanEvents {
public:
    explicit LanEvents(std::shared_ptr<EventSink> sink) : sink_(std::move(sink)) {}

    // "lan-peers": the whole roster as (id, name) pairs.
    void peers(const std::vector<std::pair<std::string, std::string>>& roster) const;
    // "lan-inbound": another player connected as `conn`.
    void inbound(const std::string& conn, const std::string& peer) const;
    // "lan-line": a line arrived on `conn`.
    void line(const std::string& conn, const std::string& line) const;
    // "lan-closed": `conn` ended or could not be made.
    void closed(const std::string& conn) const;

private:
    void emit(const char* event, const nlohmann::json& payload) const;
    std::shared_ptr<EventSink> sink_;
};

}  // namespace ambly::lan
