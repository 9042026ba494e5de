#include "ws_session.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <variant>

#include "memory_return.hpp"
#include "protocol.hpp"

namespace ambly::relay {

WsSession::WsSession(Shared& shared, ClientAddress from)
    : shared_(shared),
      from_(std::move(from)),
      reader_(shared.limits.max_frame_bytes),
      messages_(shared.limits.messages),
      last_heard_(Clock::now()) {}

WsSession::~WsSession() { unwatch(); }

void WsSession::run(const std::string& accept, std::string_view early) {
    shared_.open[this] = weak_from_this();
    shared_.sockets_by_address[from_.key]++;
    shared_.metrics.connections++;
    shared_.metrics.connections_total++;
    counted_ = true;

    if (!shared_.watch) shared_.watch = std::make_shared<DeadlineWatch>(shared_.io, shared_.limits);
    watch_ = shared_.watch;
    hello_by_ = Clock::now() + shared_.limits.hello_deadline;
    watch_->add(*this);
    watched_ = true;

    self_ = shared_from_this();  // until finish()
    if (!io().open(*this)) return finish();
    queue_.push_control(ws::upgrade_answer(accept, "ambly-relay"));
    flush();
    if (!early.empty()) {
        std::string bytes(early);
        consume(bytes.data(), bytes.size());
        read_batch_end();
    }
    io().read();
}

void WsSession::send(const Frame& frame) {
    if (phase_ != Phase::open) return;
    // The client stopped reading (or the backlog outgrew any reader): let it go rather than hold
    // its backlog.
    if (over_bounds(frame->size(), true) || (stalled_ && over_bounds(frame->size(), false))) return slow_reader();
    queue_.push(frame);
    flush();
}

bool WsSession::over_bounds(std::size_t more, bool hard) const {
    const std::size_t factor = hard ? kHardBoundFactor : 1;
    return queue_.frames() >= factor * shared_.limits.max_queued_frames ||
           queue_.bytes() + more > factor * shared_.limits.max_queued_bytes;
}

void WsSession::slow_reader() {
    shared_.metrics.closes["slow_reader"]++;
    abort();
}

void WsSession::close_with(unsigned short code, const std::string& reason) {
    if (phase_ != Phase::open) return;
    begin_close(ws::close_frame(code, reason));
}

void WsSession::stop() {
    if (phase_ == Phase::open) shared_.metrics.closes["shutdown"]++;
    close_with(kCloseGoingAway, "relay shutting down");
}

void WsSession::check(Clock::time_point now) {
    if (phase_ == Phase::done) return;
    // A reader is judged by what its socket took since the last tick, not by what one busy turn
    // queued for it.
    const bool holds = queue_.frames() > 0 || !queue_.control().empty();
    stalled_ = holds && held_at_check_ && queue_.written() == written_at_check_;
    held_at_check_ = holds;
    written_at_check_ = queue_.written();
    if (stalled_ && phase_ == Phase::open && over_bounds(0, false)) return slow_reader();
    if (hello_ == HelloState::awaited && now >= hello_by_) {
        hello_ = HelloState::judged;  // judged once
        if (!shared_.registry.has_hello(*this)) refuse(kClosePolicy, "hello first", "no_hello");
    }
    if (phase_ != Phase::open) {
        if (now >= close_by_) abort();  // the closing handshake took too long
        return;
    }
    const auto quiet = now - last_heard_;
    if (quiet >= shared_.limits.idle_timeout) {
        abort();  // pings went unanswered
    } else if (quiet >= shared_.limits.idle_timeout / 2 && !ping_sent_) {
        ping_sent_ = true;
        queue_control(ws::control_frame(ws::Opcode::ping, {}));
    }
}

void WsSession::refuse(unsigned short code, const std::string& reason, const std::string& metric) {
    if (phase_ != Phase::open) return;
    shared_.metrics.closes[metric]++;
    close_with(code, reason);
}

// ---- reading

void WsSession::consume(char* data, std::size_t size) {
    if (failed_) return;  // dropped unread
    const auto code = reader_.read(data, size, [this](const ws::Message& m) { on_message(m); });
    if (failed_) return;  // flooded: the rest of the read was not looked at
    if (code) return fail(code);
    for (std::size_t n = reader_.take_fragments(); n > 0; n--)
        if (!charge(Clock::now())) return;
}

// However many pings one read brought, one pong answers them: the latest's (RFC 6455 allows
// answering only the most recent), written once the whole read is handled.
void WsSession::read_batch_end() {
    if (!pong_due_) return;
    pong_due_ = false;
    flush();
}

bool WsSession::charge(Clock::time_point now) {
    if (messages_.take(now)) return true;
    flooded();
    return false;
}

// Past the message rate: closed 1008. The socket is read no more from here (what the client sends
// stays with the kernel until its window is full), the rest of this read is dropped unread, and
// once the close frame is written the socket is let go a second later whatever the client
// answers, so a flood costs little more than what was on its way.
void WsSession::flooded() {
    failed_ = true;
    flooded_ = true;
    pong_due_ = false;
    io().stop_reading();
    refuse(kClosePolicy, "too many messages", "message_rate");
}

void WsSession::on_message(const ws::Message& m) {
    if (failed_) return;
    const auto now = Clock::now();
    last_heard_ = now;
    ping_sent_ = false;
    switch (m.op) {
        case ws::Opcode::ping:
            if (!charge(now)) return;
            if (phase_ == Phase::open) {
                queue_.answer_ping(ws::control_frame(ws::Opcode::pong, m.payload));
                pong_due_ = true;
            }
            return;
        case ws::Opcode::pong: charge(now); return;
        case ws::Opcode::close:
            close_received_ = true;
            // Answered with the client's own code; a close frame already on its way answers it too.
            if (phase_ == Phase::open)
                begin_close(m.code ? ws::close_frame(m.code, {}) : ws::control_frame(ws::Opcode::close, {}));
            else if (close_sent_) abort();  // both sides have closed
            return;
        default:
            if (phase_ == Phase::open) handle_message(m.op == ws::Opcode::text, m.payload, now);
    }
}

void WsSession::handle_message(bool text_frame, std::string_view text, Clock::time_point now) {
    if (!charge(now)) return;
    // A socket stays registered from its first accepted hello until it closes (a refused or
    // replaced one is closing, and closing sockets' frames are not handled).
    const bool hello_done = hello_ == HelloState::registered;
    if (!text_frame) {
        if (!hello_done) return refuse(kClosePolicy, "hello first", "no_hello");
        shared_.metrics.drops["binary"]++;
        return;
    }
    ClientMessage msg = parse_client_message(text);
    if (auto* hello = std::get_if<Hello>(&msg)) {
        if (auto refusal = shared_.registry.hello(*this, *hello, from_, now))
            return refuse(refusal->code, refusal->reason, refusal->metric);
        hello_ = HelloState::registered;
    } else if (auto* bad = std::get_if<BadHello>(&msg)) {
        refuse(kClosePolicy, bad->reason, "bad_hello");
    } else if (!hello_done) {
        refuse(kClosePolicy, "hello first", "no_hello");
    } else if (auto* fwd = std::get_if<Fwd>(&msg)) {
        shared_.registry.fwd(*this, *fwd);
    } else {
        shared_.metrics.drops[std::get<Ignored>(msg).reason]++;
    }
}

// The client broke the framing: a close frame with the code, then whatever it still sends is read
// and dropped until it closes (closing at once could reset the connection before the client has
// read why).
void WsSession::fail(std::uint16_t code) {
    if (phase_ == Phase::done) return;
    shared_.metrics.closes[code == ws::kCloseTooBig ? "frame_too_big" : "bad_frame"]++;
    failed_ = true;
    if (phase_ == Phase::open) begin_close(ws::close_frame(code, {}));
    else if (close_sent_) io().shut_writing();
}

// ---- closing

// Frames not yet on their way are dropped (the one being written finishes first), the close frame
// goes next, and the client has the handshake time to answer it.
void WsSession::begin_close(std::string frame) {
    phase_ = Phase::closing;
    close_by_ = Clock::now() + shared_.limits.handshake_timeout;
    if (io().writes_in_turns()) {
        // One write is in flight at a time and what is queued behind it goes next: all of it
        // counts as on its way (epoll writes it at once when there is room), and the close frame
        // goes once it is written. A client that reads none of it meets the handshake time.
        queue_.close_after_frames(std::move(frame));
        return flush();
    }
    queue_.drop_unsent();
    queue_control(std::move(frame));
}

void WsSession::on_close_sent() {
    close_sent_ = true;
    if (flooded_) {
        // The client has a moment to read why, and nothing it sends is read meanwhile.
        io().shut_writing();
        close_by_ = std::min(close_by_, Clock::now() + std::chrono::seconds(1));
    } else if (failed_) {
        io().shut_writing();
    } else if (close_received_) abort();  // both sides have closed
}

// ---- writing

void WsSession::queue_control(std::string bytes) {
    if (phase_ == Phase::done) return;
    if (queue_.control().size() + bytes.size() > kMaxControlBytes) {
        shared_.metrics.closes["slow_reader"]++;
        return abort();
    }
    queue_.push_control(bytes);
    flush();
}

void WsSession::flush() {
    if (phase_ == Phase::aborting || phase_ == Phase::done) return;
    if (!io().writing()) queue_.release_close();
    if (io().can_write()) queue_.release_pong();
    io().write(queue_);
    if (stalled_ && queue_.written() != written_at_check_) stalled_ = false;
    if (phase_ == Phase::closing && !close_sent_ && queue_.control().empty() && !queue_.close_held() && !io().writing())
        on_close_sent();
}

// ---- ending

// Ends the session soon, from its own handler: never from inside the registry or the watch.
void WsSession::abort() {
    if (phase_ == Phase::aborting || phase_ == Phase::done) return;
    phase_ = Phase::aborting;
    io().shut();
    boost::asio::post(shared_.io, [self = shared_from_this()] { self->finish(); });
}

// Runs once, when the socket is finished with: the read loop has ended.
void WsSession::finish() {
    if (phase_ == Phase::done) return;
    phase_ = Phase::done;
    unwatch();
    shared_.registry.leave(*this);
    release();
    if (shared_.memory) shared_.memory->soon();
    io().close(std::move(self_));
}

void WsSession::unwatch() {
    if (!watched_) return;
    watched_ = false;
    watch_->remove(*this);
}

void WsSession::release() {
    if (!counted_) return;
    counted_ = false;
    shared_.metrics.connections--;
    shared_.forget(this);
    if (auto it = shared_.sockets_by_address.find(from_.key); it != shared_.sockets_by_address.end()) {
        if (--it->second == 0) shared_.sockets_by_address.erase(it);
    }
}

}  // namespace ambly::relay
