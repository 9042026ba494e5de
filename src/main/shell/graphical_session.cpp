#include "graphical_session.hpp"

#include <QGuiApplication>
#include <QString>
#include <QSystemTrayIcon>
#include <QtGlobal>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/display_session.hpp"
#include "core/environment.hpp"

namespace ambly {

namespace {

bool connects(const std::string& path, bool abstract) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;
    if (path.size() + offset >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path + offset, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0;
    ::close(fd);
    return ok;
}

// A local X server answers on its socket (Linux servers also listen on the abstract name); a
// display on another host is taken on trust.
bool x_server_reachable(const std::string& display) {
    const auto socket = local_x_socket(display);
    if (!socket) return true;
    return connects(*socket, true) || connects(*socket, false);
}

[[noreturn]] void no_session(const QString& reason) {
    std::fprintf(stderr, "Ambly needs a graphical session: %s\n", reason.toLocal8Bit().constData());
    std::fflush(stderr);
    std::_Exit(1);
}

QtMessageHandler previous_handler = nullptr;
QString last_platform_warning;

void while_starting(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtFatalMsg) {
        // The toolkit gives up on the display with a hint about reinstalling; the platform's own
        // warning just before says what went wrong.
        no_session(last_platform_warning.isEmpty() ? QStringLiteral("the display could not be opened")
                                                   : last_platform_warning);
    }
    // The platform's own words ("could not connect to display :1") say more than the plugin
    // loader's that follow them.
    if (context.category && std::strncmp(context.category, "qt.qpa", 6) == 0 &&
        (last_platform_warning.isEmpty() || std::strcmp(context.category, "qt.qpa.plugin") != 0))
        last_platform_warning = message;
    if (previous_handler) previous_handler(type, context, message);
}

}  // namespace

void prepare_graphical_session(const Environment& env) {
    if (const auto platform = preferred_platform(env, x_server_reachable))
        qputenv("QT_QPA_PLATFORM", platform->c_str());
    if (const auto reason = missing_session(env)) no_session(QString::fromStdString(*reason));
    previous_handler = qInstallMessageHandler(while_starting);
}

void graphical_session_started() { qInstallMessageHandler(previous_handler); }

void register_tray_commands(HostContext& ctx) {
    ctx.commands.add("tray_missing", {}, [](const Args&) {
        // Platforms without a desktop (offscreen, minimal) have no tray to miss and nobody to tell.
        const QString platform = QGuiApplication::platformName();
        const bool desktop = platform == QLatin1String("xcb") || platform.startsWith(QLatin1String("wayland"));
        return Reply(nlohmann::json(desktop && !QSystemTrayIcon::isSystemTrayAvailable()));
    });
}

}  // namespace ambly
