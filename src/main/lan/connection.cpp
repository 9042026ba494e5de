#include "connection.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace ambly::lan {

using Clock = std::chrono::steady_clock;

Connection::Connection(int fd, const LanLimits& limits) : fd_(fd), limits_(limits) {
    // A blocked write wakes up this often to see whether the connection was closed meanwhile.
    const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(limits_.write_wait).count();
    const timeval timeout{static_cast<time_t>(wait / 1'000'000), static_cast<suseconds_t>(wait % 1'000'000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

Connection::~Connection() { ::close(fd_); }

bool Connection::start_writer() {
    {
        std::lock_guard lock(mutex_);
        writer_running_ = true;
    }
    try {
        std::thread([self = shared_from_this()] { self->write_loop(); }).detach();
        return true;
    } catch (const std::system_error&) {
        std::lock_guard lock(mutex_);
        writer_running_ = false;
        cut_locked();
        return false;
    }
}

bool Connection::send(std::string text) {
    std::unique_lock lock(mutex_);
    if (state_ != State::Open) return state_ != State::Cut;
    if (unsent_ + text.size() > limits_.max_unsent) {
        cut_locked();
        return false;
    }
    // Nothing ahead of it: try to hand the text to the socket right away, without waiting.
    if (!writing_ && queue_.empty()) {
        ssize_t n;
        do {
            n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n == static_cast<ssize_t>(text.size())) return true;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return true;  // the reader sees the break
        if (n > 0) text.erase(0, static_cast<std::size_t>(n));
    }
    unsent_ += text.size();
    queue_.push_back(std::move(text));
    lock.unlock();
    changed_.notify_all();
    return true;
}

void Connection::close() {
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::Open) return;
        state_ = State::Closing;
        close_deadline_ = Clock::now() + limits_.close_linger;
        if (!writer_running_) cut_locked();
    }
    changed_.notify_all();
}

void Connection::abort() {
    {
        std::lock_guard lock(mutex_);
        cut_locked();
    }
    changed_.notify_all();
}

bool Connection::closing() const {
    std::lock_guard lock(mutex_);
    return state_ != State::Open;
}

void Connection::reader_finished() {
    {
        std::lock_guard lock(mutex_);
        reader_done_ = true;
        // The peer is gone: nothing queued can reach it. A closing connection's writer ends by itself.
        if (state_ == State::Open) cut_locked();
    }
    changed_.notify_all();
}

void Connection::cut_locked() {
    if (state_ == State::Cut) return;
    state_ = State::Cut;
    queue_.clear();
    // Wakes a reader blocked in recv and a writer blocked in send.
    ::shutdown(fd_, SHUT_RDWR);
}

void Connection::write_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return !queue_.empty() || state_ != State::Open; });
        if (state_ == State::Cut) break;
        if (queue_.empty()) {
            // Closing and everything written: the peer sees the end of our stream after the last line.
            ::shutdown(fd_, SHUT_WR);
            changed_.wait_until(lock, close_deadline_, [&] { return reader_done_ || state_ == State::Cut; });
            cut_locked();
            break;
        }
        // Everything queued goes out in one write.
        std::string data;
        for (auto& text : queue_) data += text;
        queue_.clear();
        writing_ = true;
        lock.unlock();
        const bool ok = write_all(data);
        lock.lock();
        writing_ = false;
        unsent_ -= data.size();
        if (!ok) cut_locked();
    }
    writer_running_ = false;
}

bool Connection::write_all(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // No progress for a while: go on unless the connection was cut or its close ran out of time.
            std::lock_guard lock(mutex_);
            if (state_ == State::Cut) return false;
            if (state_ == State::Closing && Clock::now() >= close_deadline_) return false;
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace ambly::lan
