// libFuzzer target for the relay's reading of client frames: whatever a client sends, reading it
// stays in bounds, an accepted "hello" has fields within their rules, and an accepted "fwd" is passed
// on as JSON that reads back to the same data.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol.hpp"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 16 * 1024) return 0;  // the relay's frame bound
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const ambly::relay::ClientMessage msg = ambly::relay::parse_client_message(text);
    if (const auto* hello = std::get_if<ambly::relay::Hello>(&msg)) {
        check(ambly::relay::valid_id(hello->id));
        check(ambly::relay::valid_name(hello->name));
        check(ambly::relay::valid_office(hello->office));
        const std::string frame = ambly::relay::peers_frame({{hello->id, hello->name, 0}}, hello->office);
        check(nlohmann::json::parse(frame)["peers"][0]["name"] == hello->name);
    } else if (const auto* fwd = std::get_if<ambly::relay::Fwd>(&msg)) {
        check(ambly::relay::valid_id(fwd->to) && ambly::relay::valid_id(fwd->cid) && fwd->data.is_object());
        const std::string frame = ambly::relay::fwd_frame("from-id", fwd->cid, fwd->data);
        const nlohmann::json back = nlohmann::json::parse(frame);
        check(back["data"] == fwd->data && back["from"] == "from-id" && back["cid"] == fwd->cid);
    } else if (const auto* bad = std::get_if<ambly::relay::BadHello>(&msg)) {
        check(!bad->reason.empty() && bad->reason.size() <= 123);  // fits a close frame
    }
    return 0;
}
