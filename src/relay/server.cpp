#include "server.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fcntl.h>
#include <linux/io_uring.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <iostream>
#include <optional>
#include <vector>

#include "places/places_rule.hpp"
#include "protocol.hpp"
#include "redis_presence.hpp"
#include "uring.hpp"
#include "websocket.hpp"

namespace ambly::relay {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
// Sockets bound to the io_context's own executor rather than the type-erased any_io_executor: every
// completion handler of every read and write then skips a type-erased executor (smaller operations,
// no property queries on dispatch).
using Executor = net::io_context::executor_type;
using Socket = net::basic_stream_socket<tcp, Executor>;
using Acceptor = net::basic_socket_acceptor<tcp, Executor>;
using HttpStream = beast::basic_stream<tcp, Executor>;

namespace {
class WsSession;
}  // namespace

// A descriptor of the server's own (an epoll instance, an io_uring) that the io_context watches
// for reading while it has users: `readable()` runs once per readiness, and the wait is renewed by
// `wait_again()` once the handler has taken what was there. With no users left the wait is
// cancelled, so a shutting-down io_context runs out of work.
class WatchedDescriptor : public std::enable_shared_from_this<WatchedDescriptor> {
public:
    virtual ~WatchedDescriptor() = default;

protected:
    WatchedDescriptor(net::io_context& io, int fd) : io_(io), instance_(io) { instance_.assign(fd); }

    virtual void readable() = 0;

    void add_user() {
        if (++users_ == 1 && !armed_) arm();
    }
    void remove_user() {
        if (--users_ == 0 && armed_) {
            beast::error_code ec;
            instance_.cancel(ec);
        }
    }
    void wait_again() {
        if (users_ > 0 && !armed_) arm();
    }
    // Runs `f` on this object after the current handler, unless the object is gone by then.
    template <typename Self, typename F>
    void later(F f) {
        net::post(io_, [weak = weak_from_this(), f = std::move(f)] {
            if (const auto self = weak.lock()) f(static_cast<Self&>(*self));
        });
    }

    net::io_context& io_;
    net::posix::basic_stream_descriptor<Executor> instance_;

private:
    void arm() {
        armed_ = true;
        instance_.async_wait(net::posix::descriptor_base::wait_read, [weak = weak_from_this()](beast::error_code ec) {
            const auto self = weak.lock();
            if (!self) return;
            self->armed_ = false;
            if (ec) {
                // Cancelled when the last user went; one may have come since. (No other error is
                // expected of a wait on these descriptors; it is not retried in a loop.)
                if (ec == net::error::operation_aborted && self->users_ > 0) self->arm();
                return;
            }
            self->readable();
        });
    }

    std::size_t users_ = 0;
    bool armed_ = false;
};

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

    explicit Poller(net::io_context& io) : WatchedDescriptor(io, new_epoll()) {}

    // Watches `fd` for `target` until remove(); false (errno set) if it cannot be watched.
    bool add(int fd, Target* target) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        ev.data.ptr = target;
        if (::epoll_ctl(instance_.native_handle(), EPOLL_CTL_ADD, fd, &ev) != 0) return false;
        add_user();
        return true;
    }

    void remove(int fd) {
        ::epoll_ctl(instance_.native_handle(), EPOLL_CTL_DEL, fd, nullptr);
        remove_user();
    }

private:
    static constexpr int kEvents = 128;

    static int new_epoll() {
        const int fd = ::epoll_create1(EPOLL_CLOEXEC);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
        return fd;
    }

    void readable() override {
        epoll_event events[kEvents];
        const int n = ::epoll_wait(instance_.native_handle(), events, kEvents, 0);
        for (int i = 0; i < n; i++) static_cast<Target*>(events[i].data.ptr)->ready(events[i].events);
        // More may be ready when the array came back full; other work gets its turn first.
        if (n == kEvents) later<Poller>([](Poller& self) { self.readable(); });
        else wait_again();
    }
};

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

    // What one write of a session hands to the kernel: kept until it completes. The payloads it
    // points into stay in the session's queue until then (only a completed write takes frames off
    // it); the control bytes are copied, as more may be appended to them meanwhile.
    struct Write {
        static constexpr std::size_t kBatch = 16;
        msghdr msg{};
        std::array<iovec, 2 * kBatch + 3> iov{};
        char headers[kBatch + 1][10]{};
        std::string control;        // a copy of the control bytes written
        bool resume = false;
        std::size_t count = 0;
        std::size_t frame = 0;
    };

    // The io_context watches a copy of the ring's descriptor (it closes what it watches).
    RingLoop(net::io_context& io, std::unique_ptr<Uring> ring)
        : WatchedDescriptor(io, ::dup(ring->fd())), ring_(std::move(ring)) {}

    // A target starts or stops using the ring; the io_context waits on it only while one does.
    void attach() { add_user(); }
    void detach() { remove_user(); }

    bool receive(int fd, Target* target) {
        io_uring_sqe* sqe = ring_->next_entry();
        if (!sqe) return false;
        sqe->opcode = IORING_OP_RECV;
        sqe->fd = fd;
        sqe->ioprio = IORING_RECV_MULTISHOT;
        sqe->flags = IOSQE_BUFFER_SELECT;
        sqe->buf_group = Uring::kBufferGroup;
        sqe->user_data = reinterpret_cast<std::uintptr_t>(target) | kReceive;
        submit_soon();
        return true;
    }

    bool send(int fd, Write& write, Target* target) {
        io_uring_sqe* sqe = ring_->next_entry();
        if (!sqe) return false;
        write.msg.msg_iov = write.iov.data();
        write.msg.msg_iovlen = write.count;
        sqe->opcode = IORING_OP_SENDMSG;
        sqe->fd = fd;
        sqe->addr = reinterpret_cast<std::uintptr_t>(&write.msg);
        sqe->msg_flags = MSG_NOSIGNAL;
        sqe->user_data = reinterpret_cast<std::uintptr_t>(target) | kSend;
        submit_soon();
        return true;
    }

    std::unique_ptr<Write> take_write() {
        if (spare_.empty()) return std::make_unique<Write>();
        auto w = std::move(spare_.back());
        spare_.pop_back();
        return w;
    }

    void give_back(std::unique_ptr<Write> w) {
        if (!w || spare_.size() >= kSpareWrites) return;
        w->control.clear();
        w->resume = false;
        w->count = w->frame = 0;
        spare_.push_back(std::move(w));
    }

