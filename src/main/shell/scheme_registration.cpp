#include "scheme_registration.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>

#include "core/desktop_entries.hpp"

namespace ambly {

void register_link_scheme() {
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation);
    if (dir.isEmpty()) return;
    const QString name = QString::fromStdString(desktop_entry_name());
    const QString path = dir + u'/' + name;
    const QString executable = QCoreApplication::applicationFilePath();
    QFile current(path);
    const QByteArray existing = current.open(QIODevice::ReadOnly) ? current.readAll() : QByteArray();
    current.close();

    if (!in_build_tree(executable.toStdString())) {
        if (is_link_entry(existing.toStdString())) QFile::remove(path);
        return;
    }

    const QByteArray entry = QByteArray::fromStdString(link_entry_text(executable.toStdString()));
    if (existing == entry || !QDir().mkpath(dir)) return;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return;
    file.write(entry);
    if (!file.commit()) return;
    // Runs on its own; start-up does not wait for the desktop database.
    QProcess::startDetached(QStringLiteral("xdg-mime"),
                            {QStringLiteral("default"), name, QStringLiteral("x-scheme-handler/ambly")});
}

}  // namespace ambly
