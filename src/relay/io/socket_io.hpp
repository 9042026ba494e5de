#pragma once

#include <cstddef>
#include <memory>

#include "frame_queue.hpp"

namespace ambly::relay {

// Work that waits for the end of a batch of socket events (the lists the batch changed): a socket
// path holds it while it hands out one batch's events and releases it before the batch's writes
// go to the kernel, so that what the batch's messages made goes out with them, with no turn of
// the event loop of its own.
class BatchEnd {
public:
    virtual void hold() = 0;
    virtual void release() = 0;

protected:
    ~BatchEnd() = default;
};

// What a socket path tells the session that owns the socket. Called from the path's own handlers,
// never from inside the session's calls to it.
class SocketUser {
public:
    // Bytes read from the client; they may be changed in place (unmasked) and are gone after.
    virtual void received(char* data, std::size_t size) = 0;
    // What one turn read from this socket has all been handed over (after one or more received()):
    // whatever answers it needs (a pong) goes now, once for the lot.
    virtual void read_batch_end() = 0;
    // Reading is over: the client went, the connection broke, or the socket was shut.
    virtual void read_ended() = 0;
    // An operation failed: the connection cannot go on.
    virtual void broken() = 0;
    // A write completed, and what it wrote is off the queue, or there is room again: whatever is
    // left may go now.
    virtual void written() = 0;
    // The session itself, held by work the path puts off to a later turn.
    virtual std::shared_ptr<void> alive() = 0;

protected:
    ~SocketUser() = default;
};

// One WebSocket session's socket, read and written through one of the relay's socket paths
// (epoll readiness with plain system calls, or io_uring operations). The session keeps the
// framing, the queue and the closing handshake; the path keeps the descriptor and whatever its
// operations need until they are over.
class SocketIo {
public:
    virtual ~SocketIo() = default;

    // Starts watching the socket for `user`; false when it cannot be.
    virtual bool open(SocketUser& user) = 0;
    // Starts reading (after whatever the session read itself).
    virtual void read() = 0;
    // Writes what `queue` holds, as much as goes without waiting; the rest once there is room.
    virtual void write(FrameQueue& queue) = 0;
    // A write is on its way and frames queued behind it go with the next one: a close frame then
    // waits for them (close_after_frames) rather than dropping them.
    virtual bool writes_in_turns() const = 0;
    // A write is in progress right now.
    virtual bool writing() const = 0;
    // The next write() would go to the socket now: none is in progress and the socket had room
    // the last time it was tried.
    virtual bool can_write() const = 0;
    // Shuts the socket for writing (the closing handshake's end) or both ways (an abort: reading
    // ends with read_ended()).
    virtual void shut_writing() = 0;
    // Reads no more from the socket: what the client sends after that stays with the kernel, and
    // once the socket's window is full the client can send no more. Reading does not end (no
    // read_ended()) until the session shuts or closes the socket.
    virtual void stop_reading() = 0;
    virtual void shut() = 0;
    // The session is over: stop watching the socket and close it once no operation names it;
    // `keep` (the session) is let go after that, on a later turn.
    virtual void close(std::shared_ptr<void> keep) = 0;
};

}  // namespace ambly::relay
