#pragma once

#include <QUrl>
#include <QWebEngineUrlSchemeHandler>

namespace ambly {

// The page's own origin: a secure custom scheme (WebCrypto, crypto.randomUUID) whose files come
// from the executable's compressed resources.
inline constexpr const char* kPageScheme = "ambly-ui";
inline constexpr const char* kPageHost = "app";

// Declares the scheme to the web engine; must run before the application object exists.
void register_page_scheme();

// The page's start address.
QUrl page_url();

// Serves index.html, app.js, app.css (built page) and qwebchannel.js (Qt's client) read-only.
class PageSchemeHandler : public QWebEngineUrlSchemeHandler {
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob* job) override;
};

}  // namespace ambly
