#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>

#include "limits.hpp"

namespace ambly::relay {

using Clock = std::chrono::steady_clock;

// One token bucket: full at first, one token back every `rate.every`, at most `rate.burst`.
class TokenBucket {
public:
    explicit TokenBucket(Rate rate, Clock::time_point now = Clock::now());

    // Takes a token if one is there.
    bool take(Clock::time_point now);

private:
    Rate rate_;
    double tokens_;
    Clock::time_point last_;
};

// A token bucket per key (an address), remembering at most `capacity` keys: the one used least
// recently is forgotten first, so a flood of new addresses cannot grow memory without bound.
class KeyedLimiter {
public:
    KeyedLimiter(Rate rate, std::size_t capacity);

    bool take(const std::string& key, Clock::time_point now);
    std::size_t tracked() const { return buckets_.size(); }

private:
    struct Entry {
        TokenBucket bucket;
        std::list<std::string>::iterator age;
    };
    Rate rate_;
    std::size_t capacity_;
    std::list<std::string> by_age_;  // most recently used first
    std::unordered_map<std::string, Entry> buckets_;
};

}  // namespace ambly::relay
