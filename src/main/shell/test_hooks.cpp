#include "test_hooks.hpp"

#include <QPixmap>
#include <QWidget>

#include <thread>

#include "core/event_sink.hpp"
#include "tray.hpp"

namespace ambly {

bool TestHooks::quietPage() const { return qEnvironmentVariable("AMBLY_TEST_HOOKS") == QStringLiteral("quiet"); }

bool TestHooks::chooseTrayItem(const QString& id) { return tray_.choose(id); }

bool TestHooks::grabWindow(const QString& path) { return window_.grab().save(path, "PNG"); }

void TestHooks::emitFromThreads(int threads, int count) {
    for (int t = 0; t < threads; ++t) {
        std::thread([this, t, count] {
            for (int i = 0; i < count; ++i) sink_.emit("test-seq", {{"thread", t}, {"i", i}});
        }).detach();
    }
}

}  // namespace ambly
