#include "routes.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "../shared/web_host.hpp"
#include "protocol.hpp"
#include "web_address.hpp"

namespace ambly::relay {

namespace http = boost::beast::http;
using nlohmann::json;

namespace {

Response answer(const Request& request, http::status status, std::string body = {},
                const char* type = "text/plain; charset=utf-8") {
    Response res(status, request.version());
    res.set(http::field::server, "ambly-relay");
    res.keep_alive(request.keep_alive());
    if (!body.empty()) res.set(http::field::content_type, type);
    res.set(http::field::cache_control, "no-store");
    res.body() = request.method() == http::verb::head ? std::string() : std::move(body);
    res.prepare_payload();
    if (request.method() == http::verb::head) res.content_length(0);
    return res;
}

// The web service is called by the app's page, whose origin is its own scheme: answers carry
// permissive CORS headers (there are no credentials to protect; limits guard the store).
void allow_cors(Response& res) {
    res.set(http::field::access_control_allow_origin, "*");
    res.set(http::field::access_control_allow_methods, "POST, OPTIONS");
    res.set(http::field::access_control_allow_headers, "content-type");
    res.set(http::field::access_control_max_age, "86400");
}

bool blank(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

const std::string* text_member(const json& object, const char* name) {
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// "/join/CODE" or "/join/CODE/" with 4-12 ASCII letters and digits; the code in upper case.
std::optional<std::string> join_code(std::string_view target) {
    constexpr std::string_view prefix = "/join/";
    if (!target.starts_with(prefix)) return std::nullopt;
    std::string_view code = target.substr(prefix.size());
    if (code.ends_with('/')) code.remove_suffix(1);
    if (code.size() < 4 || code.size() > 12) return std::nullopt;
    std::string out;
    for (char c : code) {
        if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
        out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    return out;
}

}  // namespace

Routes::Routes(Store& store, Metrics& metrics, const Registry& registry, const Limits& limits, Logger log,
               std::string public_url)
    : store_(store),
      metrics_(metrics),
      registry_(registry),
      limits_(limits),
      log_(std::move(log)),
      public_url_(std::move(public_url)),
      feedback_by_address_(limits.feedback_per_address, limits.max_tracked_addresses),
      feedback_overall_(limits.feedback_overall),
      votes_by_address_(limits.votes_per_address, limits.max_tracked_addresses),
      votes_overall_(limits.votes_overall) {}

Response Routes::handle(const Request& request, const ClientAddress& from, Clock::time_point now) {
    const std::string_view target(request.target().data(), request.target().size());
    const std::string_view path = target.substr(0, target.find('?'));
    const http::verb method = request.method();
    const bool get = method == http::verb::get || method == http::verb::head;

    if (path == "/healthz")
        return get ? answer(request, http::status::ok, "ok\n") : answer(request, http::status::method_not_allowed);
    if (path == "/metrics") {
        if (!get) return answer(request, http::status::method_not_allowed);
        return answer(request, http::status::ok, metrics_.render(registry_.clients(), registry_.offices()),
                      "text/plain; version=0.0.4; charset=utf-8");
    }
    if (path == "/ws") return answer(request, http::status::upgrade_required, "WebSocket only\n");
    if (path == "/api/feedback" || path == "/api/poll") {
        Response res = method == http::verb::options ? answer(request, http::status::no_content)
                       : method != http::verb::post  ? answer(request, http::status::method_not_allowed)
                       : path == "/api/feedback"     ? feedback(request, from, now)
                                                     : poll(request, from, now);
        allow_cors(res);
        return res;
    }
    if (auto code = join_code(path)) {
        if (!get) return answer(request, http::status::method_not_allowed);
        return join_page(request, *code);
    }
    return answer(request, http::status::not_found, "not found\n");
}

Response Routes::join_page(const Request& request, std::string_view code) {
    // The address the page was asked for is the one its reader reaches; one the app would not take
    // (an IPv6 literal, a user, junk) is left out rather than handed on. The app takes a relay in
    // clear only on this machine or a private address, so anywhere else the link says https://.
    std::string relay = public_url_;
    if (relay.empty()) {
        const auto host = request[http::field::host];
        relay = web_address("http://" + std::string(host.data(), host.size())).value_or(std::string());
    }
    if (constexpr std::string_view clear = "http://"; relay.starts_with(clear)) {
        const std::string_view rest = std::string_view(relay).substr(clear.size());
        if (!local_web_host(rest.substr(0, rest.find(':')))) relay = "https://" + std::string(rest);
    }
    Response res =
        answer(request, http::status::ok, join_page_html(std::string(code), relay), "text/html; charset=utf-8");
    res.set(
        "Content-Security-Policy",
        "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Referrer-Policy", "no-referrer");
    return res;
}

Response Routes::feedback(const Request& request, const ClientAddress& from, Clock::time_point now) {
    // Every attempt counts, well-formed or not, so a flood of junk is held back as well.
    const bool addr_ok = feedback_by_address_.take(from.key, now);
    if (!addr_ok || !feedback_overall_.take(now)) {
        metrics_.refused_http["feedback_rate"]++;
        return answer(request, http::status::too_many_requests, "slow down\n");
    }
    const json body = json::parse(request.body(), nullptr, false);
    const std::string* text = body.is_object() ? text_member(body, "text") : nullptr;
    const std::string* version = body.is_object() ? text_member(body, "version") : nullptr;
    const std::string* os = body.is_object() ? text_member(body, "os") : nullptr;
    if (!text || !version || !os || blank(*text) || text->size() > limits_.max_feedback_bytes ||
        version->size() > limits_.max_version_bytes || os->size() > limits_.max_os_bytes) {
        metrics_.refused_http["feedback_invalid"]++;
        return answer(request, http::status::bad_request, "expected {text, version, os}\n");
    }
    try {
        store_.add_feedback(utc_now_text(), *text, *version, *os);
    } catch (const StoreError& e) {
        log_(LogLevel::error, std::string("feedback not stored: ") + e.what());
        return answer(request, http::status::internal_server_error);
    }
    metrics_.feedback++;
    return answer(request, http::status::no_content);
}

Response Routes::poll(const Request& request, const ClientAddress& from, Clock::time_point now) {
    const bool addr_ok = votes_by_address_.take(from.key, now);
    if (!addr_ok || !votes_overall_.take(now)) {
        metrics_.refused_http["poll_rate"]++;
        return answer(request, http::status::too_many_requests, "slow down\n");
    }
    const json body = json::parse(request.body(), nullptr, false);
    const std::string* id = body.is_object() ? text_member(body, "id") : nullptr;
    const std::string* vote = body.is_object() ? text_member(body, "vote") : nullptr;
    if (!id || !vote || !valid_id(*id) || (*vote != "up" && *vote != "down")) {
        metrics_.refused_http["poll_invalid"]++;
        return answer(request, http::status::bad_request, "expected {id, vote: \"up\" or \"down\"}\n");
    }
    try {
        store_.put_vote(utc_now_text(), *id, *vote);
    } catch (const StoreError& e) {
        log_(LogLevel::error, std::string("vote not stored: ") + e.what());
        return answer(request, http::status::internal_server_error);
    }
    metrics_.votes++;
    return answer(request, http::status::no_content);
}

std::string join_page_html(const std::string& code, const std::string& relay) {
    return R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<title>You're invited to play on Ambly</title>
<style>
  body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
         font: 16px/1.5 system-ui, -apple-system, "Segoe UI", sans-serif; background: #f4f2ee; color: #1d1b18; }
  main { max-width: 26rem; margin: 1.5rem; padding: 2rem; background: #fff; border-radius: 16px;
         box-shadow: 0 6px 24px rgba(0, 0, 0, .08); text-align: center; }
  h1 { font-size: 1.35rem; margin: 0 0 .5rem; }
  p { margin: .5rem 0; color: #55504a; }
  code { font-size: 1.1rem; letter-spacing: .08em; color: #1d1b18; }
  a.open { display: inline-block; margin-top: 1rem; padding: .7rem 1.4rem; border-radius: 999px;
           background: #1d1b18; color: #fff; text-decoration: none; font-weight: 600; }
  small { display: block; margin-top: 1.2rem; color: #8a847c; }
</style>
</head>
<body>
<main>
<h1>You're invited to an Ambly office</h1>
<p>Someone asked you to play quick games with them while your AI agents work. Their office code is <code>)" +
           code + R"(</code>.</p>
<a class="open" href="ambly://join/)" +
           code + (relay.empty() ? "" : "?relay=" + relay) + R"(">Open in Ambly</a>
<small>Ambly asks before it joins. People in the office see your first name.</small>
<small>No Ambly yet? It is a Linux app in the Debian package <code>ambly</code>:
see the Install section of Ambly's README, or ask the colleague who sent you this link.</small>
</main>
</body>
</html>
)";
}

}  // namespace ambly::relay
