#include "frames.hpp"

#include "utf8.hpp"

namespace ambly::relay {

namespace {

// `text` as a JSON string, as the JSON library writes one (its default dump): `"` and `\` escaped,
// control characters as \b \f \n \r \t or \u00xx, everything else as it is. Text is UTF-8 here (the
// reader checked the names; places come from the geo database): a byte that does not begin a
// well-formed sequence is written as U+FFFD rather than passed on.
void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            // A run of plain characters is copied at once.
            const auto* run = p;
            while (p < end && *p >= 0x20 && *p != '"' && *p != '\\' && *p < 0x80) ++p;
            out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
            continue;
        }
        if (c >= 0x80) {
            const int n = utf8_sequence(p, end - p);
            if (n == 0) {
                out.append("\xEF\xBF\xBD");
                ++p;
            } else {
                out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
                p += n;
            }
            continue;
        }
        out.push_back('\\');
        switch (c) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '\b': out.push_back('b'); break;
            case '\f': out.push_back('f'); break;
            case '\n': out.push_back('n'); break;
            case '\r': out.push_back('r'); break;
            case '\t': out.push_back('t'); break;
            default:
                out.append("u00");
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
        }
        ++p;
    }
    out.push_back('"');
}

}  // namespace

std::string peers_frame(const std::vector<PeerEntry>& peers, const std::optional<std::string>& where) {
    // Written by hand, member for member as the JSON library writes the same object (members in
    // name order, no spaces): the frame goes to every member of a group whose list changed, and
    // building a document for it cost more than all the rest of a change.
    std::size_t size = 32 + (where ? where->size() + 12 : 0);
    for (const PeerEntry& p : peers) size += p.id.size() + p.name.size() + 32;
    std::string out;
    out.reserve(size);
    out.append(R"({"peers":[)");
    for (std::size_t i = 0; i < peers.size(); i++) {
        const PeerEntry& p = peers[i];
        out.append(i == 0 ? R"({"id":)" : R"(,{"id":)");
        append_json_string(out, p.id);
        out.append(R"(,"name":)");
        append_json_string(out, p.name);
        out.append(R"(,"tier":)");
        out.append(std::to_string(p.tier));
        out.push_back('}');
    }
    out.append(R"(],"t":"peers")");
    if (where) {
        out.append(R"(,"where":)");
        append_json_string(out, *where);
    }
    out.push_back('}');
    return out;
}

std::string fwd_frame(std::string_view from, std::string_view cid, std::string_view data) {
    // Ids are plain ASCII (valid_id), so they need no escaping; `data` is JSON text already.
    static constexpr std::string_view a = R"({"t":"fwd","from":")", b = R"(","cid":")", c = R"(","data":)";
    std::string out;
    out.reserve(a.size() + from.size() + b.size() + cid.size() + c.size() + data.size() + 1);
    out.append(a).append(from).append(b).append(cid).append(c).append(data).push_back('}');
    return out;
}

}  // namespace ambly::relay
