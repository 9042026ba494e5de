#include "scheme_registration.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>

namespace ambly {

namespace {

// Quoting of an Exec argument in a desktop entry.
QString quote_exec(const QString& path) {
    QString out;
    for (const QChar c : path) {
        // Escaped once for the command line and once more for the entry's string syntax.
        if (c == u'\\') out += QStringLiteral("\\\\\\\\");
        else if (c == u'"' || c == u'`' || c == u'$') out += QStringLiteral("\\\\") + c;
        else out += c;
    }
    return u'"' + out + u'"';
}

}  // namespace

void register_link_scheme() {
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation);
    if (dir.isEmpty() || !QDir().mkpath(dir)) return;
    const QString name = QStringLiteral(AMBLY_APP_ID ".desktop");
    const QString entry = QStringLiteral(
                              "[Desktop Entry]\n"
                              "Type=Application\n"
                              "Name=Ambly\n"
                              "Exec=%1 %u\n"
                              "Terminal=false\n"
                              "NoDisplay=true\n"
                              "MimeType=x-scheme-handler/ambly;\n")
                              .arg(quote_exec(QCoreApplication::applicationFilePath()));
    const QString path = dir + u'/' + name;
    QFile current(path);
    if (current.open(QIODevice::ReadOnly) && current.readAll() == entry.toUtf8()) return;
    current.close();
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return;
    file.write(entry.toUtf8());
    if (!file.commit()) return;
    // Runs on its own; start-up does not wait for the desktop database.
    QProcess::startDetached(QStringLiteral("xdg-mime"),
                            {QStringLiteral("default"), name, QStringLiteral("x-scheme-handler/ambly")});
}

}  // namespace ambly
