#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "deadline_watch.hpp"
#include "frame_queue.hpp"
#include "io/socket_io.hpp"
#include "registry.hpp"
#include "shared.hpp"
#include "websocket.hpp"

namespace ambly::relay {

// One WebSocket client after the upgrade: the framing (websocket.hpp), the relay's messages and
// limits, the queue of frames to write, the ping for a quiet client and the closing handshake.
// The socket itself is read and written through a SocketIo, the same session on either path;
// WsSessionOn puts the two in one allocation.
class WsSession : public Stoppable,
                  public ClientSink,
                  public DeadlineWatch::Watched,
                  private SocketUser,
                  public std::enable_shared_from_this<WsSession> {
public:
    ~WsSession() override;

    // Answers the upgrade (`accept` is the Sec-WebSocket-Accept value) and starts reading, first
    // whatever the client sent after its request (`early`).
    void run(const std::string& accept, std::string_view early);

    void send(const Frame& frame) override;
    void close_with(unsigned short code, const std::string& reason) override;
    void stop() override;
    void kill() override { abort(); }
    void check(Clock::time_point now) override;

protected:
    WsSession(Shared& shared, ClientAddress from);
    virtual SocketIo& io() = 0;

private:
    // Where the session is in its life: open, its close frame queued (the closing handshake),
    // its socket shut with the end posted, or over.
    enum class Phase : std::uint8_t { open, closing, aborting, done };
    // The first "hello": still awaited, the deadline judged (it no longer applies), or accepted
    // (the registry holds this socket from then until it closes).
    enum class HelloState : std::uint8_t { awaited, judged, registered };

    // Pings and pongs waiting for a client that does not read are bounded too: 4 KiB of them,
    // and room after them for a close frame.
    static constexpr std::size_t kMaxControlBytes = 4096 + 256;
    // The queue's bounds (Limits::max_queued_frames and _bytes) judge a reader that has stopped:
    // past them a session is cut once its socket has taken nothing for a whole tick of the
    // deadline watch. A reader that reads keeps up however many frames one turn made for it, up to
    // this many times the bounds, which hold the memory of any one session.
    static constexpr std::size_t kHardBoundFactor = 4;

    void received(char* data, std::size_t size) override { consume(data, size); }
    void read_batch_end() override;
    void read_ended() override { finish(); }
    void broken() override { abort(); }
    void written() override { flush(); }
    std::shared_ptr<void> alive() override { return shared_from_this(); }

    void refuse(unsigned short code, const std::string& reason, const std::string& metric);
    void consume(char* data, std::size_t size);
    // Every frame the client sends takes a token from `messages_`, control frames and fragments
    // as much as messages; false (and the socket closed 1008) once they run out.
    bool charge(Clock::time_point now);
    void flooded();
    void on_message(const ws::Message& m);
    void handle_message(bool text_frame, std::string_view text, Clock::time_point now);
    void fail(std::uint16_t code);
    void begin_close(std::string frame);
    void on_close_sent();
    void queue_control(std::string bytes);
    void flush();
    // The queue is past its bounds with `more` bytes added (hard: past the hard bound).
    bool over_bounds(std::size_t more, bool hard) const;
    void slow_reader();
    void abort();
    void finish();
    void unwatch();
    void release();

    Shared& shared_;
    ClientAddress from_;
    ws::FrameReader reader_;
    TokenBucket messages_;
    std::shared_ptr<DeadlineWatch> watch_;  // outlives the session even if the server goes first
    std::shared_ptr<WsSession> self_;       // keeps the session until its socket is closed
    Clock::time_point hello_by_;
    Clock::time_point last_heard_;
    Clock::time_point close_by_;
    FrameQueue queue_;
    Phase phase_ = Phase::open;
    HelloState hello_ = HelloState::awaited;
    bool watched_ = false;
    bool counted_ = false;
    bool ping_sent_ = false;
    bool pong_due_ = false;  // a ping came in this read: its pong goes once the read is handled
    bool flooded_ = false;   // closed past the message rate: let go soon after the close frame is written
    bool close_sent_ = false;
    bool close_received_ = false;
    bool failed_ = false;         // the client broke the framing: its bytes are dropped
    bool held_at_check_ = false;  // the queue held bytes at the last check
    bool stalled_ = false;        // and still holds them, none written for a whole tick since
    std::uint64_t written_at_check_ = 0;
};

// A WebSocket session with its socket path.
template <class Socket>
class WsSessionOn final : public WsSession {
public:
    template <class... Args>
    WsSessionOn(Shared& shared, ClientAddress from, Args&&... socket)
        : WsSession(shared, std::move(from)), socket_(std::forward<Args>(socket)...) {}

private:
    SocketIo& io() override { return socket_; }
    Socket socket_;
};

}  // namespace ambly::relay
