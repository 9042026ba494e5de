#pragma once

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

#include "core/event_sink.hpp"

namespace ambly {

// The tray icon and its five-item menu; lives until the process ends.
class Tray : public QObject {
public:
    explicit Tray(EventSink& sink, QObject* parent = nullptr);
    // Chooses the item `id` as a click would; false when there is no such item.
    bool choose(const QString& id);

private:
    QMenu menu_;
    QSystemTrayIcon icon_;
};

}  // namespace ambly
