#include "single_instance.hpp"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QStandardPaths>

namespace ambly {

namespace {

// A command line is small; anything longer is not one of ours.
constexpr qint64 kMaxHandOver = 64 * 1024;

}  // namespace

SingleInstance::SingleInstance(std::function<void(const QStringList&)> on_args, QObject* parent)
    : QObject(parent), on_args_(std::move(on_args)) {
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
}

QString SingleInstance::socket_path() {
    QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty()) dir = QDir::tempPath();
    return dir + QStringLiteral("/" AMBLY_APP_ID ".instance");
}

bool SingleInstance::hand_over(const QStringList& args) {
    QLocalSocket socket;
    socket.connectToServer(socket_path());
    if (!socket.waitForConnected(1000)) return false;
    socket.write(QJsonDocument(QJsonArray::fromStringList(args)).toJson(QJsonDocument::Compact));
    socket.write("\n");
    socket.waitForBytesWritten(1000);
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(1000);
    return true;
}

bool SingleInstance::listen(QString* error) {
    const QString path = socket_path();
    // Nobody answered on the socket: what is there is left from an instance that died.
    QLocalServer::removeServer(path);
    if (server_.listen(path)) return true;
    if (error) *error = server_.errorString();
    return false;
}

void SingleInstance::accept() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
            if (socket->bytesAvailable() > kMaxHandOver) {
                socket->abort();
                return;
            }
            if (!socket->canReadLine()) return;
            const QJsonDocument doc = QJsonDocument::fromJson(socket->readLine(kMaxHandOver));
            socket->disconnectFromServer();
            if (!doc.isArray()) return;
            QStringList args;
            for (const auto& v : doc.array()) args << v.toString();
            on_args_(args);
        });
    }
}

}  // namespace ambly