private:
    static constexpr std::uintptr_t kReceive = 0, kSend = 1, kKinds = 7;
    static constexpr int kCompletionsPerTurn = 512;
    static constexpr std::size_t kSpareWrites = 64;

    void readable() override { turn(); }

    // Entries queued outside a turn (a frame from another node, a ping, a new session) go out
    // once the current handler is done.
    void submit_soon() {
        if (in_turn_ || submit_posted_) return;
        submit_posted_ = true;
        later<RingLoop>([](RingLoop& self) {
            self.submit_posted_ = false;
            if (!self.in_turn_) self.turn();
        });
    }

    void turn() {
        in_turn_ = true;
        int handled = 0;
        for (;;) {
            while (handled < kCompletionsPerTurn) {
                const io_uring_cqe* cqe = ring_->peek();
                if (!cqe) break;
                const std::uint64_t data = cqe->user_data;
                const int res = cqe->res;
                const unsigned flags = cqe->flags;
                ring_->consume();
                handled++;
                dispatch(data, res, flags);
            }
            if (ring_->pending() > 0 || ring_->work_waiting()) {
                if (!ring_->submit()) {
                    // Not expected of a working ring (the queue has room for what was taken);
                    // retried on the next turn rather than in a loop here.
                    std::cerr << "ambly-relay: io_uring submit failed: " << std::strerror(errno) << '\n';
                    break;
                }
            }
            if (handled >= kCompletionsPerTurn || !ring_->peek()) break;
        }
        in_turn_ = false;
        if (handled >= kCompletionsPerTurn && ring_->peek()) {
            // More are waiting; other work gets its turn first.
            submit_posted_ = true;
            later<RingLoop>([](RingLoop& self) {
                self.submit_posted_ = false;
                self.turn();
            });
        } else {
            wait_again();
        }
    }

    void dispatch(std::uint64_t data, int res, unsigned flags) {
        auto* target = reinterpret_cast<Target*>(static_cast<std::uintptr_t>(data) & ~kKinds);
        if ((data & kKinds) == kSend) return target->sent(res);
        if (flags & IORING_CQE_F_BUFFER) {
            const unsigned id = flags >> IORING_CQE_BUFFER_SHIFT;
            if (res > 0) target->received(ring_->buffer(id), static_cast<std::size_t>(res));
            ring_->recycle(id);
        }
        if (!(flags & IORING_CQE_F_MORE)) target->receive_ended(res);
    }

    std::unique_ptr<Uring> ring_;
    std::vector<std::unique_ptr<Write>> spare_;
    bool in_turn_ = false;
    bool submit_posted_ = false;
};

// The deadlines of every WebSocket session, checked by one timer rather than one per session (or
// one re-armed on every message): the first "hello" within `hello_deadline`, and the idle rule —
// a session silent for half of `idle_timeout` gets a ping, one silent for all of it is closed.
// Each is met within one tick (an eighth of the shorter bound, 100 ms to 1 s). It ticks only while
// there are sessions, so a shutting-down io_context still runs out of work.
class Watch : public std::enable_shared_from_this<Watch> {
public:
    explicit Watch(Shared& shared) : timer_(shared.io) {
        const auto shortest = std::min<Clock::duration>(shared.limits.hello_deadline, shared.limits.idle_timeout / 2);
        tick_ = std::clamp<Clock::duration>(shortest / 8, std::chrono::milliseconds(100), std::chrono::seconds(1));
    }

    void add(WsSession* session, std::uint32_t& slot) {
        slot = static_cast<std::uint32_t>(sessions_.size());
        sessions_.push_back(session);
        if (!armed_) arm();
    }

