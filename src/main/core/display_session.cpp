#include "display_session.hpp"

namespace ambly {

namespace {

bool has_value(const Environment& env, const char* name) {
    const auto v = env.raw(name);
    return v && !v->empty();
}

}  // namespace

std::optional<std::string> local_x_socket(std::string_view display) {
    const std::size_t colon = display.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view host = display.substr(0, colon);
    if (!host.empty() && host != "unix") return std::nullopt;
    std::string_view number = display.substr(colon + 1);
    if (const std::size_t dot = number.find('.'); dot != std::string_view::npos) number = number.substr(0, dot);
    if (number.empty() || number.size() > 6) return std::nullopt;
    for (char c : number)
        if (c < '0' || c > '9') return std::nullopt;
    return "/tmp/.X11-unix/X" + std::string(number);
}

std::optional<std::string> preferred_platform(const Environment& env,
                                              const std::function<bool(const std::string& display)>& x_reachable) {
    if (has_value(env, "QT_QPA_PLATFORM")) return std::nullopt;
    const bool wayland = has_value(env, "WAYLAND_DISPLAY") || env.raw("XDG_SESSION_TYPE") == "wayland";
    if (!wayland || !has_value(env, "DISPLAY")) return std::nullopt;
    if (!x_reachable(*env.raw("DISPLAY"))) return std::nullopt;
    return "xcb";
}

std::optional<std::string> missing_session(const Environment& env) {
    if (has_value(env, "QT_QPA_PLATFORM")) return std::nullopt;
    if (has_value(env, "DISPLAY") || has_value(env, "WAYLAND_DISPLAY")) return std::nullopt;
    return "no display is set (neither DISPLAY nor WAYLAND_DISPLAY); start it from a desktop session";
}

}  // namespace ambly
