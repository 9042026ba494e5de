#include "protocol.hpp"

#include <algorithm>

namespace ambly::relay {

namespace {

using nlohmann::json;

bool id_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == ':' || c == '-';
}

const std::string* text_member(const json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

ClientMessage parse_hello(const json& msg) {
    const std::string* id = text_member(msg, "id");
    if (!id || !valid_id(*id)) return BadHello{"bad hello: id must be 1-64 of A-Z a-z 0-9 . _ : -"};
    const std::string* name = text_member(msg, "name");
    if (!name || !valid_name(*name)) return BadHello{"bad hello: name must be 1-64 bytes of text"};
    const std::string* office = text_member(msg, "office");
    if (!office || !valid_office(*office)) return BadHello{"bad hello: office must be 4-12 of A-Z and 0-9"};
    auto nearby = msg.find("nearby");
    if (nearby == msg.end() || !nearby->is_boolean()) return BadHello{"bad hello: nearby must be true or false"};
    return Hello{*id, *name, *office, nearby->get<bool>()};
}

ClientMessage parse_fwd(json& msg) {
    const std::string* to = text_member(msg, "to");
    const std::string* cid = text_member(msg, "cid");
    auto data = msg.find("data");
    if (!to || !cid || !valid_id(*to) || !valid_id(*cid) || data == msg.end() || !data->is_object())
        return Ignored{"invalid"};
    return Fwd{*to, *cid, std::move(*data)};
}

}  // namespace

bool valid_id(std::string_view id) {
    return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), id_char);
}

bool valid_office(std::string_view code) {
    return code.size() >= 4 && code.size() <= 12 && std::all_of(code.begin(), code.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
           });
}

bool valid_name(std::string_view name) {
    // The JSON reader has already refused invalid UTF-8; only the length and controls remain.
    return !name.empty() && name.size() <= 64 && std::none_of(name.begin(), name.end(), [](char c) {
               const auto u = static_cast<unsigned char>(c);
               return u < 0x20 || u == 0x7F;
           });
}

ClientMessage parse_client_message(std::string_view text) {
    json msg = json::parse(text, nullptr, false);
    if (msg.is_discarded()) return Ignored{"not_json"};
    if (!msg.is_object()) return Ignored{"invalid"};
    const std::string* t = text_member(msg, "t");
    if (t && *t == "hello") return parse_hello(msg);
    if (t && *t == "fwd") return parse_fwd(msg);
    return Ignored{"unknown_type"};
}

std::string peers_frame(const std::vector<PeerEntry>& peers, const std::optional<std::string>& where) {
    json list = json::array();
    for (const PeerEntry& p : peers) list.push_back({{"id", p.id}, {"name", p.name}, {"tier", p.tier}});
    json msg = {{"t", "peers"}, {"peers", std::move(list)}};
    if (where) msg["where"] = *where;
    return msg.dump();
}

std::string fwd_frame(const std::string& from, const std::string& cid, const json& data) {
    return json{{"t", "fwd"}, {"from", from}, {"cid", cid}, {"data", data}}.dump();
}

}  // namespace ambly::relay
