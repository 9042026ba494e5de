#include "popup_view.hpp"

#include <QCursor>
#include <QGuiApplication>
#include <QMoveEvent>
#include <QScreen>
#include <QTimer>
#include <QWebEngineFullScreenRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWindow>
#include <cmath>

#include "core/code_pages.hpp"
#include "engine_flags.hpp"
#include "page_scheme.hpp"

namespace ambly {

namespace {

constexpr Qt::WindowFlags kPopupFlags =
    Qt::Tool | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint | Qt::WindowStaysOnTopHint;

// The page may not navigate away from its own origin nor open windows or go fullscreen.
class PopupPage : public QWebEnginePage {
public:
    using QWebEnginePage::QWebEnginePage;

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override {
        return !isMainFrame || url.scheme() == QLatin1String(kPageScheme);
    }
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&) override {
        // No diagnostic log: the page's console is visible over the DevTools protocol only.
    }
};

Monitor monitor_of(const QScreen* screen) {
    const double s = screen->devicePixelRatio();
    const QRect a = screen->availableGeometry();
    return Monitor{std::llround(a.x() * s), std::llround(a.y() * s), std::llround(a.width() * s),
                   std::llround(a.height() * s), s};
}

QScreen* screen_at_physical(PhysicalPoint p) {
    for (QScreen* screen : QGuiApplication::screens()) {
        const double s = screen->devicePixelRatio();
        const QRect g = screen->geometry();
        if (p.x >= g.x() * s && p.x < (g.x() + g.width()) * s && p.y >= g.y() * s && p.y < (g.y() + g.height()) * s)
            return screen;
    }
    return nullptr;
}

}  // namespace

PopupView::PopupView(QWebEngineProfile* profile, std::function<void(double, double, std::optional<double>)> moved)
    : moved_(std::move(moved)) {
    setWindowTitle(QStringLiteral("Ambly"));
    setWindowFlags(kPopupFlags);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFixedSize(static_cast<int>(kPopupWidth), static_cast<int>(kPopupInitialHeight));
    auto* page = new PopupPage(profile, this);
    page->setBackgroundColor(Qt::transparent);
    connect(page, &QWebEnginePage::featurePermissionRequested, page,
            [page](const QUrl& origin, QWebEnginePage::Feature feature) {
                page->setFeaturePermission(origin, feature, QWebEnginePage::PermissionDeniedByUser);
            });
    connect(page, &QWebEnginePage::fullScreenRequested, page,
            [](QWebEngineFullScreenRequest request) { request.reject(); });
    setPage(page);
    release_timer_.setSingleShot(true);
    connect(&release_timer_, &QTimer::timeout, this, [this] {
        // The host and its engine processes run little of their code while the popup is hidden.
        if (!isVisible()) code_pages::release_all(engine_program());
    });
    // A start-up that leaves the popup hidden never hides it.
    connect(page, &QWebEnginePage::loadFinished, this, [this] { release_memory_later(); });
}

void PopupView::release_memory_later() {
    // After the closing work of the card (or the page's start-up), with the popup still hidden.
    release_timer_.start(5000);
}

void PopupView::moveEvent(QMoveEvent* event) {
    QWebEngineView::moveEvent(event);
    if (!moved_) return;
    const double s = devicePixelRatioF();
    moved_(event->pos().x() * s, event->pos().y() * s, s);
}

bool QtPopupWindow::set_logical_position(double x, double y) {
    view_.move(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
    return true;
}

bool QtPopupWindow::set_physical_position(PhysicalPoint p) {
    const QScreen* screen = screen_at_physical(p);
    const double s = screen ? screen->devicePixelRatio() : view_.devicePixelRatioF();
    view_.move(static_cast<int>(std::lround(p.x / s)), static_cast<int>(std::lround(p.y / s)));
    return true;
}

bool QtPopupWindow::set_physical_size(PhysicalSize size) {
    const double s = view_.devicePixelRatioF();
    // A hidden page learns its new innerHeight when the window is next shown (the engine does not
    // lay out hidden views).
    view_.setFixedSize(static_cast<int>(std::lround(size.width / s)), static_cast<int>(std::lround(size.height / s)));
    return true;
}

bool QtPopupWindow::show() {
    view_.show();
    view_.raise();
    return true;
}

bool QtPopupWindow::hide() {
    view_.hide();
    view_.release_memory_later();
    return true;
}

bool QtPopupWindow::set_focusable(bool on) {
    // Changing a shown widget's flags through QWidget would re-create (and hide) its window, so the
    // flag goes to the existing native window and the widget only records it.
    Qt::WindowFlags flags = view_.windowFlags();
    flags.setFlag(Qt::WindowDoesNotAcceptFocus, !on);
    view_.overrideWindowFlags(flags);
    if (QWindow* w = view_.windowHandle()) w->setFlags(flags);
    return true;
}

bool QtPopupWindow::focus() {
    view_.activateWindow();
    view_.setFocus(Qt::OtherFocusReason);
    return true;
}

std::optional<double> QtPopupWindow::scale_factor() { return view_.devicePixelRatioF(); }

std::optional<PhysicalPoint> QtPopupWindow::cursor_position() {
    const QPoint p = QCursor::pos();
    const QScreen* screen = QGuiApplication::screenAt(p);
    const double s = screen ? screen->devicePixelRatio() : 1.0;
    return PhysicalPoint{std::llround(p.x() * s), std::llround(p.y() * s)};
}

std::optional<Monitor> QtPopupWindow::monitor_at(PhysicalPoint p) {
    if (const QScreen* screen = screen_at_physical(p)) return monitor_of(screen);
    return std::nullopt;
}

std::optional<Monitor> QtPopupWindow::primary_monitor() {
    if (const QScreen* screen = QGuiApplication::primaryScreen()) return monitor_of(screen);
    return std::nullopt;
}

void QtPopupWindow::start_system_move() {
    if (QWindow* w = view_.windowHandle()) w->startSystemMove();
}

}  // namespace ambly
