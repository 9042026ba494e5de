#include "metrics.hpp"

#include <sstream>

namespace ambly::relay {

namespace {

void head(std::ostringstream& out, const char* name, const char* type, const char* help) {
    out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
}

void labelled(std::ostringstream& out, const char* name, const char* label,
              const std::map<std::string, std::uint64_t>& values) {
    for (const auto& [key, value] : values) out << name << '{' << label << "=\"" << key << "\"} " << value << '\n';
}

}  // namespace

std::string Metrics::render(std::uint64_t clients, std::uint64_t offices) const {
    std::ostringstream out;
    head(out, "ambly_relay_connections", "gauge", "Open WebSocket connections.");
    out << "ambly_relay_connections " << connections << '\n';
    head(out, "ambly_relay_connections_total", "counter", "WebSocket connections accepted.");
    out << "ambly_relay_connections_total " << connections_total << '\n';
    head(out, "ambly_relay_clients", "gauge", "Players connected after their hello.");
    out << "ambly_relay_clients " << clients << '\n';
    head(out, "ambly_relay_offices", "gauge", "Offices with at least one player connected.");
    out << "ambly_relay_offices " << offices << '\n';
    head(out, "ambly_relay_forwards_total", "counter", "Messages forwarded between players.");
    out << "ambly_relay_forwards_total " << forwards << '\n';
    head(out, "ambly_relay_drops_total", "counter", "Client frames dropped, by reason.");
    labelled(out, "ambly_relay_drops_total", "reason", drops);
    head(out, "ambly_relay_closes_total", "counter", "Sockets the relay closed, by reason.");
    labelled(out, "ambly_relay_closes_total", "reason", closes);
    head(out, "ambly_relay_feedback_total", "counter", "Feedback stored.");
    out << "ambly_relay_feedback_total " << feedback << '\n';
    head(out, "ambly_relay_votes_total", "counter", "Poll votes stored.");
    out << "ambly_relay_votes_total " << votes << '\n';
    head(out, "ambly_relay_http_refused_total", "counter", "Web service requests refused, by reason.");
    labelled(out, "ambly_relay_http_refused_total", "reason", refused_http);
    if (redis_connected >= 0) {
        head(out, "ambly_relay_redis_connected", "gauge", "1 while the shared presence in Redis answers, else 0.");
        out << "ambly_relay_redis_connected " << redis_connected << '\n';
        head(out, "ambly_relay_nodes", "gauge", "Relay processes sharing presence, this one included.");
        out << "ambly_relay_nodes " << nodes << '\n';
    }
    return out.str();
}

}  // namespace ambly::relay
