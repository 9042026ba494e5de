#include "engine_flags.hpp"

#include <QByteArray>
#include <QtGlobal>
#include <filesystem>
#include <system_error>

#ifdef __linux__
#include <unistd.h>
#endif

#ifndef AMBLY_ENGINE_PROGRAM_FROM_BINDIR
#define AMBLY_ENGINE_PROGRAM_FROM_BINDIR "../libexec/ambly/ambly-webengine"
#endif

namespace ambly {

namespace {

void add_flag(QByteArray& flags, const char* flag) {
    if (flags.contains(flag)) return;
    if (!flags.isEmpty()) flags += ' ';
    flags += flag;
}

std::string g_engine_program;

// Ambly's engine program: beside the host in a build tree, in the library-executables folder when
// installed. Elsewhere than on Linux, the engine runs Qt's own program.
std::string find_engine_program() {
#ifndef __linux__
    return {};
#else
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    for (const fs::path& candidate :
         {self.parent_path() / "ambly-webengine", self.parent_path() / AMBLY_ENGINE_PROGRAM_FROM_BINDIR}) {
        const fs::path found = fs::canonical(candidate, ec);
        if (!ec && fs::is_regular_file(found, ec) && ::access(found.c_str(), X_OK) == 0) return found.string();
    }
    return {};
#endif
}

}  // namespace

const std::string& engine_program() { return g_engine_program; }

// The popup is one small card (420 px wide) that is hidden most of the day. Drawing it with
// OpenGL loads a GL driver into the host (with Mesa's software rasteriser, LLVM: about 40 MB of
// private memory on a desktop with no GPU) and keeps GL contexts and their buffers alive while
// the window is hidden. The card's animations are CSS transitions on a few elements, which the
// engine's software compositor and Qt Quick's software renderer draw as well, translucency
// included (the pictures are the same pixel for pixel). So the engine composites in software and
// the view uses the software scene graph.
//
// The engine starts two zygotes on Linux: the sandboxed one its renderers fork from, and an
// unsandboxed one kept only for utility processes that set up their own sandbox after the fork
// (network, audio, printing). Every such service runs inside the host here, so the second zygote
// never forks anything, yet holds about 9 MB of its own (the engine library's relocated data) and a
// share of the library's code. Without it, a utility process the engine might still need is started
// directly and applies the same sandbox itself; the renderer's sandbox is untouched.
void apply_engine_settings() {
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    add_flag(flags, "--disable-gpu");
    add_flag(flags, "--no-unsandboxed-zygote");
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
    // The engine's processes run Ambly's copy of Qt's engine program, which can give back their
    // code pages while the popup is hidden (core/code_pages.hpp).
    if (!qEnvironmentVariableIsSet("QTWEBENGINEPROCESS_PATH")) {
        g_engine_program = find_engine_program();
        if (!g_engine_program.empty()) qputenv("QTWEBENGINEPROCESS_PATH", QByteArray::fromStdString(g_engine_program));
    }
    if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND")) return;
    qputenv("QT_QUICK_BACKEND", "software");
    // Nothing then draws with OpenGL, but on X11 the platform plugin would still load its GLX
    // integration and, with it, the system's GL driver (Mesa with LLVM: about 55 MB resident in the
    // host, 14 MB of it private). Without the integration the host never loads a GL library.
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION")) qputenv("QT_XCB_GL_INTEGRATION", "none");
}

}  // namespace ambly
