#pragma once

#include <QTimer>
#include <QWebEngineView>
#include <functional>

#include "core/popup.hpp"

class QWebEngineProfile;

namespace ambly {

// The window "main": the card's frameless, translucent, always-on-top tool window holding the page.
class PopupView : public QWebEngineView {
public:
    PopupView(QWebEngineProfile* profile, std::function<void(double, double, std::optional<double>)> moved);

    // A few seconds from now, if the popup is hidden then, gives back the resident code pages of
    // the host and of its engine processes that the hidden popup does not need.
    void release_memory_later();

protected:
    void moveEvent(QMoveEvent* event) override;

private:
    std::function<void(double, double, std::optional<double>)> moved_;
    QTimer release_timer_;
};

// The popup's window and screen operations on Qt. Physical pixels here are Qt's device-independent
// pixels times the screen's device pixel ratio; a position recorded from a move and divided by the
// same ratio gives back Qt's own coordinates.
class QtPopupWindow : public PopupWindow {
public:
    explicit QtPopupWindow(PopupView& view) : view_(view) {}

    bool set_logical_position(double x, double y) override;
    bool set_physical_position(PhysicalPoint p) override;
    bool set_physical_size(PhysicalSize s) override;
    bool show() override;
    bool hide() override;
    bool set_focusable(bool on) override;
    bool focus() override;
    std::optional<double> scale_factor() override;
    std::optional<PhysicalPoint> cursor_position() override;
    std::optional<Monitor> monitor_at(PhysicalPoint p) override;
    std::optional<Monitor> primary_monitor() override;

    // Starts the window system's move of the window (for the page's drag).
    void start_system_move();

private:
    PopupView& view_;
};

}  // namespace ambly
