#include "io/ring_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace ambly::relay {

RingSocket::~RingSocket() {
    if (attached_) ring_->detach();
    if (fd_ >= 0) ::close(fd_);
}

bool RingSocket::open(SocketUser& user) {
    user_ = &user;
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
    ring_->attach();
    attached_ = true;
    return true;
}

void RingSocket::read() {
    if (closed_ || unread_) return;
    if (!ring_->receive(fd_, this)) return user_->broken();
    receiving_ = true;
    operations_++;
}

void RingSocket::write(FrameQueue& queue) {
    if (writing_ || closed_ || shut_) return;
    std::unique_ptr<WriteLayout> w = ring_->take_write();
    w->lay_out(queue, true);
    if (w->count == 0) return ring_->give_back(std::move(w));
    if (!ring_->send(fd_, *w, this)) {
        ring_->give_back(std::move(w));
        return user_->broken();
    }
    queue_ = &queue;
    writing_ = std::move(w);
    operations_++;
}

void RingSocket::received(char* data, std::size_t size) {
    if (closed_) return;
    user_->received(data, size);
    // One completion is one read: the ring hands each buffer over on its own.
    if (!closed_) user_->read_batch_end();
}

void RingSocket::receive_ended(int res) {
    operations_--;
    receiving_ = false;
    if (closed_) return released();
    if (shut_) return user_->read_ended();
    // Cancelled (or it ended meanwhile): the session ends the connection in its own time.
    if (unread_) return;
    // Stopped early by the kernel (no free buffer, or a full completion queue): armed again, the
    // bytes still waiting in the socket come with the next receive.
    if (res > 0 || res == -ENOBUFS) return read();
    user_->read_ended();  // the client went (0) or the connection broke
}

void RingSocket::sent(int res) {
    operations_--;
    std::unique_ptr<WriteLayout> write = std::move(writing_);
    if (closed_) {
        ring_->give_back(std::move(write));
        return released();
    }
    if (res <= 0 && res != -EINTR && res != -EAGAIN) {
        ring_->give_back(std::move(write));
        return user_->broken();
    }
    if (res > 0) write->taken(*queue_, static_cast<std::size_t>(res));
    ring_->give_back(std::move(write));
    user_->written();
}

void RingSocket::shut_writing() { ::shutdown(fd_, SHUT_WR); }

// Without this the multishot receive would go on landing whatever a client flooding the relay
// writes in the ring's buffers, at the rate loopback or the network carries it, for the session to
// drop: gigabytes a second of the relay thread's time, and the kernel's.
void RingSocket::stop_reading() {
    if (unread_ || closed_ || shut_) return;
    // A cancel that cannot be queued (the ring refused a submission) leaves the receive as it
    // was: its bytes are dropped by the session until it lets the socket go.
    unread_ = !receiving_ || ring_->cancel_receive(this);
}

void RingSocket::shut() {
    shut_ = true;
    ::shutdown(fd_, SHUT_RDWR);
}

void RingSocket::close(std::shared_ptr<void> keep) {
    closed_ = true;
    keep_ = std::move(keep);
    // Operations still in the ring end once the socket is shut; the descriptor is closed after
    // that, as the kernel still holds the socket for them.
    if (operations_ > 0) ::shutdown(fd_, SHUT_RDWR);
    released();
}

void RingSocket::released() {
    if (operations_ > 0 || !closed_) return;
    if (attached_) {
        attached_ = false;
        ring_->detach();
        ::close(fd_);
        fd_ = -1;
    }
    boost::asio::post(ring_->context(), [keep = std::move(keep_)] {});
}

}  // namespace ambly::relay
