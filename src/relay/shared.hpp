#pragma once

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include "address.hpp"
#include "limits.hpp"
#include "log.hpp"
#include "metrics.hpp"
#include "registry.hpp"
#include "routes.hpp"

namespace ambly::relay {

// Something the server can end at shutdown: an HTTP connection or a WebSocket session.
class Stoppable {
public:
    virtual ~Stoppable() = default;
    // Ends it politely (WebSocket: a close frame with "going away").
    virtual void stop() = 0;
    // Ends it now: the socket is closed under whatever is in progress.
    virtual void kill() = 0;
};

class DeadlineWatch;
class HttpSession;
class MemoryReturn;
class WsSession;

// What every connection of one server shares. Everything runs on the io_context's one thread.
struct Shared {
    boost::asio::io_context& io;
    const Limits& limits;
    Metrics& metrics;
    Registry& registry;
    Routes& routes;
    std::string trusted_proxy;  // exact address, or empty
    Logger log;
    bool stopping = false;
    std::unordered_map<Stoppable*, std::weak_ptr<Stoppable>> open;    // every live connection
    std::unordered_map<std::string, std::size_t> sockets_by_address;  // WebSocket sessions per address key
    std::unordered_map<std::string, std::size_t> http_by_address;     // connections not yet upgraded, the same
    // HTTP connections waiting for a request, oldest first: on their first request, and kept alive
    // between requests. Near the ceiling the oldest of the first, else of the second, make room.
    std::list<HttpSession*> awaiting_first;
    std::list<HttpSession*> awaiting_next;
    // The trusted proxy's connections among them, which count against no address until a request's
    // headers name the client: bounded by Limits::max_proxy_waiting, the oldest making room.
    std::list<HttpSession*> proxy_awaiting;
    std::function<void()> drained;         // called when the last connection ends during shutdown
    std::shared_ptr<DeadlineWatch> watch;  // the WebSocket sessions' deadlines (made with the first one)
    // A WebSocket session on an upgraded socket's descriptor, through the server's socket path.
    std::function<std::shared_ptr<WsSession>(int fd, const ClientAddress& from)> ws_session;
    MemoryReturn* memory = nullptr;  // told when a session ends

    void forget(Stoppable* connection) {
        open.erase(connection);
        if (stopping && open.empty() && drained) drained();
    }
};

}  // namespace ambly::relay
