#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_table.hpp"
#include "environment.hpp"

namespace ambly {

// The relay the page talks to, chosen at run time. The build setting (CMake's AMBLY_RELAY_URL,
// compiled into the page) is the default; the environment variable AMBLY_RELAY_URL, or else the
// line "relay = …" in ambly.conf in the user's configuration folder, replaces it.
struct RelaySetting {
    // Nothing: keep the build setting. "" : no relay at all. Else a checked base, "wss://host[:port]".
    std::optional<std::string> base;
    // Where the value came from ("AMBLY_RELAY_URL" or the file's path), for messages.
    std::string source;
    // Set when the value was refused; the page then gets no relay rather than another one.
    std::string refusal;
    // What the user should hear about the setting, each a sentence naming where it is: the
    // refusal, unknown keys and lines that are not "key = value" in ambly.conf. Printed on
    // standard error and shown in the card.
    std::vector<std::string> problems;
};

// The forms people paste, in their plain form "ws://host[:port]" or "wss://host[:port]":
// "ws://" or "wss://" with or without the path "/ws", and "http://" or "https://" for the same
// host (the relay's own page address), each with an optional "/" at the end and the scheme in any
// case, the whole maybe in double or single quotes. "none" or "off" give ""; anything else gives
// nothing.
std::optional<std::string> normalize_relay_base(std::string_view text);

// Why a base normalize_relay_base gave may not be used, or "" when it may: a relay in clear
// ("ws://", which "http://" also gives) is taken only on a host local_web_host names (this machine,
// a private or link-local IPv4 address, by its literal text); anywhere else, anyone on the way
// could read and change what the page and the relay say.
std::string clear_relay_refusal(std::string_view base);

// $XDG_CONFIG_HOME (absolute), else $HOME/.config, joined with the application id and "ambly.conf".
std::optional<std::filesystem::path> relay_config_file(const Environment& env);

// Reads the environment, then the configuration file (lines "key = value", "#" comments; the one
// key is "relay", the first such line counts).
RelaySetting relay_setting(const Environment& env, const std::optional<std::filesystem::path>& config_file);

// The built index.html made to use `base`: the content policy's connect-src names that relay only
// (or none for ""), and <meta name="ambly-relay"> tells the page's script the address.
// A page without the policy tag is returned unchanged.
std::string page_with_relay(std::string html, const std::string& base);

// The built index.html as the page gets it: made to use the setting's relay, if it names one, and
// with <meta name="ambly-settings-problems"> holding the setting's problems as a JSON list.
std::string page_with_setting(std::string html, const RelaySetting& setting);

// Makes `text` (any form normalize_relay_base takes, but not "none") the relay line of the
// configuration file: the first "relay = …" line is replaced, or one is added at the end; every
// other byte of the file stays as it was. The file is replaced whole (written beside it, then
// renamed), its folder made if missing. Returns the base written; throws std::runtime_error with a
// sentence naming the file and the cause when the text is refused or the file cannot be written.
std::string save_relay_setting(const std::filesystem::path& config_file, std::string_view text);

// Adds relay_save {relay}: saves the relay in the configuration file (refused while
// AMBLY_RELAY_URL is set, since the variable would still win), then hands the setting read back
// from the file to `saved` (the page is served with it from then on). Replies with the base.
void register_relay_commands(CommandTable& table, std::shared_ptr<const Environment> env,
                             std::function<void(const RelaySetting&)> saved);

}  // namespace ambly
