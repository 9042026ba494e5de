#include "tray_menu.hpp"

namespace ambly {

void on_tray_item(const std::string& id, EventSink& sink, const std::function<void(int)>& exit) {
    if (id == "quit") {
        exit(0);
        return;
    }
    sink.emit("tray", id);
}

}  // namespace ambly
