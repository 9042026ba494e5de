#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>

namespace ambly {

// One running instance per user: a local socket in the user's runtime folder. A later start hands
// its command line to the running instance and ends.
class SingleInstance : public QObject {
public:
    // `on_args` receives the command lines handed over by later starts.
    explicit SingleInstance(std::function<void(const QStringList&)> on_args, QObject* parent = nullptr);

    // The socket's path for this user and application id.
    static QString socket_path();
    // True when a running instance took `args`: the caller is a later start and should end.
    static bool hand_over(const QStringList& args);
    // Becomes the running instance; false with a description in `error` when the socket cannot be made.
    bool listen(QString* error);

private:
    void accept();

    QLocalServer server_;
    std::function<void(const QStringList&)> on_args_;
};

}  // namespace ambly
