#include "http_session.hpp"

#include <boost/beast/websocket/rfc6455.hpp>

#include "ws_session.hpp"

namespace ambly::relay {

namespace beast = boost::beast;
namespace http = beast::http;

HttpSession::HttpSession(Socket&& socket, Shared& shared, ClientAddress from, bool proxy)
    : stream_(std::move(socket)), shared_(shared), from_(std::move(from)), proxy_(proxy) {
    if (!proxy_) count(from_.key);
}

HttpSession::~HttpSession() {
    stop_awaiting();
    uncount();
    shared_.forget(this);
}

void HttpSession::count(const std::string& key) {
    uncount();
    counted_ = key;
    shared_.http_by_address[counted_]++;
}

void HttpSession::uncount() {
    if (counted_.empty()) return;
    if (auto it = shared_.http_by_address.find(counted_); it != shared_.http_by_address.end() && --it->second == 0)
        shared_.http_by_address.erase(it);
    counted_.clear();
}

void HttpSession::await_request(bool first) {
    stop_awaiting();
    awaiting_ = first ? &shared_.awaiting_first : &shared_.awaiting_next;
    awaiting_at_ = awaiting_->insert(awaiting_->end(), this);
    if (proxy_) proxy_at_ = shared_.proxy_awaiting.insert(shared_.proxy_awaiting.end(), this);
}

void HttpSession::stop_awaiting() {
    if (!awaiting_) return;
    awaiting_->erase(awaiting_at_);
    awaiting_ = nullptr;
    if (proxy_) shared_.proxy_awaiting.erase(proxy_at_);
}

void HttpSession::evict() {
    stop_awaiting();
    uncount();
    shared_.metrics.closes["evicted"]++;
    shared_.forget(this);
    stop();
}

void HttpSession::run() {
    shared_.open[this] = weak_from_this();
    read_next();
}

void HttpSession::stop() {
    beast::error_code ec;
    stream_.socket().shutdown(Socket::shutdown_both, ec);
    stream_.close();
}

void HttpSession::read_next() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(shared_.limits.max_http_header_bytes));
    parser_->body_limit(shared_.limits.max_http_body_bytes);
    // A new connection has the handshake time for its first request; keep-alive ones the HTTP time.
    stream_.expires_after(first_ ? std::chrono::seconds(shared_.limits.handshake_timeout)
                                 : std::chrono::seconds(shared_.limits.http_timeout));
    await_request(first_);
    // Behind the proxy the next request may be anyone's: it counts once its headers say whose.
    if (proxy_) uncount();
    first_ = false;
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
}

// The body's length, by RFC 9112: a Transfer-Encoding must end in "chunked" (anything else, or any
// Transfer-Encoding in an HTTP/1.0 request, leaves the length unknown: 400 and close), and one beside a Content-Length
// is answered and the connection closed after, as either could be what a proxy in front went by.
void HttpSession::on_header(beast::error_code ec) {
    stop_awaiting();
    if (ec) return on_read(ec);
    const auto& header = parser_->get();
    if (proxy_) {
        // Through the proxy a request counts towards the client it names, within that client's share.
        const ClientAddress client = client_of(header);
        const auto held = shared_.http_by_address.find(client.key);
        if (held != shared_.http_by_address.end() && held->second >= shared_.limits.max_connections_per_address) {
            shared_.metrics.closes["connection_limit"]++;
            Response res(http::status::service_unavailable, 11);
            res.set(http::field::retry_after, "30");
            res.keep_alive(false);
            res.body() = "too many connections\n";
            res.prepare_payload();
            return write(std::move(res));
        }
        count(client.key);
    }
    std::string codings;
    const auto fields = header.equal_range(http::field::transfer_encoding);
    for (auto field = fields.first; field != fields.second; ++field) {
        if (!codings.empty()) codings += ',';
        codings.append(field->value().data(), field->value().size());
    }
    if (!codings.empty() || header.count(http::field::transfer_encoding) > 0) {
        // HTTP/1.0 has no Transfer-Encoding: its framing cannot be trusted whatever the coding says.
        if (header.version() < 11) return bad_framing();
        std::string_view last(codings);
        if (const auto comma = last.rfind(','); comma != std::string_view::npos) last.remove_prefix(comma + 1);
        while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
        while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
        if (!beast::iequals(beast::string_view(last.data(), last.size()), "chunked")) return bad_framing();
        if (header.count(http::field::content_length) > 0) close_after_ = true;
    }
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
}

void HttpSession::bad_framing() {
    Response res(http::status::bad_request, 11);
    res.keep_alive(false);
    res.body() = "bad request framing\n";
    res.prepare_payload();
    write(std::move(res));
}

void HttpSession::on_read(beast::error_code ec) {
    if (ec == http::error::body_limit || ec == http::error::header_limit) {
        Response res(ec == http::error::body_limit ? http::status::payload_too_large
                                                   : http::status::request_header_fields_too_large,
                     11);
        res.keep_alive(false);
        res.prepare_payload();
        return write(std::move(res));
    }
    // The parser's own refusals of the framing (two lengths, a length beside a coding, a bad chunk)
    // are answered the same way; a client that went or was too slow is not.
    if (ec && ec.category() == http::make_error_code(http::error::bad_transfer_encoding).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message)
        return bad_framing();
    if (ec) return stop();
    Request request = parser_->release();
    if (close_after_) request.keep_alive(false);
    const ClientAddress from = client_of(request);
    const std::string_view target(request.target().data(), request.target().size());
    if (!close_after_ && beast::websocket::is_upgrade(request) && target.substr(0, target.find('?')) == "/ws")
        return upgrade(std::move(request), from);
    if (shared_.stopping) request.keep_alive(false);
    write(shared_.routes.handle(request, from, Clock::now()));
}

ClientAddress HttpSession::client_of(const http::request_header<>& request) const {
    if (!proxy_) return from_;
    const auto header = request.find("X-Forwarded-For");
    if (header == request.end()) return from_;
    const auto forwarded = last_forwarded(std::string_view(header->value().data(), header->value().size()));
    return forwarded ? classify(*forwarded, shared_.limits.ipv6_prefix) : from_;
}

void HttpSession::upgrade(Request request, const ClientAddress& from) {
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
        return refuse(http::status::upgrade_required, "WebSocket version 13 only\n", http::field::sec_websocket_version,
                      "13");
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
    shared_.ws_session(fd, from)->run(*accept, early_bytes);
}

void HttpSession::write(Response res) {
    auto held = std::make_shared<Response>(std::move(res));
    stream_.expires_after(shared_.limits.http_timeout);
    http::async_write(stream_, *held, [self = shared_from_this(), held](beast::error_code ec, std::size_t) {
        if (ec || !held->keep_alive() || self->close_after_ || self->shared_.stopping) return self->stop();
        self->read_next();
    });
}

}  // namespace ambly::relay
