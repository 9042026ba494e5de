#include "engine_flags.hpp"

#include <QByteArray>
#include <QtGlobal>

namespace ambly {

namespace {

void add_flag(QByteArray& flags, const char* flag) {
    if (flags.contains(flag)) return;
    if (!flags.isEmpty()) flags += ' ';
    flags += flag;
}

}  // namespace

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
    if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND")) return;
    qputenv("QT_QUICK_BACKEND", "software");
    // Nothing then draws with OpenGL, but on X11 the platform plugin would still load its GLX
    // integration and, with it, the system's GL driver (Mesa with LLVM: about 55 MB resident in the
    // host, 14 MB of it private). Without the integration the host never loads a GL library.
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION")) qputenv("QT_XCB_GL_INTEGRATION", "none");
}

}  // namespace ambly
