// Ambly's host: a tray process whose one window, the popup "main", shows the card page.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QIcon>
#include <QStandardPaths>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "bridge.hpp"
#include "core/command_line.hpp"
#include "core/deep_links.hpp"
#include "core/desktop_entries.hpp"
#include "core/hook_listener.hpp"
#include "core/environment.hpp"
#include "core/hook_listener.hpp"
#include "core/relay_setting.hpp"
#include "core/tray_menu.hpp"
#include "core/version.hpp"
#include "core/popup.hpp"
#include "engine_flags.hpp"
#include "graphical_session.hpp"
#include "host_modules.hpp"
#include "page_scheme.hpp"
#include "popup_view.hpp"
#include "quit_signals.hpp"
#include "scheme_registration.hpp"
#include "single_instance.hpp"
#include "test_hooks.hpp"
#include "tray.hpp"

namespace {

using namespace ambly;

// Chromium throttles timers of hidden pages to whole seconds; the card's timers run while the
// popup is hidden (the busy delay, the closing animation) and must keep their times.
void add_chromium_flags() {
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    for (const char* flag : {"--disable-background-timer-throttling", "--disable-renderer-backgrounding"}) {
        if (flags.contains(flag)) continue;
        if (!flags.isEmpty()) flags += ' ';
        flags += flag;
    }
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
}

// Under CPU contention a waking thread may wait out other tasks' whole time slices (1.4 ms and
// more each) before it runs, and an event crosses five threads on its way to the page (listener,
// main, the browser's and the renderer's IO threads, the renderer's main thread): the waits add
// up to several milliseconds. Asking the kernel (EEVDF, Linux 6.12 and later) for the shortest
// time slice, 100 µs, lets those threads run at once when woken; it does not raise their share
// of the CPU. Threads and processes started later, the web engine's included, inherit it; older
// kernels ignore the value.
void request_short_time_slices() {
#if defined(__linux__) && defined(SYS_sched_setattr)
    struct {
        std::uint32_t size, policy;
        std::uint64_t flags;
        std::int32_t nice;
        std::uint32_t priority;
        std::uint64_t runtime, deadline, period;
    } attr{};
    attr.size = sizeof attr;
    attr.policy = 0;  // SCHED_OTHER
    attr.nice = ::getpriority(PRIO_PROCESS, 0);
    attr.runtime = 100'000;  // ns
    ::syscall(SYS_sched_setattr, 0, &attr, 0);
#endif
}

// The host keeps no diagnostic log; the toolkit's chatter is shown in developer mode only.
void drop_toolkit_message(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type != QtFatalMsg) return;
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    std::abort();
}

std::vector<std::string> to_std(const QStringList& list) {
    std::vector<std::string> out;
    for (const QString& s : list) out.push_back(s.toStdString());
    return out;
}

