#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "event_sink.hpp"

namespace ambly {

// The page receives new links as this event, with a one-element list of URL texts.
inline constexpr const char* kDeepLinkEvent = "deep-link";

// The URL text of `text` when it parses as a URL whose scheme is one of `schemes` (lower case),
// in its normal form (scheme in lower case, characters outside URL syntax percent-encoded).
std::optional<std::string> parse_deep_link(const std::string& text, const std::vector<std::string>& schemes);

// The deep link a launch carries: its arguments after the program path must be exactly one,
// and that one a link of a listed scheme.
std::optional<std::string> deep_link_from_args(const std::vector<std::string>& args,
                                               const std::vector<std::string>& schemes);

// The current deep links and the event for each one a later launch hands over.
class DeepLinks {
public:
    DeepLinks(std::vector<std::string> schemes, EventSink& sink);
    // The launch's own command line: sets the current link, raises nothing.
    void start_with(const std::vector<std::string>& args);
    // Arguments handed over by a later launch: a link becomes current and is raised as an event.
    void handle_forwarded(const std::vector<std::string>& args);
    // The current links (one URL), or nothing before any link arrived.
    std::optional<std::vector<std::string>> current() const;

private:
    std::vector<std::string> schemes_;
    EventSink& sink_;
    mutable std::mutex mutex_;
    std::optional<std::vector<std::string>> current_;
};

}  // namespace ambly
