// The one place where host modules join start-up: every command group is registered here and every
// module's setup step started, each with what it needs handed in (the context's data folder, command
// table, event sink and environment; the shell's popup and page scheme). The shell sits over the
// core's modules and the LAN, so neither of them needs the other. To add a module: write
// `void register_<module>_commands(HostContext&)` (and, if it runs something at setup,
// `void start_<module>(HostContext&)`) in its own file and call it below.
#include "host_modules.hpp"

#include <QCoreApplication>

#include "clipboard.hpp"
#include "core/desktop_entries.hpp"
#include "core/host_services.hpp"
#include "core/relay_setting.hpp"
#include "core/tray_menu.hpp"
#include "graphical_session.hpp"
#include "lan/lan_state.hpp"
#include "player_identity.hpp"
#include "window_activation.hpp"

namespace ambly {

namespace {

// install_docs: {"readme": this copy's guide (the build tree's README.md, or the installed one),
// "config": the user's ambly.conf, "" without a configuration folder}, for messages that send the
// user to a file that exists in this install.
void register_docs_commands(HostContext& ctx) {
    ctx.commands.add("install_docs", {}, [env = ctx.env](const Args&) {
        const auto config = relay_config_file(*env);
        return Reply(nlohmann::json{{"readme", install_docs(own_executable()).readme.string()},
                                    {"config", config ? config->string() : std::string()}});
    });
}

}  // namespace

void register_module_commands(HostContext& ctx, const ShellParts& shell) {
    shell.popup.register_commands(ctx.commands);
    register_host_services_commands(ctx);
    lan::register_lan_commands(ctx);
    register_identity_commands(ctx);
    register_clipboard_commands(ctx);
    register_relay_commands(ctx.commands, ctx.env, shell.relay_saved);
    register_docs_commands(ctx);
    register_tray_commands(ctx);
    register_window_commands(ctx);
    register_menu_commands(ctx.commands, ctx.events, [](int code) { QCoreApplication::exit(code); });
}

void start_module_services(HostContext& ctx) { start_hook_listener(ctx); }

}  // namespace ambly
