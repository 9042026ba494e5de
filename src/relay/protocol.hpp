#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ambly::relay {

// "hello": who the client is and where it wants to be listed.
struct Hello {
    std::string id;
    std::string name;
    std::string office;
    bool nearby = false;
    // The install's secret, if the client sends one: the id then goes only to the same secret
    // (see ClaimBook). Old clients send none.
    std::optional<std::string> secret = std::nullopt;
};

// "fwd": a message for another player, passed on with `to` replaced by the sender's id.
struct Fwd {
    std::string to;
    std::string cid;
    std::string data;  // a JSON object, as text: passed on as the client wrote it
};

// A "hello" that breaks the rules; `reason` goes into the close frame (at most 123 bytes).
struct BadHello {
    std::string reason;
};

// A frame the relay drops: not JSON, not an object, a bad "fwd", or an unknown type.
struct Ignored {
    const char* reason;  // "not_json", "invalid", "unknown_type"
};

using ClientMessage = std::variant<Hello, Fwd, BadHello, Ignored>;

// Reads one text frame from a client and checks its fields. A "fwd" is read by a scan that checks
// the whole frame is JSON and keeps "data" as written; anything the scan is not sure of goes to
// parse_client_message_json, whose verdict it always equals (the fuzzer compares the two).
ClientMessage parse_client_message(std::string_view text);
// The same with the full JSON reader: every frame parsed into a document ("data" written back).
ClientMessage parse_client_message_json(std::string_view text);

// Player ids and link ids: 1-64 of A-Z, a-z, 0-9, ".", "_", ":", "-" (UUIDs and hex ids fit).
bool valid_id(std::string_view id);
// Office codes: 4-12 of A-Z and 0-9.
bool valid_office(std::string_view code);
// Install secrets: 16-128 of the id characters (a UUID or a hex or base64url random value fits).
bool valid_secret(std::string_view secret);
// First names: 1-64 bytes of UTF-8 text without control characters.
bool valid_name(std::string_view name);

}  // namespace ambly::relay
