#pragma once

// The relay's own WebSocket framing (RFC 6455, server side, no extensions): the opening
// handshake's answer, an incremental reader of client frames that unmasks in place and hands over
// whole messages, and the headers of the frames the relay sends. No I/O here: the session owns the
// socket.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ambly::relay::ws {

enum class Opcode : std::uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

// Close codes the relay sends when a client breaks the framing rules.
inline constexpr std::uint16_t kCloseProtocol = 1002;  // a malformed or forbidden frame
inline constexpr std::uint16_t kCloseBadData = 1007;   // text that is not UTF-8
inline constexpr std::uint16_t kCloseTooBig = 1009;    // a message past the limit

// Sec-WebSocket-Accept for a client's Sec-WebSocket-Key, or nothing when the key is not the base64
// of 16 bytes.
std::optional<std::string> accept_key(std::string_view client_key);

// The whole "101 Switching Protocols" answer.
std::string upgrade_answer(std::string_view accept, std::string_view server);

// The length of a server frame's header for a payload of `size` bytes: 2, 4 or 10.
inline std::size_t header_size(std::size_t size) { return size < 126 ? 2 : size <= 0xFFFF ? 4 : 10; }

// A server frame's header (unmasked, final) for a payload of `size` bytes, written to `out`
// (at least 10 bytes); returns its length, header_size(size).
std::size_t frame_header(Opcode op, std::size_t size, char* out);

// A whole control frame (payload at most 125 bytes; longer is cut).
std::string control_frame(Opcode op, std::string_view payload);
// A close frame with a code and a reason (cut to fit, never inside a UTF-8 sequence).
std::string close_frame(std::uint16_t code, std::string_view reason);

// What the reader hands over: a whole text or binary message (its fragments joined), or one control
// frame. For close, `code` is the client's code (0 when it gave none).
struct Message {
    Opcode op;
    std::string_view payload;
    std::uint16_t code = 0;
};

// Reads client frames as their bytes arrive, in whatever pieces. Checks what a server must: every
// frame masked, no reserved bits (no extension is agreed), known opcodes, control frames final and
// at most 125 bytes, continuation only inside a fragmented message, lengths in their shortest form,
// close codes and reasons well-formed, text messages valid UTF-8, and messages within `max_message`
// bytes (refused as soon as a header announces more). A frame that arrives whole in one piece is
// unmasked where it lies and handed over without a copy; only a frame cut between reads or a
// fragmented message is gathered in the reader's own buffers, which are given back after.
class FrameReader {
public:
    explicit FrameReader(std::size_t max_message) : max_(max_message) {}

    // Reads `size` bytes at `data` (unmasked in place), calling `on(const Message&)` for each whole
    // message and control frame in order. Returns 0, or the close code for the first broken rule
    // (then nothing more is read, now or later).
    template <class OnMessage>
    std::uint16_t read(char* data, std::size_t size, OnMessage&& on) {
        if (failed_) return failed_;
        if (partial_.empty()) {
            const std::size_t used = run(data, size, on);
            if (!failed_ && used < size) partial_.assign(data + used, size - used);
        } else {
            partial_.append(data, size);
            const std::size_t used = run(partial_.data(), partial_.size(), on);
            if (!failed_) partial_.erase(0, used);
            // A long read that ended inside a frame does not keep its room while the frame trickles in.
            if (partial_.capacity() > 4096 && partial_.size() < partial_.capacity() / 4) partial_.shrink_to_fit();
        }
        if (failed_) {
            partial_.clear();
            message_.clear();
            give_back(message_);
        }
        give_back(partial_);
        return failed_;
    }

    // Bytes held for an incomplete frame or message (what a quiet client costs beyond its session).
    std::size_t held() const { return partial_.capacity() + message_.capacity(); }

    // Fragments read since the last call that did not end their message: they cost the reader as
    // much as a whole message, though no message is handed over for them.
    std::size_t take_fragments() { return std::exchange(fragments_, 0); }

private:
    // Decodes the whole frames at `data`; returns how many bytes they took.
    template <class OnMessage>
    std::size_t run(char* data, std::size_t size, OnMessage& on) {
        std::size_t at = 0;
        while (!failed_) {
            Frame f;
            if (!header(data + at, size - at, f)) break;
            if (failed_) break;
            char* payload = data + at + f.header;
            unmask(payload, f.length, f.mask);
            at += f.header + f.length;
            if (!deliver(f, payload, on)) break;
        }
        return at;
    }

    struct Frame {
        Opcode op;
        bool fin;
        std::size_t header;
        std::size_t length;
        std::uint32_t mask;
    };

    // The frame header at `data`: false if more bytes are needed (or a rule is broken: failed_).
    // True only when the whole frame, payload included, is there.
    bool header(const char* data, std::size_t size, Frame& f);

    template <class OnMessage>
    bool deliver(const Frame& f, char* payload, OnMessage& on) {
        const std::string_view bytes(payload, f.length);
        if (static_cast<std::uint8_t>(f.op) >= 8) {
            Message m{f.op, bytes, 0};
            if (f.op == Opcode::close && !close_payload(bytes, m)) return false;
            on(m);
            return true;
        }
        if (f.op != Opcode::continuation && f.fin) {  // the usual case: a message in one frame
            if (f.op == Opcode::text && !valid_text(bytes)) return false;
            on(Message{f.op, bytes, 0});
            return true;
        }
        if (f.op != Opcode::continuation) message_op_ = f.op;
        in_message_ = true;
        message_.append(bytes);
        if (!f.fin) {
            fragments_++;
            return true;
        }
        in_message_ = false;
        if (message_op_ == Opcode::text && !valid_text(message_)) return false;
        on(Message{message_op_, message_, 0});
        message_.clear();
        give_back(message_);
        return true;
    }

    bool close_payload(std::string_view bytes, Message& m);
    bool valid_text(std::string_view text);
    static void unmask(char* data, std::size_t size, std::uint32_t mask);
    static void give_back(std::string& buffer);

    std::size_t max_;
    std::string partial_;  // the start of a frame cut between reads
    std::string message_;  // the fragments so far of a fragmented message
    Opcode message_op_ = Opcode::text;
    bool in_message_ = false;
    std::uint16_t failed_ = 0;
    std::size_t fragments_ = 0;
};

}  // namespace ambly::relay::ws
