#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ambly {

inline constexpr std::string_view kHookTokenFile = "hook_token";
inline constexpr std::string_view kUsageLogFile = "metrics.jsonl";

// A fresh hook token: 128 bits from the operating system's cryptographic random source as
// 32 lowercase hex digits.
std::string make_hook_token();

// The stored hook token (trimmed, at least 16 bytes), or a new one that is stored first when the data
// folder allows it. Never fails: without a usable folder every call gives a new, unstored token.
std::string hook_token(const std::optional<std::filesystem::path>& data_folder);

// Appends one usage record as one line; failures lose the record and nothing else.
void log_event(const std::optional<std::filesystem::path>& data_folder, std::string_view line);

// The name of the operating system this host was built for, as the page expects it.
const char* host_os();

}  // namespace ambly
