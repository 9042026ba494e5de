#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace ambly {

class CommandTable;

// The card is always this wide, in logical pixels; its first height is kPopupInitialHeight.
inline constexpr double kPopupWidth = 420.0;
inline constexpr double kPopupInitialHeight = 120.0;

struct PhysicalPoint {
    std::int64_t x = 0;
    std::int64_t y = 0;
};

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// A monitor's usable area (work area) in physical pixels and its scale factor.
struct Monitor {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    double scale = 1.0;
};

// The window and screen operations the popup needs; the shell adapts them to the toolkit.
// Every operation may fail; failures are reported as false/empty and the popup carries on.
class PopupWindow {
public:
    virtual ~PopupWindow() = default;
    virtual bool set_logical_position(double x, double y) = 0;
    virtual bool set_physical_position(PhysicalPoint p) = 0;
    virtual bool set_physical_size(PhysicalSize s) = 0;
    virtual bool show() = 0;
    virtual bool hide() = 0;
    virtual bool set_focusable(bool on) = 0;
    virtual bool focus() = 0;
    virtual std::optional<double> scale_factor() = 0;
    virtual std::optional<PhysicalPoint> cursor_position() = 0;
    virtual std::optional<Monitor> monitor_at(PhysicalPoint p) = 0;
    virtual std::optional<Monitor> primary_monitor() = 0;
};

// Where the user last left the card (logical pixels) and whether a drag is under way.
// Shared application-wide, hence the mutex and the atomic flag.
class PopupPlace {
public:
    std::optional<std::pair<double, double>> position() const;
    void set_position(double x, double y);
    bool dragging() const { return dragging_.load(); }
    void set_dragging(bool on) { dragging_.store(on); }

    // Runs f(position) with the position lock held, so a write of the file sees one position.
    template <typename F>
    void with_position(F&& f) const {
        std::lock_guard lock(mutex_);
        f(position_);
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::pair<double, double>> position_;
    std::atomic<bool> dragging_{false};
};

// Default top-left corner: centred horizontally at the top of the work area, in physical pixels.
PhysicalPoint default_popup_position(const Monitor& m);
// The window's physical size for a card `height` logical pixels high at scale factor `scale`.
PhysicalSize popup_physical_size(double height, double scale);
// "popup_pos.json" content for a position: compact, shortest round-trip floats, no line break.
std::string popup_position_text(double x, double y);
// A position read from "popup_pos.json" text: any JSON numbers "x" and "y"; anything else is empty.
std::optional<std::pair<double, double>> parse_popup_position(const std::string& text);

// The five popup commands and the window-moved hook over a PopupWindow (null when there is none).
class Popup {
public:
    // data_dir empty: the data folder could not be determined, positions stay in memory.
    Popup(PopupPlace& place, PopupWindow* window, std::filesystem::path data_dir);

    void show_popup();
    void hide_popup();
    void resize_popup(double height);
    void popup_focusable(bool on);
    void begin_drag();
    // The window moved to the physical position (px, py); scale is the window's, if known.
    void window_moved(double px, double py, std::optional<double> scale);
    // Takes the position saved in the data folder, if there is a readable one.
    void load_saved_position();

    // Registers show_popup, hide_popup, resize_popup, popup_focusable and begin_drag.
    void register_commands(CommandTable& table);

    std::filesystem::path position_file() const;

private:
    PopupPlace& place_;
    PopupWindow* window_;
    std::filesystem::path data_dir_;
};

}  // namespace ambly
