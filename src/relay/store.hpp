#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;

namespace ambly::relay {

struct StoreError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct FeedbackRow {
    std::string at;  // ISO 8601 UTC, seconds
    std::string version;
    std::string os;
    std::string text;
};

struct VoteCounts {
    std::uint64_t up = 0;
    std::uint64_t down = 0;
};

// The relay's one file: feedback and poll votes in SQLite. Every value goes in as a bound
// parameter; every write is its own committed transaction, so a restart loses nothing stored.
class Store {
public:
    // Opens (creating it and its tables if needed) the database file. Throws StoreError.
    explicit Store(const std::filesystem::path& file);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    void add_feedback(const std::string& at, const std::string& text, const std::string& version,
                      const std::string& os);
    // One vote per install id; a later vote replaces the earlier one.
    void put_vote(const std::string& at, const std::string& install_id, const std::string& vote);
    // Feedback, oldest first.
    std::vector<FeedbackRow> feedback() const;
    VoteCounts votes() const;
    // Removes feedback and votes stored before `at` (ISO 8601 UTC text); gives how many went.
    std::uint64_t forget_before(const std::string& at);

private:
    void exec(const char* sql);
    sqlite3* db_ = nullptr;
};

// The current time, or `secs_ago` seconds before it, as ISO 8601 UTC text ("2026-01-02T03:04:05Z").
std::string utc_now_text(long long secs_ago = 0);

}  // namespace ambly::relay
