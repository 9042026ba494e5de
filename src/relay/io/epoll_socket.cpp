#include "io/epoll_socket.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "io/write_layout.hpp"

namespace ambly::relay {

EpollSocket::~EpollSocket() {
    if (fd_ >= 0) ::close(fd_);
}

bool EpollSocket::open(SocketUser& user) {
    user_ = &user;
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    if (!poller_->add(fd_, this)) return false;
    polled_ = true;
    return true;
}

void EpollSocket::read() { read_later(); }

void EpollSocket::read_later() {
    boost::asio::post(poller_->context(), [this, keep = user_->alive()] { read_now(); });
}

void EpollSocket::ready(std::uint32_t events) {
    if (closed_) return;
    if ((events & EPOLLOUT) && write_waiting_) {
        write_waiting_ = false;
        user_->written();
    }
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) read_now();
}

void EpollSocket::read_now() {
    bool got = false;
    const bool more = read_rounds(got);
    if (got && !closed_) user_->read_batch_end();
    if (more) read_later();
}

// Reads up to kReadsPerTurn times; true when the socket may hold more for a later turn. `got`:
// something was handed over.
bool EpollSocket::read_rounds(bool& got) {
    for (int round = 0; round < kReadsPerTurn; round++) {
        if (closed_ || unread_) return false;
        if (shut_) {
            user_->read_ended();
            return false;
        }
        std::vector<char>& scratch = poller_->scratch();
        const ssize_t n = ::recv(fd_, scratch.data(), scratch.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return false;  // drained
            user_->read_ended();                                        // reset
            return false;
        }
        if (n == 0) {
            user_->read_ended();  // the client went
            return false;
        }
        got = true;
        user_->received(scratch.data(), static_cast<std::size_t>(n));
        // Short: the socket was drained, and anything arriving later is a new edge.
        if (static_cast<std::size_t>(n) < scratch.size()) {
            if (shut_) user_->read_ended();
            return false;
        }
    }
    return true;
}

void EpollSocket::write(FrameQueue& queue) {
    WriteLayout layout;
    while (!write_waiting_ && !closed_ && !shut_) {
        layout.lay_out(queue, false);
        if (layout.count == 0) return;
        const ssize_t sent = ::sendmsg(fd_, &layout.message(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                write_waiting_ = true;  // the Poller says when there is room
                return;
            }
            return user_->broken();
        }
        layout.taken(queue, static_cast<std::size_t>(sent));
    }
}

void EpollSocket::shut_writing() { ::shutdown(fd_, SHUT_WR); }

void EpollSocket::shut() {
    shut_ = true;
    ::shutdown(fd_, SHUT_RDWR);
}

void EpollSocket::close(std::shared_ptr<void> keep) {
    closed_ = true;
    if (polled_) poller_->remove(fd_);
    polled_ = false;
    // The last reference goes after the Poller's batch that may still name this socket.
    boost::asio::post(poller_->context(), [keep = std::move(keep)] {});
}

}  // namespace ambly::relay
