#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "limits.hpp"

namespace ambly::lan {

// The sending side of one open TCP connection, and the owner of its socket. Lines are queued by the
// command thread and written by a writer thread of the connection's own, so a peer that stops
// reading holds up only its own writer; lines keep their order and never interleave.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    // Takes ownership of the connected socket `fd` (closed when the last reference goes).
    Connection(int fd, const LanLimits& limits);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int fd() const { return fd_; }

    // Starts the writer thread; it holds a reference until it ends. False when no thread could
    // be started (the connection is then cut).
    bool start_writer();

    // Queues `text` to be written after everything queued before it. When the peer's unread
    // output would pass the bound, the connection is cut instead and false is returned (its
    // reader then ends and reports the connection closed).
    bool send(std::string text);

    // Closes after a last line: what is queued is written, the sending side is shut down, and the
    // connection is cut once the peer ends its side too or the linger time has passed.
    void close();

    // Cuts the connection at once in both directions; queued output is dropped.
    void abort();

    // True once close() or abort() was called: nothing more is delivered from it.
    bool closing() const;

    // Called by the reader when the receiving side has ended.
    void reader_finished();

private:
    enum class State { Open, Closing, Cut };

    void write_loop();
    // Writes all of `data`; false when the connection was cut meanwhile or the write failed.
    bool write_all(const std::string& data);
    void cut_locked();

    const int fd_;
    const LanLimits limits_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = State::Open;
    std::deque<std::string> queue_;
    std::size_t unsent_ = 0;  // queued bytes plus those the writer has in hand
    bool writing_ = false;    // the writer has bytes in hand
    bool writer_running_ = false;
    bool reader_done_ = false;
    std::chrono::steady_clock::time_point close_deadline_{};
};

}  // namespace ambly::lan
