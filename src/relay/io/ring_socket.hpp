#pragma once

#include <memory>

#include "io/ring_loop.hpp"
#include "io/socket_io.hpp"

namespace ambly::relay {

// A session's socket through the RingLoop: the kernel waits for the socket itself (the
// descriptor is a blocking one), one multishot receive lands the client's bytes in the ring's
// shared buffers, and one write at a time is in the ring, laid out as the epoll path lays it out.
// The frames it points into stay queued until it completes (nothing else takes them off the
// queue here); a copy of the control bytes stays with it. The descriptor is closed, and the
// session let go, once no operation in the ring names this socket.
class RingSocket final : public SocketIo, private RingLoop::Target {
public:
    RingSocket(int fd, std::shared_ptr<RingLoop> ring) : fd_(fd), ring_(std::move(ring)) {}
    ~RingSocket() override;

    bool open(SocketUser& user) override;
    void read() override;
    void write(FrameQueue& queue) override;
    bool writes_in_turns() const override { return true; }
    bool writing() const override { return writing_ != nullptr; }
    bool can_write() const override { return writing_ == nullptr; }
    void shut_writing() override;
    void stop_reading() override;
    void shut() override;
    void close(std::shared_ptr<void> keep) override;

private:
    void received(char* data, std::size_t size) override;
    void receive_ended(int res) override;
    void sent(int res) override;
    // The socket is closed and its last operation has completed.
    void released();

    int fd_;
    std::shared_ptr<RingLoop> ring_;
    SocketUser* user_ = nullptr;
    FrameQueue* queue_ = nullptr;           // what the write in the ring takes from
    std::unique_ptr<WriteLayout> writing_;  // the write in the ring, if any
    std::shared_ptr<void> keep_;            // the session, from close() until released
    std::uint8_t operations_ = 0;           // operations in the ring that name this socket
    bool attached_ = false;
    bool shut_ = false;
    bool unread_ = false;     // stop_reading(): the receive is cancelled and not armed again
    bool receiving_ = false;  // the multishot receive is in the ring
    bool closed_ = false;
};

}  // namespace ambly::relay
