#include "relay_setting.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <nlohmann/json.hpp>
#include <sstream>

#include "../../shared/web_host.hpp"
#include "atomic_file.hpp"

namespace ambly {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// A value as written, without one pair of matching double or single quotes around it.
std::string_view unquote(std::string_view text) {
    text = trim(text);
    if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front())
        return trim(text.substr(1, text.size() - 2));
    return text;
}

}  // namespace

std::optional<std::string> normalize_relay_base(std::string_view text) {
    text = unquote(text);
    const std::string low = lower(text);
    if (low == "none" || low == "off") return std::string();
    std::string_view rest;
    std::string scheme;
    for (const auto& [prefix, mapped] : {std::pair{"wss://", "wss"}, std::pair{"ws://", "ws"},
                                         std::pair{"https://", "wss"}, std::pair{"http://", "ws"}}) {
        if (low.starts_with(prefix)) {
            scheme = mapped;
            rest = text.substr(std::string_view(prefix).size());
            break;
        }
    }
    if (scheme.empty()) return std::nullopt;
    if (rest.ends_with('/')) rest.remove_suffix(1);
    if (rest.ends_with("/ws")) rest.remove_suffix(3);
    const auto colon = rest.find(':');
    const std::string_view host = rest.substr(0, colon);
    if (!valid_web_host(host)) return std::nullopt;
    if (colon != std::string_view::npos && !valid_web_port(rest.substr(colon + 1))) return std::nullopt;
    return scheme + "://" + lower(rest);
}

std::string clear_relay_refusal(std::string_view base) {
    if (!base.starts_with("ws://")) return {};
    const std::string_view rest = base.substr(5);
    if (local_web_host(rest.substr(0, rest.find(':')))) return {};
    return "ws:// and http:// carry everything in clear, so they are taken only for this machine or a "
           "private address (localhost, 127.x.x.x, 10.x.x.x, 172.16-31.x.x, 192.168.x.x, 169.254.x.x)";
}

