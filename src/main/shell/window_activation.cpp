// The X11 side of "show the agent": the window manager's list of client windows with the process
// each says it belongs to (_NET_CLIENT_LIST, _NET_WM_PID), and a _NET_ACTIVE_WINDOW request for the
// one that holds the agent. A connection of its own per call, to the display the environment names,
// so it works whichever platform Qt itself runs on (under Wayland it reaches XWayland's clients).
#include "window_activation.hpp"

#include <xcb/xcb.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "core/agent_window.hpp"

namespace ambly {

namespace {

// More client windows than any desktop holds; the list is read no further.
constexpr std::uint32_t kMaxWindows = 4096;
// _NET_ACTIVE_WINDOW's source indication for a pager or taskbar: the user asked for the window, so
// window managers grant it rather than treating it as an application stealing focus.
constexpr std::uint32_t kSourcePager = 2;

struct Disconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

xcb_atom_t atom(xcb_connection_t* c, std::string_view name) {
    const auto cookie = xcb_intern_atom(c, 1, std::uint16_t(name.size()), name.data());
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(xcb_intern_atom_reply(c, cookie, nullptr),
                                                                         &std::free);
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

class XcbDesktop final : public DesktopWindows {
public:
    explicit XcbDesktop(const std::optional<std::string>& display) {
        if (!display || display->empty()) return;
        int screen_number = 0;
        Connection c(xcb_connect(display->c_str(), &screen_number));
        if (!c || xcb_connection_has_error(c.get())) return;
        auto it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
        for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
        if (it.rem == 0) return;
        root_ = it.data->root;
        client_list_ = atom(c.get(), "_NET_CLIENT_LIST");
        wm_pid_ = atom(c.get(), "_NET_WM_PID");
        active_ = atom(c.get(), "_NET_ACTIVE_WINDOW");
        if (client_list_ == XCB_ATOM_NONE || wm_pid_ == XCB_ATOM_NONE || active_ == XCB_ATOM_NONE) return;
        c_ = std::move(c);
    }

    std::optional<std::vector<ClientWindow>> windows() override {
        if (!c_) return std::nullopt;
        xcb_connection_t* c = c_.get();
        const auto list_cookie = xcb_get_property(c, 0, root_, client_list_, XCB_ATOM_WINDOW, 0, kMaxWindows);
        std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> list(
            xcb_get_property_reply(c, list_cookie, nullptr), &std::free);
        if (!list || list->format != 32) return std::vector<ClientWindow>{};
        const int count = xcb_get_property_value_length(list.get()) / 4;
        const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(list.get()));
        // Every request first, then every reply: one round trip for the whole list.
        std::vector<xcb_get_property_cookie_t> cookies;
        cookies.reserve(std::size_t(count));
        for (int i = 0; i < count; ++i)
            cookies.push_back(xcb_get_property(c, 0, ids[i], wm_pid_, XCB_ATOM_CARDINAL, 0, 1));
        std::vector<ClientWindow> out;
        out.reserve(std::size_t(count));
        for (int i = 0; i < count; ++i) {
            std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> pid(
                xcb_get_property_reply(c, cookies[std::size_t(i)], nullptr), &std::free);
            long owner = 0;
            if (pid && pid->format == 32 && xcb_get_property_value_length(pid.get()) == 4)
                owner = long(*static_cast<const std::uint32_t*>(xcb_get_property_value(pid.get())));
            out.push_back({ids[i], owner});
        }
        return out;
    }

    bool activate(std::uint32_t window) override {
        if (!c_) return false;
        xcb_connection_t* c = c_.get();
        xcb_client_message_event_t ev{};
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 32;
        ev.window = window;
        ev.type = active_;
        ev.data.data32[0] = kSourcePager;
        ev.data.data32[1] = XCB_CURRENT_TIME;
        ev.data.data32[2] = XCB_WINDOW_NONE;
        const auto cookie = xcb_send_event_checked(
            c, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
            reinterpret_cast<const char*>(&ev));
        // Waiting for the check makes sure the request reached the server before the connection goes.
        xcb_generic_error_t* error = xcb_request_check(c, cookie);
        const bool ok = error == nullptr && !xcb_connection_has_error(c);
        std::free(error);
        return ok;
    }

private:
    Connection c_;
    xcb_window_t root_ = XCB_WINDOW_NONE;
    xcb_atom_t client_list_ = XCB_ATOM_NONE;
    xcb_atom_t wm_pid_ = XCB_ATOM_NONE;
    xcb_atom_t active_ = XCB_ATOM_NONE;
};

}  // namespace

void register_window_commands(HostContext& ctx) {
    auto env = ctx.env;
    ctx.commands.add("show_agent", {{"pid", ArgType::Number}}, [env](const Args& a) {
        const double pid = a.number("pid");
        if (!(pid >= 1 && pid <= 2147483647.0) || std::floor(pid) != pid) return Reply::error("not a process id");
        XcbDesktop desktop(env->raw("DISPLAY"));
        const ShowOutcome outcome = show_agent_window(long(pid), ProcTree(), desktop);
        return Reply(json{{"shown", outcome.shown}, {"where", outcome.where}});
    });
}

}  // namespace ambly
