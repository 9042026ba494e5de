#pragma once

#include <cstdint>
#include <vector>

#include "io/socket_io.hpp"
#include "io/watched_descriptor.hpp"

namespace ambly::relay {

// The WebSocket sockets' readiness, from an epoll instance of their own that the io_context
// watches as one descriptor. Each socket is added once, edge-triggered for reading and for writing,
// so waiting for a client's next message or for room to write costs no system call of its own
// (through the io_context each such wait re-arms the socket); only the instance is re-armed, once
// per batch of ready sockets. Targets stay alive until the batch that may name them is over.
class Poller : public WatchedDescriptor {
public:
    class Target {
    public:
        virtual void ready(std::uint32_t events) = 0;

    protected:
        ~Target() = default;
    };

    explicit Poller(boost::asio::io_context& io);

    // Watches `fd` for `target` until remove(); false (errno set) if it cannot be watched.
    bool add(int fd, Target* target);
    void remove(int fd);

    boost::asio::io_context& context() { return io_; }

    // Held while a batch of ready sockets is handled, released after it.
    void set_batch_end(BatchEnd* end) { batch_end_ = end; }

    // What a socket's read lands in: one buffer for all of them, as each read's bytes are handled
    // before the next read.
    std::vector<char>& scratch() { return scratch_; }

private:
    static constexpr int kEvents = 128;

    void readable() override;

    std::vector<char> scratch_ = std::vector<char>(64 * 1024);
    BatchEnd* batch_end_ = nullptr;
};

}  // namespace ambly::relay
