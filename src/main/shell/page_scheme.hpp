#pragma once

#include <QUrl>
#include <QWebEngineUrlSchemeHandler>
#include <optional>
#include <string>

namespace ambly {

// The page's own origin: a secure custom scheme (WebCrypto, crypto.randomUUID) whose files come
// from the executable's compressed resources.
inline constexpr const char* kPageScheme = "ambly-ui";
inline constexpr const char* kPageHost = "app";

// Declares the scheme to the web engine; must run before the application object exists.
void register_page_scheme();

// The page's start address.
QUrl page_url();

// Serves index.html, app.js, chess.js, app.css (built page) and qwebchannel.js (Qt's client)
// read-only.
// With a run-time relay (see relay_setting.hpp), index.html is served made to use it.
class PageSchemeHandler : public QWebEngineUrlSchemeHandler {
public:
    explicit PageSchemeHandler(std::optional<std::string> relay, QObject* parent = nullptr)
        : QWebEngineUrlSchemeHandler(parent), relay_(std::move(relay)) {}
    void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
    std::optional<std::string> relay_;
};

}  // namespace ambly
