#pragma once

#include <QUrl>
#include <QWebEngineUrlSchemeHandler>
#include <mutex>
#include <string>

#include "core/relay_setting.hpp"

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
// With a run-time relay setting (see relay_setting.hpp), index.html is served made to use it
// and told what was wrong with it.
class PageSchemeHandler : public QWebEngineUrlSchemeHandler {
public:
    explicit PageSchemeHandler(RelaySetting relay, QObject* parent = nullptr)
        : QWebEngineUrlSchemeHandler(parent), relay_(std::move(relay)) {}
    void requestStarted(QWebEngineUrlRequestJob* job) override;
    // The setting pages loaded from now on are served with (a relay the user saved).
    void set_relay(RelaySetting relay);

private:
    RelaySetting relay();

    std::mutex mutex_;
    RelaySetting relay_;
};

}  // namespace ambly
