#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "io/ring_queues.hpp"
#include "io/socket_io.hpp"
#include "io/watched_descriptor.hpp"
#include "io/write_layout.hpp"
#include "log.hpp"

namespace ambly::relay {

// The WebSocket sockets' reads and writes through io_uring, where the kernel offers it: each socket
// has one multishot receive that lands its bytes in the ring's shared buffers, and writes are
// queued entries. One turn handles every completion that is there and then submits every write
// queued meanwhile in one system call (which also runs the receives the kernel put off for this
// thread), so a busy relay makes a few system calls per batch of messages rather than a read and
// a write per message. The io_context watches the ring's descriptor; completions name their
// target, which stays alive until the last of its operations has completed.
class RingLoop : public WatchedDescriptor {
public:
    class Target {
    public:
        // Bytes received; the buffer is the ring's again once this returns.
        virtual void received(char* data, std::size_t size) = 0;
        // The multishot receive ended: the end of the stream (0), an error (negative errno), or
        // the kernel stopped it early (-ENOBUFS, or bytes with no more to come): then it is armed
        // again.
        virtual void receive_ended(int res) = 0;
        // A write completed: bytes written, or a negative errno.
        virtual void sent(int res) = 0;

    protected:
        ~Target() = default;
    };

    // The io_context watches a copy of the ring's descriptor (it closes what it watches).
    RingLoop(boost::asio::io_context& io, std::unique_ptr<Uring> ring, Logger log);

    boost::asio::io_context& context() { return io_; }

    // A target starts or stops using the ring; the io_context waits on it only while one does.
    void attach() { add_user(); }
    void detach() { remove_user(); }

    bool receive(int fd, Target* target);
    // Cancels `target`'s multishot receive: it ends with receive_ended(), and bytes the client
    // sends after that stay with the kernel (the client meets a full window).
    bool cancel_receive(Target* target);
    // Hands `write` to the kernel; it is kept, and what it points to, until sent() is called.
    bool send(int fd, WriteLayout& write, Target* target);

    // Held while each pass over the completions runs, released before its submission.
    void set_batch_end(BatchEnd* end) { batch_end_ = end; }

    // Writes are kept for reuse, a few of them.
    std::unique_ptr<WriteLayout> take_write();
    void give_back(std::unique_ptr<WriteLayout> write);

private:
    static constexpr std::uintptr_t kReceive = 0, kSend = 1, kCancel = 2, kKinds = 7;
    static constexpr int kCompletionsPerTurn = 512;
    static constexpr std::size_t kSpareWrites = 64;

    void readable() override { turn(); }
    void submit_soon();
    void turn();
    void dispatch(std::uint64_t data, int res, unsigned flags);

    std::unique_ptr<Uring> ring_;
    Logger log_;
    BatchEnd* batch_end_ = nullptr;
    std::vector<std::unique_ptr<WriteLayout>> spare_;
    bool in_turn_ = false;
    bool submit_posted_ = false;
};

}  // namespace ambly::relay
