#pragma once
// Where an address is: city, region and country from a MaxMind-format database (GeoIP2/GeoLite2
// City layout), for listing players with nearby play on to others in the same place. Nothing is
// stored: one lookup per "hello", answered from the memory-mapped file.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct MMDB_s;

namespace ambly::relay {

struct Place {
    // English names; empty when the database has none for that level.
    std::string city, region, country;
    // Codes and ids, which stay the same whatever the names: ISO 3166-1 alpha-2 country ("GB"), the
    // first subdivision's ISO 3166-2 code without the country part ("ENG"), GeoNames city id.
    std::string country_code, region_code;
    std::uint32_t city_id = 0;

    // Keys that are equal exactly when two places share the city, region or country; empty when the
    // level is unknown, and an empty key matches nothing.
    std::string city_key() const;
    std::string region_key() const;
    std::string country_key() const;

    bool operator==(const Place&) const = default;
};

class GeoLookup {
public:
    // Opens the database at `path` (memory-mapped); on failure returns null and says why in `error`.
    static std::unique_ptr<GeoLookup> open(const std::string& path, std::string& error);
    ~GeoLookup();
    GeoLookup(const GeoLookup&) = delete;
    GeoLookup& operator=(const GeoLookup&) = delete;

    // The place of a numeric IPv4 or IPv6 address (IPv4-mapped IPv6 is read as IPv4); none for text
    // that is no address, an address the database does not hold, or a record without any place.
    // Safe to call from several threads at once.
    std::optional<Place> lookup(const std::string& ip) const;

    // The database's type as it says of itself ("GeoLite2-City").
    std::string database_type() const;

private:
    explicit GeoLookup(std::unique_ptr<MMDB_s> db);
    std::unique_ptr<MMDB_s> db_;
};

}  // namespace ambly::relay