    void remove(std::uint32_t slot);

private:
    void arm() {
        armed_ = true;
        timer_.expires_after(tick_);
        timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
            const auto self = weak.lock();
            if (!self || ec) return;  // cancelled: remove() or a newer arm() owns `armed_`
            self->armed_ = false;
            self->sweep();
            if (!self->sessions_.empty()) self->arm();
        });
    }

    void sweep();

    net::steady_timer timer_;
    Clock::duration tick_{};
    bool armed_ = false;
    std::vector<WsSession*> sessions_;
};

namespace {

ClientAddress address_of(const Socket& socket) {
    beast::error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    return classify(ec ? net::ip::address() : peer.address());
}

// A session's outgoing frames, oldest first: a vector and the index of its front, so that an empty
// queue costs no heap (std::deque holds a 512-byte block even when empty).
class FrameQueue {
public:
    void push_back(const Frame& frame) { items_.push_back(frame); }
    const Frame& front() const { return items_[head_]; }
    const Frame& at(std::size_t i) const { return items_[head_ + i]; }
    const Frame& back() const { return items_.back(); }
    void pop_front() {
        items_[head_++].reset();
        if (head_ == items_.size()) clear();
    }
    void pop_back() {
        items_.pop_back();
        if (head_ == items_.size()) clear();
    }

private:
    void clear() {
        head_ = 0;
        if (items_.capacity() > 8) std::vector<Frame>().swap(items_);
        else items_.clear();
    }
    std::vector<Frame> items_;
    std::size_t head_ = 0;
};

// One WebSocket client on a bare socket descriptor, framed by the relay's own code (websocket.hpp)
// and watched by the Poller. When the socket is readable it is read into the server's one scratch
// buffer, so a quiet client holds no read buffer, and a read that comes back short needs no second
// read to learn that the socket is drained. Writing goes straight to the socket, several queued
// frames in one call, and resumes when the Poller says there is room. Where the server has a
// RingLoop instead, the ring receives into its shared buffers and takes one write at a time (the
// "_on_ring" functions); framing, limits and closing are the same.
class WsSession : public Stoppable,
                  public ClientSink,
                  public Poller::Target,
                  public RingLoop::Target,
                  public std::enable_shared_from_this<WsSession> {
public:
    WsSession(int fd, Shared& shared, ClientAddress from)
        : fd_(fd),
          shared_(shared),
          from_(std::move(from)),
          reader_(shared.limits.max_frame_bytes),
          messages_(shared.limits.messages),
          last_heard_(Clock::now()) {}

    // Answers the upgrade (`accept` is the Sec-WebSocket-Accept value) and starts reading, first
    // whatever the client sent after its request (`early`).
    void run(const std::string& accept, std::string_view early) {
        shared_.open[this] = weak_from_this();
        shared_.sockets_by_address[from_.key]++;
        shared_.metrics.connections++;
        shared_.metrics.connections_total++;
        counted_ = true;

        if (!shared_.watch) shared_.watch = std::make_shared<Watch>(shared_);
        watch_ = shared_.watch;
        hello_by_ = Clock::now() + shared_.limits.hello_deadline;
        watch_->add(this, watch_slot_);
        watched_ = true;

        self_ = shared_from_this();  // until finish()
        // Through the ring the kernel waits for the socket itself: the descriptor is a blocking one.
        const bool ring = shared_.ring != nullptr;
        const int flags = ::fcntl(fd_, F_GETFL);
        if (flags < 0 || ::fcntl(fd_, F_SETFL, ring ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) != 0) return finish();
        if (ring) {
            ring_ = shared_.ring;
            ring_->attach();
            on_ring_ = true;
        } else {
            if (!shared_.poller) shared_.poller = std::make_shared<Poller>(shared_.io);
            poller_ = shared_.poller;
            if (!poller_->add(fd_, this)) return finish();
            polled_ = true;
        }
        control_ = ws::upgrade_answer(accept, "ambly-relay");
        flush();
        if (!early.empty()) {
            std::string bytes(early);
            consume(bytes.data(), bytes.size());
        }
        if (on_ring_) receive_on_ring();
        else net::post(shared_.io, [self = shared_from_this()] { self->read_now(); });
    }

    ~WsSession() override {
        if (on_ring_) ring_->detach();
        unwatch();
        if (fd_ >= 0) ::close(fd_);
    }

    void send(const Frame& frame) override {
        if (closing_ || done_) return;
        if (queued_ >= shared_.limits.max_queued_frames ||
            queued_bytes_ + frame->size() > shared_.limits.max_queued_bytes) {
            // The client stopped reading: let it go rather than hold its backlog.
            shared_.metrics.closes["slow_reader"]++;
            abort();
            return;
        }
        queue_.push_back(frame);
        queued_++;
        queued_bytes_ += frame->size();
        flush();
    }

    void close_with(unsigned short code, const std::string& reason) override {
        if (closing_ || done_) return;
        begin_close(ws::close_frame(code, reason));
    }

    void stop() override {
        if (!closing_ && !done_) shared_.metrics.closes["shutdown"]++;
        close_with(kCloseGoingAway, "relay shutting down");
    }

    void kill() override { abort(); }

    // ---- through the ring

    void received(char* data, std::size_t size) override {
        if (done_) return;
        consume(data, size);
    }

    void receive_ended(int res) override {
        ring_ops_--;
        if (done_) return ring_released();
        if (aborted_) return finish();
        // Stopped early by the kernel (no free buffer, or a full completion queue): armed again,
        // the bytes still waiting in the socket come with the next receive.
        if (res > 0 || res == -ENOBUFS) return receive_on_ring();
        finish();  // the client went (0) or the connection broke
    }

    void sent(int res) override {
        ring_ops_--;
        std::unique_ptr<RingLoop::Write> write = std::move(writing_);
        if (done_) {
            ring_->give_back(std::move(write));
            return ring_released();
        }
        if (res <= 0 && res != -EINTR && res != -EAGAIN) {
            ring_->give_back(std::move(write));
            return abort();
        }
        if (res > 0) advance(static_cast<std::size_t>(res), write->resume, write->control.size());
        ring_->give_back(std::move(write));
        flush();
    }

    void ready(std::uint32_t events) override {
        if (done_) return;
        if ((events & EPOLLOUT) && write_waiting_) {
            write_waiting_ = false;
            flush();
        }
        if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) read_now();
    }

