#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "discovery.hpp"

namespace ambly::lan {

// Merges the responder's per-path reports into one view per service instance. Avahi resolves an
// instance once per interface and protocol (a "path") and removes it path by path; the roster wants
// one entry with every address, gone only when the last path has gone.
class InstanceTable {
public:
    // A path: the interface index and the protocol, as the responder numbers them.
    using Path = std::pair<int, int>;

    // The instance was resolved on `path`: the event listing all its addresses, first path first.
    DiscoveryEvent resolved(const std::string& fullname, Path path, const boost::asio::ip::address& address,
                            std::uint16_t port, TextProperties text);

    // The instance went away on `path`: Resolved with what is left, or Removed after the last path.
    DiscoveryEvent removed(const std::string& fullname, Path path);

private:
    struct Instance {
        std::vector<std::pair<Path, boost::asio::ip::address>> paths;  // first resolution first
        std::uint16_t port = 0;
        TextProperties text;
    };
    static DiscoveryEvent view(const std::string& fullname, const Instance& inst);

    std::map<std::string, Instance> instances_;
};

}  // namespace ambly::lan
