#pragma once

#include <chrono>
#include <cstddef>

namespace ambly::lan {

// The bounds that keep one misbehaving peer from holding threads, memory or the command thread.
struct LanLimits {
    // Each outbound connection attempt, per address.
    std::chrono::milliseconds connect_attempt{800};
    // A caller must complete its opening line within this time, or it is closed without an event.
    std::chrono::milliseconds opening_line_timeout{10'000};
    // The opening line is a few dozen bytes; a longer one is not a caller of ours.
    std::size_t max_opening_line = 4 * 1024;
    // A received line longer than this (line end included) ends the connection.
    std::size_t max_line = 1024 * 1024;
    // Inbound connections still waiting for their opening line; further ones are closed at accept.
    std::size_t max_awaiting_opening = 64;
    // Output that a peer has not taken yet (queued or being written); more ends the connection.
    std::size_t max_unsent = 2 * 1024 * 1024;
    // After `lan_close`: the time to hand the last lines to the peer and see its end of stream,
    // after which the connection is cut.
    std::chrono::milliseconds close_linger{2'000};
    // How long one blocking write may wait without progress before the writer looks at its state.
    std::chrono::milliseconds write_wait{250};
};

}  // namespace ambly::lan
