#include "io/epoll_poller.hpp"

#include <sys/epoll.h>

#include <cerrno>
#include <system_error>

namespace ambly::relay {

namespace {

int new_epoll() {
    const int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
    return fd;
}

}  // namespace

Poller::Poller(boost::asio::io_context& io) : WatchedDescriptor(io, new_epoll()) {}

bool Poller::add(int fd, Target* target) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = target;
    if (::epoll_ctl(instance_.native_handle(), EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    add_user();
    return true;
}

void Poller::remove(int fd) {
    ::epoll_ctl(instance_.native_handle(), EPOLL_CTL_DEL, fd, nullptr);
    remove_user();
}

void Poller::readable() {
    epoll_event events[kEvents];
    const int n = ::epoll_wait(instance_.native_handle(), events, kEvents, 0);
    if (batch_end_) batch_end_->hold();
    for (int i = 0; i < n; i++) static_cast<Target*>(events[i].data.ptr)->ready(events[i].events);
    if (batch_end_) batch_end_->release();
    // More may be ready when the array came back full; other work gets its turn first.
    if (n == kEvents) later<Poller>([](Poller& self) { self.readable(); });
    else wait_again();
}

}  // namespace ambly::relay
