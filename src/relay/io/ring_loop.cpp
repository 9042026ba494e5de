#include "io/ring_loop.hpp"

#include <linux/io_uring.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace ambly::relay {

RingLoop::RingLoop(boost::asio::io_context& io, std::unique_ptr<Uring> ring, Logger log)
    : WatchedDescriptor(io, ::dup(ring->fd())), ring_(std::move(ring)), log_(std::move(log)) {}

bool RingLoop::receive(int fd, Target* target) {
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

bool RingLoop::cancel_receive(Target* target) {
    io_uring_sqe* sqe = ring_->next_entry();
    if (!sqe) return false;
    sqe->opcode = IORING_OP_ASYNC_CANCEL;
    sqe->fd = -1;
    sqe->addr = reinterpret_cast<std::uintptr_t>(target) | kReceive;
    sqe->user_data = kCancel;  // names no target: its own completion is only passed over
    submit_soon();
    return true;
}

bool RingLoop::send(int fd, WriteLayout& write, Target* target) {
    io_uring_sqe* sqe = ring_->next_entry();
    if (!sqe) return false;
    sqe->opcode = IORING_OP_SENDMSG;
    sqe->fd = fd;
    sqe->addr = reinterpret_cast<std::uintptr_t>(&write.message());
    sqe->msg_flags = MSG_NOSIGNAL;
    sqe->user_data = reinterpret_cast<std::uintptr_t>(target) | kSend;
    submit_soon();
    return true;
}

std::unique_ptr<WriteLayout> RingLoop::take_write() {
    if (spare_.empty()) return std::make_unique<WriteLayout>();
    auto w = std::move(spare_.back());
    spare_.pop_back();
    return w;
}

void RingLoop::give_back(std::unique_ptr<WriteLayout> w) {
    if (!w || spare_.size() >= kSpareWrites) return;
    w->clear();
    spare_.push_back(std::move(w));
}

// Entries queued outside a turn (a frame from another node, a ping, a new session) go out once the
// current handler is done.
void RingLoop::submit_soon() {
    if (in_turn_ || submit_posted_) return;
    submit_posted_ = true;
    later<RingLoop>([](RingLoop& self) {
        self.submit_posted_ = false;
        if (!self.in_turn_) self.turn();
    });
}

void RingLoop::turn() {
    in_turn_ = true;
    int handled = 0;
    for (;;) {
        if (batch_end_) batch_end_->hold();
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
        if (batch_end_) batch_end_->release();  // its writes join this submission
        if (ring_->pending() > 0 || ring_->work_waiting()) {
            if (!ring_->submit()) {
                // Not expected of a working ring (the queue has room for what was taken); retried
                // on the next turn rather than in a loop here.
                log_(LogLevel::error, std::string("io_uring submit failed: ") + std::strerror(errno));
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

void RingLoop::dispatch(std::uint64_t data, int res, unsigned flags) {
    if ((data & kKinds) == kCancel) return;  // the receive it names ends with a completion of its own
    auto* target = reinterpret_cast<Target*>(static_cast<std::uintptr_t>(data) & ~kKinds);
    if ((data & kKinds) == kSend) return target->sent(res);
    if (flags & IORING_CQE_F_BUFFER) {
        const unsigned id = flags >> IORING_CQE_BUFFER_SHIFT;
        if (res > 0) target->received(ring_->buffer(id), static_cast<std::size_t>(res));
        ring_->recycle(id);
    }
    if (!(flags & IORING_CQE_F_MORE)) target->receive_ended(res);
}

}  // namespace ambly::relay