    // Called by the Watch about once a tick. Never ends the session itself: abort() shuts the
    // socket and posts the end, so the Watch's walk over its sessions is not disturbed.
    void check(Clock::time_point now) {
        if (done_) return;
        if (!hello_seen_ && now >= hello_by_) {
            hello_seen_ = true;  // judged once
            if (!shared_.registry.has_hello(*this)) refuse(kClosePolicy, "hello first", "no_hello");
        }
        if (closing_) {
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

private:
    // Pings and pongs waiting for a client that does not read are bounded too: 4 KiB of them,
    // and room after them for a close frame.
    static constexpr std::size_t kMaxControlBytes = 4096 + 256;
    // Queued frames written by one system call at most.
    static constexpr std::size_t kBatch = RingLoop::Write::kBatch;
    // Reads in a row before other sockets get their turn.
    static constexpr int kReadsPerTurn = 4;

    void refuse(unsigned short code, const std::string& reason, const std::string& metric) {
        if (closing_ || done_) return;
        shared_.metrics.closes[metric]++;
        close_with(code, reason);
    }

    void heard(Clock::time_point now) {
        last_heard_ = now;
        ping_sent_ = false;
    }

    // ---- the ring's side of reading, writing and ending

    void receive_on_ring() {
        if (done_) return;
        if (!ring_->receive(fd_, static_cast<RingLoop::Target*>(this))) return abort();
        ring_ops_++;
    }

    // One write at a time: the rest of a frame a full socket cut off, then control frames, then
    // queued frames, as flush() lays them out. The frames stay queued until the write completes
    // (nothing else takes them off the queue through the ring), a copy of the control bytes stays
    // with the write.
    void flush_on_ring() {
        if (writing_ || done_ || aborted_) return;
        if (!close_frame_.empty() && queued_ == 0) {
            control_ += close_frame_;
            std::string().swap(close_frame_);
        }
        std::unique_ptr<RingLoop::Write> w = ring_->take_write();
        const auto add = [&](const char* data, std::size_t size) {
            if (size == 0) return;
            w->iov[w->count++] = iovec{const_cast<char*>(data), size};
        };
        const auto add_frame = [&](std::size_t index, std::size_t skip) {
            const Frame& payload = queue_.at(index);
            char* header = w->headers[w->frame];
            const std::size_t h = ws::frame_header(ws::Opcode::text, payload->size(), header);
            if (skip < h) add(header + skip, h - skip);
            const std::size_t from = skip > h ? skip - h : 0;
            add(payload->data() + from, payload->size() - from);
            w->frame++;
        };
        w->resume = front_sent_ > 0;
        if (w->resume) add_frame(0, front_sent_);
        w->control.assign(control_, control_sent_, std::string::npos);
        add(w->control.data(), w->control.size());
        for (std::size_t i = w->frame; i < queued_ && w->frame <= kBatch; i++) add_frame(i, 0);
        if (w->count == 0) {
            ring_->give_back(std::move(w));
            if (close_queued_ && !close_sent_ && control_.empty() && close_frame_.empty()) on_close_sent();
            return;
        }
        if (!ring_->send(fd_, *w, static_cast<RingLoop::Target*>(this))) {
            ring_->give_back(std::move(w));
            return abort();
        }
        writing_ = std::move(w);
        ring_ops_++;
    }

    // The session has finished and its last ring operation has completed.
    void ring_released() {
        if (ring_ops_ > 0 || !done_ || !on_ring_) return;
        on_ring_ = false;
        ring_->detach();
        ::close(fd_);
        fd_ = -1;
        net::post(shared_.io, [self = std::move(self_)] {});
    }

    // ---- reading

    void read_now() {
        for (int round = 0; round < kReadsPerTurn; round++) {
            if (done_) return;
            if (aborted_) return finish();
            std::vector<char>& scratch = shared_.scratch;
            const ssize_t n = ::recv(fd_, scratch.data(), scratch.size(), 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;  // drained
                return finish();                                      // reset
            }
            if (n == 0) return finish();  // the client went
            consume(scratch.data(), static_cast<std::size_t>(n));
            // Short: the socket was drained, and anything arriving later is a new edge.
            if (static_cast<std::size_t>(n) < scratch.size()) {
                if (aborted_) finish();
                return;
            }
        }
        net::post(shared_.io, [self = shared_from_this()] { self->read_now(); });
    }

    void consume(char* data, std::size_t size) {
        if (failed_) return;  // dropped unread
        if (const auto code = reader_.read(data, size, [this](const ws::Message& m) { on_message(m); }))
            fail(code);
    }

    void on_message(const ws::Message& m) {
        const auto now = Clock::now();
        heard(now);
        switch (m.op) {
        case ws::Opcode::ping:
            if (!closing_) queue_control(ws::control_frame(ws::Opcode::pong, m.payload));
            return;
        case ws::Opcode::pong:
            return;
        case ws::Opcode::close:
            close_received_ = true;
            // Answered with the client's own code; a close frame already on its way answers it too.
            if (!closing_) begin_close(m.code ? ws::close_frame(m.code, {}) : ws::control_frame(ws::Opcode::close, {}));
            else if (close_sent_) abort();  // both sides have closed
            return;
        default:
            if (!closing_) handle_message(m.op == ws::Opcode::text, m.payload, now);
        }
    }

    void handle_message(bool text_frame, std::string_view text, Clock::time_point now) {
        if (!messages_.take(now)) return refuse(kClosePolicy, "too many messages", "message_rate");
        // A socket stays registered from its first accepted hello until it closes (a refused or
        // replaced one is closing, and closing sockets' frames are not handled).
        const bool hello_done = registered_;
        if (!text_frame) {
            if (!hello_done) return refuse(kClosePolicy, "hello first", "no_hello");
            shared_.metrics.drops["binary"]++;
            return;
        }
        ClientMessage msg = parse_client_message(text);
        if (auto* hello = std::get_if<Hello>(&msg)) {
            if (auto refusal = shared_.registry.hello(*this, *hello, from_, now))
                return refuse(refusal->code, refusal->reason, refusal->metric);
            hello_seen_ = true;
            registered_ = true;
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

    // The client broke the framing: a close frame with the code, then whatever it still sends is
    // read and dropped until it closes (closing at once could reset the connection before the
    // client has read why).
    void fail(std::uint16_t code) {
        if (done_) return;
        shared_.metrics.closes[code == ws::kCloseTooBig ? "frame_too_big" : "bad_frame"]++;
        failed_ = true;
        if (!closing_) begin_close(ws::close_frame(code, {}));
        else if (close_sent_) half_close();
    }

    // ---- closing

    // Frames not yet on their way are dropped (the one being written finishes first), the close
    // frame goes next, and the client has the handshake time to answer it.
    void begin_close(std::string frame) {
        closing_ = true;
        close_by_ = Clock::now() + shared_.limits.handshake_timeout;
        close_queued_ = true;
        if (on_ring_) {
            // Through the ring one write is in flight at a time and what is queued behind it goes
            // next: all of it counts as on its way (epoll writes it at once when there is room),
            // and the close frame goes once it is written. A client that reads none of it meets
            // the handshake time.
            close_frame_ = std::move(frame);
            return flush();
        }
        const std::size_t keep = front_sent_ > 0 ? 1u : 0u;
        while (queued_ > keep) {
            queued_bytes_ -= queue_.back()->size();
            queue_.pop_back();
            queued_--;
        }
        queue_control(std::move(frame));
    }

    void on_close_sent() {
        close_sent_ = true;
        if (failed_) half_close();
        else if (close_received_) abort();  // both sides have closed
    }

    void half_close() { ::shutdown(fd_, SHUT_WR); }

    // ---- writing

    void queue_control(std::string bytes) {
        if (done_) return;
        if (control_.size() - control_sent_ + bytes.size() > kMaxControlBytes) {
            shared_.metrics.closes["slow_reader"]++;
            return abort();
        }
        control_ += bytes;
        flush();
    }

    // Writes what it can without waiting: the rest of a frame a full socket cut off, then control
    // frames (the upgrade answer first of all), then queued frames.
    void flush() {
        if (on_ring_) return flush_on_ring();
        while (!write_waiting_ && !done_ && !aborted_) {
            std::array<iovec, 2 * kBatch + 3> iov;
            char headers[kBatch + 1][10];
            std::size_t count = 0, total = 0, frame = 0;
            const auto add = [&](const char* data, std::size_t size) {
                if (size == 0) return;
                iov[count++] = iovec{const_cast<char*>(data), size};
                total += size;
            };
            const auto add_frame = [&](std::size_t index, std::size_t skip) {
                const std::string& payload = *queue_.at(index);
                char* header = headers[frame];
                const std::size_t h = ws::frame_header(ws::Opcode::text, payload.size(), header);
                if (skip < h) add(header + skip, h - skip);
                const std::size_t from = skip > h ? skip - h : 0;
                add(payload.data() + from, payload.size() - from);
                frame++;
            };
            const bool resume = front_sent_ > 0;
            if (resume) add_frame(0, front_sent_);
            add(control_.data() + control_sent_, control_.size() - control_sent_);
            for (std::size_t i = frame; i < queued_ && frame <= kBatch; i++) add_frame(i, 0);
            if (count == 0) break;

            msghdr msg{};
            msg.msg_iov = iov.data();
            msg.msg_iovlen = count;
            const ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    write_waiting_ = true;  // the Poller says when there is room
                    return;
                }
                return abort();
            }
            advance(static_cast<std::size_t>(sent), resume, control_.size() - control_sent_);
        }
        if (close_queued_ && !close_sent_ && control_.empty() && !aborted_ && !done_) on_close_sent();
    }

    // Takes `sent` bytes off the front, in the order flush() laid them out (`control` bytes of
    // control frames among them at most).
    void advance(std::size_t sent, bool resume, std::size_t control) {
        const auto frame_bytes = [this] {
            const std::size_t size = queue_.front()->size();
            return ws::header_size(size) + size;
        };
        if (resume) {
            const std::size_t rest = frame_bytes() - front_sent_;
            if (sent < rest) {
                front_sent_ += sent;
                return;
            }
            sent -= rest;
            pop_front();
        }
        control = std::min(sent, control);
        control_sent_ += control;
        sent -= control;
        if (control_sent_ == control_.size()) {
            // Given back, not kept: the upgrade answer alone would outgrow the string's own room.
            std::string().swap(control_);
            control_sent_ = 0;
        }
        while (sent > 0) {
            const std::size_t whole = frame_bytes();
            if (sent < whole) {
                front_sent_ = sent;
                return;
            }
            sent -= whole;
            pop_front();
        }
    }

    void pop_front() {
        queued_bytes_ -= queue_.front()->size();
        queue_.pop_front();
        queued_--;
        front_sent_ = 0;
    }

    // Ends the session soon, from its own handler: never from inside the registry or the Watch.
    void abort() {
        closing_ = true;
        if (aborted_ || done_) return;
        aborted_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        net::post(shared_.io, [self = shared_from_this()] { self->finish(); });
    }

    // Runs once, when the socket is finished with: the read loop has ended.
    void finish() {
        if (done_) return;
        done_ = true;
        closing_ = true;
        if (polled_) poller_->remove(fd_);
        polled_ = false;
        // Operations still in the ring end once the socket is shut; the descriptor is closed
        // after that, as the kernel still holds the socket for them.
        if (ring_ops_ > 0) ::shutdown(fd_, SHUT_RDWR);
        unwatch();
        shared_.registry.leave(*this);
        release();
        if (on_ring_) return ring_released();
        // The last reference goes after the Poller's batch that may still name this session.
        net::post(shared_.io, [self = std::move(self_)] {});
    }

    void unwatch() {
        if (!watched_) return;
        watched_ = false;
        watch_->remove(watch_slot_);
    }

    void release() {
        if (!counted_) return;
        counted_ = false;
        shared_.metrics.connections--;
        shared_.forget(this);
        if (auto it = shared_.sockets_by_address.find(from_.key); it != shared_.sockets_by_address.end()) {
            if (--it->second == 0) shared_.sockets_by_address.erase(it);
        }
    }

    friend class ambly::relay::Watch;

    int fd_;
    Shared& shared_;
    ClientAddress from_;
    ws::FrameReader reader_;
    TokenBucket messages_;
    std::shared_ptr<Watch> watch_;  // outlives the session even if the server goes first
    std::shared_ptr<Poller> poller_;
    std::shared_ptr<RingLoop> ring_;
    std::unique_ptr<RingLoop::Write> writing_;  // the write in the ring, if any
    std::shared_ptr<WsSession> self_;  // keeps the session while the Poller watches it
    Clock::time_point hello_by_;
    Clock::time_point last_heard_;
    Clock::time_point close_by_;
    FrameQueue queue_;
    std::size_t queued_bytes_ = 0;
    std::size_t front_sent_ = 0;    // bytes of the front frame already written (its header included)
    std::string control_;            // control frames (and the upgrade answer) to write next
    std::string close_frame_;        // through the ring: the close frame, once the queue is written
    std::size_t control_sent_ = 0;
    std::uint32_t queued_ = 0;
    std::uint8_t ring_ops_ = 0;           // operations in the ring that name this session
    bool on_ring_ = false;
    std::uint32_t watch_slot_ = 0;
    bool watched_ = false;
    bool hello_seen_ = false;  // the hello deadline no longer applies
    bool registered_ = false;  // the registry holds this socket
    bool ping_sent_ = false;
    bool write_waiting_ = false;
    bool polled_ = false;
    bool aborted_ = false;  // shut down; finish() is on its way
    bool closing_ = false;
    bool close_queued_ = false;
    bool close_sent_ = false;
    bool close_received_ = false;
    bool failed_ = false;  // the client broke the framing: its bytes are dropped
    bool done_ = false;
    bool counted_ = false;
};

// One plain HTTP connection: reads requests in turn (keep-alive), answers each from the routes,
// and hands a WebSocket upgrade on "/ws" over to a WsSession.
class HttpSession : public Stoppable, public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(Socket&& socket, Shared& shared, ClientAddress from)
        : stream_(std::move(socket)), shared_(shared), from_(std::move(from)) {}

    ~HttpSession() override { shared_.forget(this); }

    void run() {
        shared_.open[this] = weak_from_this();
        read_next();
    }

    void stop() override {
        beast::error_code ec;
        stream_.socket().shutdown(Socket::shutdown_both, ec);
        stream_.close();
    }

    void kill() override { stop(); }

private:
    void read_next() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(shared_.limits.max_http_header_bytes));
        parser_->body_limit(shared_.limits.max_http_body_bytes);
        stream_.expires_after(shared_.limits.http_timeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

    void on_read(beast::error_code ec) {
        if (ec == http::error::body_limit || ec == http::error::header_limit) {
            Response res(ec == http::error::body_limit ? http::status::payload_too_large
                                                       : http::status::request_header_fields_too_large,
                         11);
            res.keep_alive(false);
            res.prepare_payload();
            return write(std::move(res));
        }
        if (ec) return stop();
        Request request = parser_->release();
        const ClientAddress from = client_of(request);
        const std::string_view target(request.target().data(), request.target().size());
        if (websocket::is_upgrade(request) && target.substr(0, target.find('?')) == "/ws")
            return upgrade(std::move(request), from);
        if (shared_.stopping) request.keep_alive(false);
        write(shared_.routes.handle(request, from, Clock::now()));
    }

    // The socket's address, or behind the trusted proxy the client it forwards for.
    ClientAddress client_of(const Request& request) const {
        if (shared_.trusted_proxy.empty() || from_.exact != shared_.trusted_proxy) return from_;
        const auto header = request.find("X-Forwarded-For");
        if (header == request.end()) return from_;
        const auto forwarded = last_forwarded(std::string_view(header->value().data(), header->value().size()));
        return forwarded ? classify(*forwarded) : from_;
    }

    void upgrade(Request request, const ClientAddress& from) {
        // An upgrade refused is answered in plain HTTP and the connection ends.
        const auto refuse = [&](http::status status, const char* body, http::field field = http::field::unknown,
                                const char* value = "") {
            Response res(status, request.version());
            if (field != http::field::unknown) res.set(field, value);
            res.keep_alive(false);
            res.body() = body;
            res.prepare_payload();
            write(std::move(res));
        };
        const auto here = shared_.sockets_by_address.find(from.key);
        const std::size_t mine = here == shared_.sockets_by_address.end() ? 0 : here->second;
        if (shared_.stopping || shared_.metrics.connections >= shared_.limits.max_connections ||
            mine >= shared_.limits.max_connections_per_address) {
            shared_.metrics.closes["connection_limit"]++;
            return refuse(http::status::service_unavailable, "too many connections\n", http::field::retry_after, "30");
        }
        // The opening handshake, as a server must check it.
        if (request[http::field::sec_websocket_version] != "13")
            return refuse(http::status::upgrade_required, "WebSocket version 13 only\n",
                          http::field::sec_websocket_version, "13");
        const auto key = request[http::field::sec_websocket_key];
        const auto accept = ws::accept_key(std::string_view(key.data(), key.size()));
        if (!accept) return refuse(http::status::bad_request, "bad Sec-WebSocket-Key\n");
        stream_.expires_never();
        // Whatever the client sent after its request belongs to the WebSocket.
        const auto early = buffer_.data();
        const std::string_view early_bytes(static_cast<const char*>(early.data()), early.size());
        Socket socket = stream_.release_socket();
        beast::error_code ec;
        const int fd = socket.release(ec);
        if (ec) return;
        std::make_shared<WsSession>(fd, shared_, from)->run(*accept, early_bytes);
    }

    void write(Response res) {
        auto held = std::make_shared<Response>(std::move(res));
        stream_.expires_after(shared_.limits.http_timeout);
        http::async_write(stream_, *held, [self = shared_from_this(), held](beast::error_code ec, std::size_t) {
            if (ec || !held->keep_alive() || self->shared_.stopping) return self->stop();
            self->read_next();
        });
    }

    HttpStream stream_;
    Shared& shared_;
    ClientAddress from_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

void Watch::remove(std::uint32_t slot) {
    // Swap with the last: its slot moves.
    WsSession* last = sessions_.back();
    sessions_[slot] = last;
    last->watch_slot_ = slot;
    sessions_.pop_back();
    // Nothing left to watch: a pending tick would keep a shutting-down io_context running.
    if (sessions_.empty() && armed_) {
        armed_ = false;
        timer_.cancel();
    }
}

void Watch::sweep() {
    const auto now = Clock::now();

    // Closing sessions leave the list only from their own completion handlers, never from check().
    for (std::size_t i = 0; i < sessions_.size(); i++) sessions_[i]->check(now);
}

// Accepts connections; a failing accept (out of file descriptors) is retried after a pause.
class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(Shared& shared, const tcp::endpoint& endpoint)
        : shared_(shared), acceptor_(shared.io.get_executor()), retry_(shared.io) {
        acceptor_.open(endpoint.protocol());
        acceptor_.set_option(net::socket_base::reuse_address(true));
        acceptor_.bind(endpoint);
        acceptor_.listen(net::socket_base::max_listen_connections);
    }

    tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

    void run() { accept_next(); }

    void stop() {
        beast::error_code ec;
        acceptor_.close(ec);
        retry_.cancel();
    }

private:
    void accept_next() {
        acceptor_.async_accept([self = shared_from_this()](beast::error_code ec, Socket socket) {
            self->on_accept(ec, std::move(socket));
        });
    }

    void on_accept(beast::error_code ec, Socket socket) {
        if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
        if (ec) {
            retry_.expires_after(std::chrono::milliseconds(200));
            retry_.async_wait([self = shared_from_this()](beast::error_code wait_ec) {
                if (!wait_ec) self->accept_next();
            });
            return;
        }
        const std::size_t ceiling = shared_.limits.max_connections + shared_.limits.max_connections / 10 + 64;
        if (shared_.open.size() < ceiling) {
            beast::error_code opt_ec;
            socket.set_option(tcp::no_delay(true), opt_ec);
            ClientAddress from = address_of(socket);
            std::make_shared<HttpSession>(std::move(socket), shared_, std::move(from))->run();
        }
        accept_next();
    }

    Shared& shared_;
    Acceptor acceptor_;
    net::steady_timer retry_;
};

namespace {

std::unique_ptr<Presence> make_presence(net::io_context& io, const Config& config, Metrics& metrics) {
    if (config.redis.empty()) return std::make_unique<MemoryPresence>();
    return std::make_unique<RedisPresence>(io, parse_redis_url(config.redis), metrics);
}

}  // namespace

Server::Server(net::io_context& io, const Config& config, const std::filesystem::path& data_dir)
    : io_(io),
      config_(config),
      store_(data_dir / "relay.db"),
      rule_(with_places(std::make_unique<OfficeAndNetworkRule>(), config.geo_db)),
      presence_(make_presence(io, config_, metrics_)),
      redis_(dynamic_cast<RedisPresence*>(presence_.get())),
      registry_(*rule_, *presence_, metrics_, config_.limits),
      routes_(store_, metrics_, registry_, config_.limits),
      shared_{io, config_.limits, metrics_, registry_, routes_, config_.trusted_proxy, false, {}, {}, {}, {}, {}, {}},
      cleanup_(io),
      grace_(io) {
    beast::error_code ec;
    const auto address = net::ip::make_address(config_.address, ec);
    if (ec) throw std::runtime_error("not an IP address: " + config_.address);
    try {
        listener_ = std::make_shared<Listener>(shared_, tcp::endpoint(address, config_.port));
    } catch (const boost::system::system_error& e) {
        throw std::runtime_error("cannot listen on " + config_.address + " port " + std::to_string(config_.port) +
                                 ": " + e.code().message());
    }
}

Server::~Server() = default;

tcp::endpoint Server::endpoint() const { return listener_->endpoint(); }

void Server::start() {
    // AMBLY_RELAY_IO: "auto" (or unset) takes io_uring where the kernel offers it, else epoll;
    // "epoll" or "io_uring" insists on one.
    const char* choice = std::getenv("AMBLY_RELAY_IO");
    const std::string io = choice && *choice ? choice : "auto";
    if (io != "auto" && io != "epoll" && io != "io_uring")
        throw std::runtime_error("AMBLY_RELAY_IO is \"" + io + "\"; use auto, epoll or io_uring");
    if (io == "epoll") {
        socket_io_ = "epoll (AMBLY_RELAY_IO=epoll)";
    } else if (std::string why; auto ring = Uring::open(1024, &why)) {
        shared_.ring = std::make_shared<RingLoop>(io_, std::move(ring));
        socket_io_ = "io_uring";
    } else if (io == "io_uring") {
        throw std::runtime_error("AMBLY_RELAY_IO=io_uring, but " + why);
    } else {
        socket_io_ = "epoll (" + why + ")";
    }
    listener_->run();
    if (redis_) redis_->start();
    forget_old();
}

void Server::forget_old() {
    if (config_.limits.keep_days > 0) {
        try {
            store_.forget_before(utc_now_text(static_cast<long long>(config_.limits.keep_days) * 86400));
        } catch (const StoreError& e) {
            std::cerr << "ambly-relay: clean-up failed: " << e.what() << '\n';
        }
    }
    cleanup_.expires_after(std::chrono::hours(1));
    cleanup_.async_wait([this](beast::error_code ec) {
        if (!ec && !shared_.stopping) forget_old();
    });
}

void Server::shutdown(std::chrono::milliseconds grace) {
    if (shared_.stopping) return;
    shared_.stopping = true;
    listener_->stop();
    cleanup_.cancel();
    presence_->stop();
    std::vector<std::shared_ptr<Stoppable>> open;
    for (auto& [ptr, weak] : shared_.open)
        if (auto s = weak.lock()) open.push_back(std::move(s));
    for (auto& s : open) s->stop();
    if (shared_.open.empty()) return;
    shared_.drained = [this] { grace_.cancel(); };
    grace_.expires_after(grace);
    grace_.async_wait([this](beast::error_code ec) {
        if (ec) return;
        std::vector<std::shared_ptr<Stoppable>> left;
        for (auto& [ptr, weak] : shared_.open)
            if (auto s = weak.lock()) left.push_back(std::move(s));
        for (auto& s : left) s->kill();
    });
}

}  // namespace ambly::relay
