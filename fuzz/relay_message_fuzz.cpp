// libFuzzer target for the relay's reading of client frames: whatever a client sends, reading it
// stays in bounds; the fast reading of "fwd" frames gives exactly the verdict of the full JSON reader
// (the same kind of message, the same fields, "data" reading back to the same document); an accepted
// "hello" has fields within their rules; and an accepted "fwd" is passed on as JSON that reads back
// to the same data.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "frames.hpp"
#include "protocol.hpp"

namespace {

using nlohmann::json;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// The fast reading and the full reader agree on this frame.
void same(const ambly::relay::ClientMessage& fast, const ambly::relay::ClientMessage& full) {
    using namespace ambly::relay;
    check(fast.index() == full.index());
    if (const auto* a = std::get_if<Fwd>(&fast)) {
        const auto& b = std::get<Fwd>(full);
        check(a->to == b.to && a->cid == b.cid);
        check(json::parse(a->data) == json::parse(b.data));
    } else if (const auto* a = std::get_if<Hello>(&fast)) {
        const auto& b = std::get<Hello>(full);
        check(a->id == b.id && a->name == b.name && a->office == b.office && a->nearby == b.nearby);
    } else if (const auto* a = std::get_if<BadHello>(&fast)) {
        check(a->reason == std::get<BadHello>(full).reason);
    } else {
        check(std::string_view(std::get<Ignored>(fast).reason) == std::get<Ignored>(full).reason);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 16 * 1024) return 0;  // the relay's frame bound
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const ambly::relay::ClientMessage msg = ambly::relay::parse_client_message(text);
    same(msg, ambly::relay::parse_client_message_json(text));
    if (const auto* hello = std::get_if<ambly::relay::Hello>(&msg)) {
        check(ambly::relay::valid_id(hello->id));
        check(ambly::relay::valid_name(hello->name));
        check(ambly::relay::valid_office(hello->office));
        const std::string frame = ambly::relay::peers_frame({{hello->id, hello->name, 0}}, hello->office);
        check(json::parse(frame)["peers"][0]["name"] == hello->name);
    } else if (const auto* fwd = std::get_if<ambly::relay::Fwd>(&msg)) {
        check(ambly::relay::valid_id(fwd->to) && ambly::relay::valid_id(fwd->cid));
        const json sent = json::parse(fwd->data);
        check(sent.is_object());
        const std::string frame = ambly::relay::fwd_frame("from-id", fwd->cid, fwd->data);
        const json back = json::parse(frame);
        check(back["data"] == sent && back["from"] == "from-id" && back["cid"] == fwd->cid && back["t"] == "fwd");
    } else if (const auto* bad = std::get_if<ambly::relay::BadHello>(&msg)) {
        check(!bad->reason.empty() && bad->reason.size() <= 123);  // fits a close frame
    }
    return 0;
}