[[noreturn]] void fail_setup(const std::string& what) {
    std::fprintf(stderr, "Failed to setup app: %s\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

int run(int argc, char** argv) {
    // Help, version, bad use and the actions that need no window are done before anything looks
    // for a display.
    const std::vector<std::string> arg_list(argv, argv + argc);
    const std::filesystem::path executable = own_executable();
    const CommandLineOutcome line = read_command_line(arg_list, std::cout, std::cerr, install_docs(executable));
    if (line.exit_status) return *line.exit_status;
    // The process's environment, read where it is used; handed to every module.
    const auto env = std::make_shared<const ProcessEnvironment>();
    // `ambly --autostart on|off` switches start at login for this user, then ends.
    if (const auto status = autostart_option(arg_list, *env, std::cout, std::cerr, executable)) return *status;
    // Root gets a reason and a way on, not the web engine's one line about its sandbox.
    if (line.start != StartKind::quit) {
        if (const std::string refusal = root_refusal(::geteuid(), *env); !refusal.empty()) {
            std::cerr << refusal;
            return 1;
        }
    }
    const bool dev = developer_mode(*env);
    QStringList args;
    for (const std::string& a : arg_list) args << QString::fromLocal8Bit(a.c_str());
    // 1. Single instance, unless in developer mode: a later start hands its link (or, with none,
    // its wish for the menu) over and ends, with or without a display of its own.
    if (line.start == StartKind::quit || !dev) {
        if (SingleInstance::hand_over(args)) return 0;
        if (line.start == StartKind::quit) {
            std::fprintf(stderr, "ambly: the running copy does not answer\n");
            return 1;
        }
    }
    if (!dev) qInstallMessageHandler(drop_toolkit_message);
    add_chromium_flags();
    apply_engine_settings();
    request_short_time_slices();
    register_page_scheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // The application name alone names the data folder: ~/.local/share/<id> on Linux.
    QCoreApplication::setApplicationName(QStringLiteral(AMBLY_APP_ID));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(product_version()));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Ambly"));
    prepare_graphical_session(*env);
    QApplication app(argc, argv);
    graphical_session_started();
    QIcon icon;
    icon.addFile(QStringLiteral(":/icons/32x32.png"));
    icon.addFile(QStringLiteral(":/icons/128x128.png"));
    QApplication::setWindowIcon(icon);

    auto sink_owner = std::make_shared<BridgeEventSink>();
    BridgeEventSink& sink = *sink_owner;

    // 1. (continued) This start is the running instance.
    DeepLinks links({"ambly"}, sink);
    std::unique_ptr<SingleInstance> instance;
    if (!dev) {
        instance = std::make_unique<SingleInstance>(
            [&links, &sink](const QStringList& a) { on_later_start(to_std(a), links, sink); });
        QString error;
        if (!instance->listen(&error)) {
            std::fprintf(stderr, "error while running Ambly: %s\n", error.toStdString().c_str());
            return 1;
        }
    }
    // 2. Deep links: the link this process was started with is the first current one.
    links.start_with(to_std(args));

    // 3. Managed state.
    PopupPlace place;

    // 4. Window-event hook, commands.
    const QString data = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    const std::filesystem::path data_dir =
        data.isEmpty() ? std::filesystem::path() : std::filesystem::path(data.toStdString());
    CommandTable commands;
    HostContext ctx(data_dir.empty() ? std::nullopt : std::optional(data_dir), commands, sink_owner, env);

    // 5. The window "main", hidden, its page loading; then setup.
    auto* profile = new QWebEngineProfile(QStringLiteral("ambly"));
    const RelaySetting relay = relay_setting(*env, relay_config_file(*env));
    for (const std::string& problem : relay.problems) std::fprintf(stderr, "Ambly: %s\n", problem.c_str());
    auto* page_scheme = new PageSchemeHandler(relay, profile);
    profile->installUrlSchemeHandler(kPageScheme, page_scheme);
    // The folders are fixed now, while the application name still names them: the tray takes
    // the name "Ambly" as its title below.
    profile->setPersistentStoragePath(profile->persistentStoragePath());
    profile->setCachePath(profile->cachePath());
    profile->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    profile->settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);

    std::unique_ptr<Popup> popup;
    auto view = std::make_unique<PopupView>(profile, [&popup](double x, double y, std::optional<double> s) {
        if (popup) popup->window_moved(x, y, s);
    });
    QtPopupWindow window(*view);
    popup = std::make_unique<Popup>(place, &window, data_dir);
    register_module_commands(
        ctx, ShellParts{*popup, [page_scheme](const RelaySetting& saved) { page_scheme->set_relay(saved); }});

    auto* bridge = new Bridge(
        commands, links, [&window] { window.start_system_move(); }, view.get());
    sink.attach(bridge);
    auto* channel = new QWebChannel(view.get());
    channel->registerObject(QStringLiteral("ambly"), bridge);
    view->page()->setWebChannel(channel);
    // The channel's client arrives with the document, saving the page a fetch at start-up.
    QFile client(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (client.open(QIODevice::ReadOnly)) {
        QWebEngineScript script;
        script.setName(QStringLiteral("qwebchannel"));
        script.setSourceCode(QString::fromUtf8(client.readAll()));
        script.setInjectionPoint(QWebEngineScript::DocumentCreation);
        script.setWorldId(QWebEngineScript::MainWorld);
        script.setRunsOnSubFrames(false);
        view->page()->scripts().insert(script);
    }

    // The page starts loading before setup: the engine starts its renderer and serves the page
    // while the tray, the desktop entry and the hook listener are being made.
    view->setUrl(page_url());

    QuitSignals quit_signals;
    std::unique_ptr<Tray> tray;
    try {
        register_link_scheme();
        // Desktops show the application name as the tray item's title.
        QCoreApplication::setApplicationName(QString::fromLatin1(kTrayTitle));
        tray = std::make_unique<Tray>(sink);
        popup->load_saved_position();
        start_module_services(ctx);
    } catch (const std::exception& e) {
        fail_setup(e.what());
    }
    // Before the event loop runs, so the page's channel sees it when it connects.
    if (qEnvironmentVariableIsSet("AMBLY_TEST_HOOKS"))
        channel->registerObject(QStringLiteral("amblyTest"), new TestHooks(*tray, *view, sink, view.get()));
    const int status = app.exec();

    // The engine must see its pages go before their profile, or it cannot write storage out.
    sink.detach();
    view.reset();
    delete profile;
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error while running Ambly: %s\n", e.what());
        return 1;
    }
}
