#pragma once

#include <QObject>
#include <QString>

class QWidget;

namespace ambly {

class Tray;
class EventSink;

// Only with AMBLY_TEST_HOOKS set: the page sees this as "amblyTest" so the real-app tests can
// choose tray items (no tray area exists headless) and take a picture of the window as drawn.
class TestHooks : public QObject {
    Q_OBJECT
    // With AMBLY_TEST_HOOKS=quiet the page connects to the host and does nothing else, so tests of
    // the host alone see no card, no window traffic and no agent files read.
    Q_PROPERTY(bool quietPage READ quietPage CONSTANT)
public:
    TestHooks(Tray& tray, QWidget& window, EventSink& sink, QObject* parent = nullptr)
        : QObject(parent), tray_(tray), window_(window), sink_(sink) {}

    // Chooses a tray item by id, as a click on it would.
    bool quietPage() const;
    Q_INVOKABLE bool chooseTrayItem(const QString& id);
    // Saves the window's picture as PNG at `path`.
    Q_INVOKABLE bool grabWindow(const QString& path);
    // Raises "test-seq" {thread, i} for i = 0..count-1 from each of `threads` new threads, the
    // way background work (hook listener, LAN) raises its events.
    Q_INVOKABLE void emitFromThreads(int threads, int count);

private:
    Tray& tray_;
    QWidget& window_;
    EventSink& sink_;
};

}  // namespace ambly