std::optional<std::filesystem::path> relay_config_file(const Environment& env) {
    std::filesystem::path base;
    if (auto xdg = env.text("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') base = *xdg;
    else if (auto home = env.text("HOME"); home && !home->empty()) base = std::filesystem::path(*home) / ".config";
    else return std::nullopt;
    return base / AMBLY_APP_ID / "ambly.conf";
}

namespace {

// Values are quoted back to the user, cut past `shown` bytes.
std::string quoted(std::string_view value, std::size_t shown = 80) {
    std::string out = "\"" + std::string(value.substr(0, shown));
    if (value.size() > shown) out += "\u2026";
    return out + "\"";
}

// A relay value is shown whole up to this length, past any address the setting takes.
constexpr std::size_t kRelayShown = 300;

// The forms a relay value takes, for messages about one that is not of them.
const std::string kRelayForms =
    "a relay is wss://host[:port] or https://host[:port], ws:// or http:// only for this machine or a "
    "private address, or none";

// One configuration file is read up to this size; a longer one is not a settings file of ours.
constexpr std::uintmax_t kMaxConfigBytes = 64 * 1024;
// Past this many problems, the rest of a file is not reported.
constexpr std::size_t kMaxProblems = 5;

// A line of ambly.conf once its "#" comment is cut off: blank, not "key = value", or a setting.
struct ConfLine {
    enum class Kind { blank, stray, setting } kind;
    std::string_view key;
    std::string_view value;
};

ConfLine read_conf_line(std::string_view line) {
    if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    if (trim(line).empty()) return {ConfLine::Kind::blank, {}, {}};
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return {ConfLine::Kind::stray, {}, {}};
    return {ConfLine::Kind::setting, trim(line.substr(0, eq)), trim(line.substr(eq + 1))};
}

}  // namespace

RelaySetting relay_setting(const Environment& env, const std::optional<std::filesystem::path>& config_file) {
    RelaySetting out;
    // `fix` says how to write a secure relay at host[:port] where this value came from.
    auto judge = [&](std::string_view value, std::string source, const std::string& where,
                     const std::function<std::string(const std::string&)>& fix) {
        out.source = std::move(source);
        std::string why;
        if (auto base = normalize_relay_base(value)) {
            why = clear_relay_refusal(*base);
            if (why.empty()) {
                out.base = *base;
                return;
            }
            why = ": " + why + "; " + fix(base->substr(5));
        } else {
            why = " (" + kRelayForms + ")";
        }
        out.base = std::string();
        out.refusal = where + ": relay " + quoted(unquote(value), kRelayShown) + " refused" + why +
                      "; no relay is used until then";
        out.problems.insert(out.problems.begin(), out.refusal);
    };
    const auto env_value = env.raw("AMBLY_RELAY_URL");
    const bool from_env = env_value && !trim(*env_value).empty();
    if (config_file) {
        std::ifstream in(*config_file, std::ios::binary);
        std::string line;
        std::uintmax_t read = 0;
        bool relay_seen = false;
        for (int number = 1; in && std::getline(in, line) && read <= kMaxConfigBytes; ++number) {
            read += line.size() + 1;
            const ConfLine l = read_conf_line(line);
            if (l.kind == ConfLine::Kind::blank) continue;
            const std::string where = config_file->string() + ", line " + std::to_string(number);
            const bool room = out.problems.size() < kMaxProblems;
            if (l.kind == ConfLine::Kind::stray) {
                if (room)
                    out.problems.push_back(where +
                                           ": ignored, not a \"key = value\" line (write \"relay = wss://host\")");
                continue;
            }
            if (l.key != "relay") {
                if (room)
                    out.problems.push_back(where + ": unknown setting " + quoted(l.key) +
                                           " ignored (Ambly reads only \"relay\")");
                continue;
            }
            const std::string_view value = l.value;
            if (value.empty() || relay_seen || from_env) continue;
            relay_seen = true;
            judge(value, config_file->string(), where, [](const std::string& host) {
                return "write \"relay = wss://" + host + "\" (or https://" + host + ") in that line";
            });
        }
    }
    if (from_env) {
        judge(trim(*env_value), "AMBLY_RELAY_URL", "AMBLY_RELAY_URL", [](const std::string& host) {
            return "set AMBLY_RELAY_URL=wss://" + host + " (or https://" + host + ")";
        });
    }
    return out;
}

std::string page_with_relay(std::string html, const std::string& base) {
    constexpr std::string_view tag = "http-equiv=\"Content-Security-Policy\" content=\"";
    const auto start = html.find(tag);
    if (start == std::string::npos) return html;
    const auto from = start + tag.size();
    const auto to = html.find('"', from);
    if (to == std::string::npos) return html;

    std::string sources = "connect-src 'self'";
    if (!base.empty()) {
        const bool secure = base.starts_with("wss://");
        const std::string host = base.substr(base.find("://") + 3);
        sources += " " + base + (secure ? " https://" : " http://") + host;
    }
    std::string policy;
    bool replaced = false;
    std::istringstream directives(html.substr(from, to - from));
    for (std::string d; std::getline(directives, d, ';');) {
        std::string_view t = trim(d);
        if (t.empty()) continue;
        if (t.starts_with("connect-src")) {
            t = sources;
            replaced = true;
        }
        policy += (policy.empty() ? "" : "; ") + std::string(t);
    }
    if (!replaced) policy += (policy.empty() ? "" : "; ") + sources;
    html.replace(from, to - from, policy);

    const auto tag_end = html.find('>', from + policy.size());
    if (tag_end == std::string::npos) return html;
    html.insert(tag_end + 1, "\n    <meta name=\"ambly-relay\" content=\"" + base + "\" />");
    return html;
}

namespace {

// Text for an HTML attribute value in double quotes.
std::string attribute_text(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

std::string page_with_setting(std::string html, const RelaySetting& setting) {
    if (setting.base) html = page_with_relay(std::move(html), *setting.base);
    if (setting.problems.empty()) return html;
    const auto script = html.find("<script");
    if (script == std::string::npos) return html;
    const std::string list =
        nlohmann::json(setting.problems).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    html.insert(script, "<meta name=\"ambly-settings-problems\" content=\"" + attribute_text(list) + "\" />\n    ");
    return html;
}

namespace {

// The first line that sets "relay" (after any "#" comment is cut off), as an offset and a length
// without its line ending; npos when there is none.
std::pair<std::size_t, std::size_t> relay_line(const std::string& text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (const ConfLine l = read_conf_line(line); l.kind == ConfLine::Kind::setting && l.key == "relay")
            return {start, line.size()};
        start = end + 1;
    }
    return {std::string::npos, 0};
}

}  // namespace

std::string save_relay_setting(const std::filesystem::path& config_file, std::string_view text) {
    const auto base = normalize_relay_base(text);
    if (!base || base->empty())
        throw std::runtime_error("relay " + quoted(text, kRelayShown) + " refused (" + kRelayForms + ")");
    if (const std::string why = clear_relay_refusal(*base); !why.empty())
        throw std::runtime_error("relay " + quoted(text, kRelayShown) + " refused: " + why + "; use wss://" +
                                 base->substr(5) + " or https://" + base->substr(5));
    const std::string where = "couldn't save the relay in " + config_file.string() + ": ";

    std::string content;
    std::error_code ec;
    if (std::filesystem::exists(config_file, ec)) {
        const auto size = std::filesystem::file_size(config_file, ec);
        if (ec) throw std::runtime_error(where + ec.message());
        if (size > kMaxConfigBytes) throw std::runtime_error(where + "the file is larger than 64 KiB");
        auto read = read_whole_file(config_file, &ec);
        if (!read) throw std::runtime_error(where + ec.message());
        content = std::move(*read);
    } else if (ec) {
        throw std::runtime_error(where + ec.message());
    }

    const std::string line = "relay = " + *base;
    if (const auto [at, length] = relay_line(content); at != std::string::npos) {
        content.replace(at, length, line);
    } else {
        if (!content.empty() && content.back() != '\n') content += '\n';
        content += line + "\n";
    }

    std::filesystem::create_directories(config_file.parent_path(), ec);
    if (ec) throw std::runtime_error(where + "its folder could not be made: " + ec.message());
    ec = replace_file(config_file, content);
    if (ec) throw std::runtime_error(where + ec.message());
    return *base;
}

void register_relay_commands(CommandTable& table, std::shared_ptr<const Environment> env,
                             std::function<void(const RelaySetting&)> saved) {
    table.add("relay_save", {{"relay", ArgType::Text}},
              [env = std::move(env), saved = std::move(saved)](const Args& a) {
                  if (const auto v = env->raw("AMBLY_RELAY_URL"); v && !trim(*v).empty())
                      return Reply::error(
                          "AMBLY_RELAY_URL is set, and it comes before ambly.conf: unset it to change the relay");
                  const auto file = relay_config_file(*env);
                  if (!file)
                      return Reply::error("there is no configuration folder (neither XDG_CONFIG_HOME nor HOME is set)");
                  try {
                      const std::string base = save_relay_setting(*file, a.text("relay"));
                      if (saved) saved(relay_setting(*env, file));
                      return Reply(json(base));
                  } catch (const std::exception& e) {
                      return Reply::error(e.what());
                  }
              });
}

}  // namespace ambly
