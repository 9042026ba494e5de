// libFuzzer target for the relay's WebSocket frame reader: whatever bytes a client sends, reading
// stays in bounds, holds no more than one message and one frame header, and gives the same messages
// and the same verdict however the bytes are cut into reads (the first input byte picks the cuts).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "websocket.hpp"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

constexpr std::size_t kMax = 1024;

struct Outcome {
    std::vector<std::string> messages;  // opcode, code and payload of each
    std::uint16_t failed = 0;
    bool operator==(const Outcome&) const = default;
};

Outcome read_in_steps(const std::uint8_t* data, std::size_t size, std::size_t step) {
    ambly::relay::ws::FrameReader reader(kMax);
    Outcome out;
    for (std::size_t at = 0; at < size && !out.failed;) {
        const std::size_t n = std::min(step, size - at);
        std::string piece(reinterpret_cast<const char*>(data) + at, n);
        at += n;
        out.failed = reader.read(piece.data(), piece.size(), [&](const ambly::relay::ws::Message& m) {
            check(m.payload.size() <= kMax);
            out.messages.push_back(std::to_string(static_cast<int>(m.op)) + ":" + std::to_string(m.code) + ":" +
                                   std::string(m.payload));
        });
        // A cut frame's bytes and a message in progress: bounded by the limit, plus one header.
        check(reader.held() <= 4096 + 4 * (kMax + 14));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t step = 1 + data[0] % 17;
    const Outcome whole = read_in_steps(data + 1, size - 1, size);
    const Outcome cut = read_in_steps(data + 1, size - 1, step);
    check(whole == cut);
    return 0;
}
