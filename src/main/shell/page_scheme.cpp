#include "page_scheme.hpp"

#include <QBuffer>
#include <QFile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "core/relay_setting.hpp"

namespace ambly {

void register_page_scheme() {
    QWebEngineUrlScheme scheme(kPageScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

QUrl page_url() { return QUrl(QStringLiteral("%1://%2/index.html").arg(kPageScheme, kPageHost)); }

namespace {

struct Served {
    const char* path;
    const char* resource;
    const char* mime;
};

// Everything the page may load from its own origin; any other path is not found.
constexpr Served kServed[] = {
    {"/", ":/page/index.html", "text/html"},
    {"/index.html", ":/page/index.html", "text/html"},
    {"/app.js", ":/page/app.js", "text/javascript"},
    {"/chess.js", ":/page/chess.js", "text/javascript"},
    {"/app.css", ":/page/app.css", "text/css"},
    {"/qwebchannel.js", ":/qtwebchannel/qwebchannel.js", "text/javascript"},
};

}  // namespace

void PageSchemeHandler::set_relay(RelaySetting relay) {
    const std::lock_guard lock(mutex_);
    relay_ = std::move(relay);
}

RelaySetting PageSchemeHandler::relay() {
    const std::lock_guard lock(mutex_);
    return relay_;
}

void PageSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    const QUrl url = job->requestUrl();
    if (job->requestMethod() != "GET" || url.host() != QLatin1String(kPageHost)) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    const QString path = url.path();
    for (const Served& s : kServed) {
        if (path != QLatin1String(s.path)) continue;
        QFile file(QString::fromLatin1(s.resource));
        if (!file.open(QIODevice::ReadOnly)) break;
        auto* buffer = new QBuffer(job);
        QByteArray content = file.readAll();
        if (QByteArrayView(s.mime) == "text/html") {
            const std::string page = page_with_setting(content.toStdString(), relay());
            content = QByteArray(page.data(), static_cast<qsizetype>(page.size()));
        }
        buffer->setData(content);
        buffer->open(QIODevice::ReadOnly);
        job->reply(s.mime, buffer);
        return;
    }
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
}

}  // namespace ambly
