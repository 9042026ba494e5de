#pragma once

#include <memory>

#include "io/epoll_poller.hpp"
#include "io/socket_io.hpp"

namespace ambly::relay {

// A session's socket through epoll: a non-blocking descriptor watched by the Poller. When it is
// readable it is read into the Poller's one scratch buffer, so a quiet client holds no read
// buffer, and a read that comes back short needs no second read to learn that the socket is
// drained. Writing goes straight to the socket, several queued frames in one call, and resumes
// when the Poller says there is room.
class EpollSocket final : public SocketIo, private Poller::Target {
public:
    EpollSocket(int fd, std::shared_ptr<Poller> poller) : fd_(fd), poller_(std::move(poller)) {}
    ~EpollSocket() override;

    bool open(SocketUser& user) override;
    void read() override;
    void write(FrameQueue& queue) override;
    bool writes_in_turns() const override { return false; }
    bool writing() const override { return false; }
    bool can_write() const override { return !write_waiting_; }
    void shut_writing() override;
    void stop_reading() override { unread_ = true; }
    void shut() override;
    void close(std::shared_ptr<void> keep) override;

private:
    // Reads in a row before other sockets get their turn.
    static constexpr int kReadsPerTurn = 4;

    void ready(std::uint32_t events) override;
    void read_now();
    bool read_rounds(bool& got);
    void read_later();

    int fd_;
    std::shared_ptr<Poller> poller_;
    SocketUser* user_ = nullptr;
    bool polled_ = false;
    bool write_waiting_ = false;  // the socket was full: the Poller says when there is room
    bool shut_ = false;
    bool unread_ = false;  // stop_reading(): the socket is read no more
    bool closed_ = false;
};

}  // namespace ambly::relay
