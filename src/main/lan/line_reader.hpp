#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace ambly::lan {

// Reads lines from a connected socket through an 8 KiB buffer. The reader does not own the socket.
class LineReader {
public:
    enum class Status {
        Line,      // `line` holds the next line without its line feed and one carriage return before it
        End,       // end of stream with nothing left over
        Failed,    // a read error
        TimedOut,  // the deadline passed before a whole line arrived
        TooLong,   // more than the allowed bytes without a line feed
        Invalid,   // the line is not valid UTF-8
    };

    static constexpr std::size_t kReadSize = 8 * 1024;

    explicit LineReader(int fd) : fd_(fd) {}

    // The next line. A final line that ends at the end of the stream without a line feed still
    // counts as a line. `max_length` bounds a line with its line end.
    Status read_line(std::string& line, std::size_t max_length,
                     std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

private:
    // One read of up to kReadSize bytes; Line when bytes (or the end of stream) arrived.
    Status fill(std::optional<std::chrono::steady_clock::time_point> deadline);

    int fd_;
    std::string buffer_;
    std::size_t start_ = 0;    // first unread byte of buffer_
    std::size_t scanned_ = 0;  // bytes from start_ already searched for a line feed
    bool ended_ = false;
};

}  // namespace ambly::lan
