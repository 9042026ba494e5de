#include "places/places_rule.hpp"

#include <stdexcept>

namespace ambly::relay {

PlacesRule::PlacesRule(std::unique_ptr<ListingRule> base, std::unique_ptr<GeoLookup> geo)
    : base_(std::move(base)), geo_(std::move(geo)) {}

Listing PlacesRule::listing(const Member& member) const {
    Listing out = base_->listing(member);
    if (!member.nearby || !geo_) return out;
    const std::optional<Place> place = geo_->lookup(member.address);
    if (!place) return out;

    auto name = [](const std::string& text) -> std::optional<std::string> {
        if (text.empty()) return std::nullopt;
        return text;
    };
    std::optional<std::string> where;
    auto add = [&](const std::string& prefix, const std::string& key, int tier, const std::string& text) {
        if (key.empty()) return;
        out.groups.push_back({prefix + key, tier, name(text)});
        if (!where) where = name(text);
    };
    add("city:", place->city_key(), 1, place->city);
    add("region:", place->region_key(), 2, place->region);
    add("country:", place->country_key(), 3, place->country);
    if (where) out.where = where;
    return out;
}

std::unique_ptr<ListingRule> with_places(std::unique_ptr<ListingRule> base, const std::filesystem::path& geo_db) {
    if (geo_db.empty()) return base;
    std::string error;
    auto geo = GeoLookup::open(geo_db.string(), error);
    if (!geo) throw std::runtime_error(error);
    return std::make_unique<PlacesRule>(std::move(base), std::move(geo));
}

}  // namespace ambly::relay
