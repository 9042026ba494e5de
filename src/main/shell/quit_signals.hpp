#pragma once

#include <QObject>

namespace ambly {

// Ends the event loop with status 0 on SIGTERM or SIGINT, so the web engine shuts down normally and
// flushes the page's storage (a killed engine loses the last seconds of localStorage writes).
class QuitSignals : public QObject {
public:
    explicit QuitSignals(QObject* parent = nullptr);
};

}  // namespace ambly
