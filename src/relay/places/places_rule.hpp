#pragma once

#include <filesystem>
#include <memory>

#include "listing.hpp"
#include "places/geo_lookup.hpp"

namespace ambly::relay {

// Adds places to another listing rule: a player with nearby play on also joins the groups of its
// city (tier 1), region (tier 2) and country (tier 3), as the places database says of its address,
// so players who share the address or office (tier 0) still come first. `where` becomes the most
// precise place name known (the city's, as a rule); without a place the base rule's stays.
class PlacesRule : public ListingRule {
public:
    PlacesRule(std::unique_ptr<ListingRule> base, std::unique_ptr<GeoLookup> geo);
    Listing listing(const Member& member) const override;

private:
    std::unique_ptr<ListingRule> base_;
    std::unique_ptr<GeoLookup> geo_;
};

// The relay's listing rule: `base` alone without a places database, else `base` with places from
// the database at `geo_db`. Throws std::runtime_error naming the file when it cannot be opened.
std::unique_ptr<ListingRule> with_places(std::unique_ptr<ListingRule> base, const std::filesystem::path& geo_db);

}  // namespace ambly::relay
