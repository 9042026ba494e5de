#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>

namespace ambly {

// One running instance per user: a local socket in the user's runtime folder. A later start hands
// its command line to the running instance and ends; "--quit" asks the running instance to end.
class SingleInstance : public QObject {
public:
    // `on_args` receives the command lines handed over by later starts.
    explicit SingleInstance(std::function<void(const QStringList&)> on_args, QObject* parent = nullptr);

    // The socket's path for this user and application id.
    static QString socket_path();
    // True when a running instance took `args`: the caller is a later start and should end. While
    // another start holds the instance lock and is not listening yet, waits for it to answer.
    // False otherwise, with the instance lock taken by this process where it could be.
    static bool hand_over(const QStringList& args);
    // "ambly --quit": the running instance, if any, ends with status 0 as by the tray's quit item;
    // the start that asked never becomes an instance itself.
    static bool is_quit_request(const QStringList& args);
    // Becomes the running instance; false with a description in `error` when this process does not
    // hold the instance lock or the socket cannot be made.
    bool listen(QString* error);

private:
    void accept();

    QLocalServer server_;
    std::function<void(const QStringList&)> on_args_;
};

}  // namespace ambly
