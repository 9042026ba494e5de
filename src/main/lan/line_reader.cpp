#include "line_reader.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "core/unicode_text.hpp"

namespace ambly::lan {

using Clock = std::chrono::steady_clock;

LineReader::Status LineReader::read_line(std::string& line, std::size_t max_length,
                                         std::optional<Clock::time_point> deadline) {
    for (;;) {
        const std::size_t avail = buffer_.size() - start_;
        const void* found = std::memchr(buffer_.data() + start_ + scanned_, '\n', avail - scanned_);
        if (found) {
            const std::size_t end = static_cast<const char*>(found) - buffer_.data();
            if (end + 1 - start_ > max_length) return Status::TooLong;
            std::size_t stop = end;
            if (stop > start_ && buffer_[stop - 1] == '\r') --stop;
            line.assign(buffer_, start_, stop - start_);
            start_ = end + 1;
            scanned_ = 0;
            // Keep the buffer from growing with every line: drop what has been read once it dominates.
            if (start_ >= kReadSize && start_ * 2 >= buffer_.size()) {
                buffer_.erase(0, start_);
                start_ = 0;
            }
            return is_valid_utf8(line) ? Status::Line : Status::Invalid;
        }
        scanned_ = avail;
        if (avail > max_length) return Status::TooLong;
        if (ended_) {
            if (avail == 0) return Status::End;
            line.assign(buffer_, start_, avail);
            buffer_.clear();
            start_ = scanned_ = 0;
            return is_valid_utf8(line) ? Status::Line : Status::Invalid;
        }
        const Status filled = fill(deadline);
        if (filled != Status::Line) return filled;
    }
}

LineReader::Status LineReader::fill(std::optional<Clock::time_point> deadline) {
    if (deadline) {
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) return Status::TimedOut;
            pollfd p{fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left));
            if (ready > 0) break;
            if (ready < 0 && errno != EINTR) return Status::Failed;
        }
    }
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    const std::size_t old = buffer_.size();
    buffer_.resize(old + kReadSize);
    ssize_t n;
    do {
        n = ::recv(fd_, buffer_.data() + old, kReadSize, 0);
    } while (n < 0 && errno == EINTR);
    buffer_.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n < 0) return Status::Failed;
    if (n == 0) ended_ = true;
    return Status::Line;
}

}  // namespace ambly::lan
