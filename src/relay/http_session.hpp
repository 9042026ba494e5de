#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <list>
#include <optional>
#include <string>

#include "io/watched_descriptor.hpp"
#include "shared.hpp"

namespace ambly::relay {

using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;

// One plain HTTP connection: reads requests in turn (keep-alive), answers each from the routes,
// and hands a WebSocket upgrade on "/ws" over to a WebSocket session.
class HttpSession : public Stoppable, public std::enable_shared_from_this<HttpSession> {
public:
    // `proxy`: the connection comes from the trusted proxy. Any other counts towards its address's
    // share (Shared::http_by_address) from the start; the proxy's count towards the address a
    // request's headers name, while that request is read and answered.
    HttpSession(Socket&& socket, Shared& shared, ClientAddress from, bool proxy);
    ~HttpSession() override;

    void run();
    void stop() override;
    void kill() override { stop(); }
    // Closed to make room for a newcomer: out of the table at once.
    void evict();

private:
    void read_next();
    // Waiting for a request's headers (Shared::awaiting_first or _next, and proxy_awaiting).
    void await_request(bool first);
    void stop_awaiting();
    void count(const std::string& key);
    void uncount();
    void on_header(boost::beast::error_code ec);
    void on_read(boost::beast::error_code ec);
    // A request whose framing cannot be trusted: 400, and the connection closes after it.
    void bad_framing();
    // The socket's address, or behind the trusted proxy the client it forwards for.
    ClientAddress client_of(const boost::beast::http::request_header<>& request) const;
    void upgrade(Request request, const ClientAddress& from);
    void write(Response res);

    boost::beast::basic_stream<boost::asio::ip::tcp, Executor> stream_;
    Shared& shared_;
    ClientAddress from_;
    boost::beast::flat_buffer buffer_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
    bool proxy_;
    std::string counted_;                          // the address key the connection counts towards now, or empty
    std::list<HttpSession*>* awaiting_ = nullptr;  // the list it waits in, or none
    std::list<HttpSession*>::iterator awaiting_at_;
    std::list<HttpSession*>::iterator proxy_at_;  // in proxy_awaiting, while awaiting_ is set
    bool first_ = true;                           // no request read yet: the handshake deadline applies
    bool close_after_ = false;                    // the answer to this request is the last
};

}  // namespace ambly::relay
