#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace ambly {

// Where host events go: the shell forwards them to the page, tests record them.
// Must accept calls from any thread; events from one thread arrive in the order they were raised.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void emit(const std::string& event, const nlohmann::json& payload) = 0;
};

}  // namespace ambly
