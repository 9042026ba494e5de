#include "listing.hpp"

namespace ambly::relay {

Listing OfficeAndNetworkRule::listing(const Member& member) const {
    Listing out;
    out.groups.push_back({"office:" + member.office, 0, std::nullopt});
    if (member.nearby) {
        out.groups.push_back({"site:" + member.site, 0, std::string("your network")});
        out.where = "your network";
    }
    return out;
}

}  // namespace ambly::relay
