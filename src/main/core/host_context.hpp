#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <typeindex>
#include <utility>
#include <vector>

#include "command_table.hpp"
#include "environment.hpp"
#include "event_sink.hpp"

namespace ambly {

// What every host module receives at start-up, handed in by the shell: the data folder, the
// command table, the event sink and the process's environment. It lives as long as the process's
// event loop. A module registers with `void register_<module>_commands(HostContext&)` and, if it
// runs something at setup, starts with `void start_<module>(HostContext&)`.
struct HostContext {
    HostContext(std::optional<std::filesystem::path> data, CommandTable& table, std::shared_ptr<EventSink> sink,
                std::shared_ptr<const Environment> environment)
        : data_dir(std::move(data)), commands(table), events(std::move(sink)), env(std::move(environment)) {}

    // The data folder (per-user application data joined with the application id); nothing when it
    // cannot be determined. Nothing creates it up front: writers create it on demand.
    std::optional<std::filesystem::path> data_dir;
    CommandTable& commands;
    // Raises host events to the page, from any thread, in order per thread. Shared, so a background
    // thread may keep it for as long as it runs.
    std::shared_ptr<EventSink> events;
    // The process's environment (a map of variables in tests); read when a command runs, so a
    // module sees the variables as they are then.
    std::shared_ptr<const Environment> env;

    // Keeps a module's long-lived state (e.g. `LanState`) alive for the rest of the process; the
    // module's start step finds it again with `owned<T>()`.
    template <typename T, typename... A>
    T& own(A&&... args) {
        auto p = std::make_shared<T>(std::forward<A>(args)...);
        T& ref = *p;
        by_type_[std::type_index(typeid(T))] = p.get();
        owned_.push_back(std::move(p));
        return ref;
    }

    // The state of type T that a module owns here, or null.
    template <typename T>
    T* owned() const {
        const auto it = by_type_.find(std::type_index(typeid(T)));
        return it == by_type_.end() ? nullptr : static_cast<T*>(it->second);
    }

private:
    std::vector<std::shared_ptr<void>> owned_;
    std::map<std::type_index, void*> by_type_;
};

}  // namespace ambly
