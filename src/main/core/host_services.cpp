#include "host_services.hpp"

#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "agent_files.hpp"
#include "hook_listener.hpp"
#include "local_utilities.hpp"

namespace ambly {
namespace fs = std::filesystem;

namespace {

// Why the agents cannot reach Ambly, once the listener has failed to bind; set once at setup.
struct HookListenerProblem {
    std::mutex mutex;
    std::optional<std::string> text;
};

}  // namespace

void register_host_services_commands(HostContext& ctx) {
    CommandTable& table = ctx.commands;
    const auto data = ctx.data_dir;
    // The home folder is looked up on every call, as the agents' own tools do.
    const auto home = [env = ctx.env] { return home_folder(*env); };
    HookListenerProblem& hook_problem = ctx.own<HookListenerProblem>();

    table.add("detect_agents", {}, [home](const Args&) { return Reply(json(detect_agents(home()))); });
    table.add("read_agent_file", {{"agent", ArgType::Text}}, [home](const Args& a) {
        const auto content = read_agent_file(home(), a.text("agent"));
        return content ? Reply(json(*content)) : Reply();
    });
    table.add("write_agent_file", {{"agent", ArgType::Text}, {"content", ArgType::Text}}, [home, data](const Args& a) {
        const auto error = write_agent_file(home(), a.text("agent"), a.text("content"), data);
        return error ? Reply::error(*error) : Reply();
    });
    table.add("agent_file_problem", {{"agent", ArgType::Text}}, [home](const Args& a) {
        const auto problem = agent_file_problem(home(), a.text("agent"));
        return problem ? Reply(json(*problem)) : Reply();
    });
    table.add("hook_listener_problem", {}, [&hook_problem](const Args&) {
        const std::lock_guard lock(hook_problem.mutex);
        return hook_problem.text ? Reply(json(*hook_problem.text)) : Reply();
    });
    table.add("hook_token", {}, [data](const Args&) { return Reply(json(hook_token(data))); });
    table.add("hook_program", {}, [](const Args&) {
        const auto path = hook_program_path();
        return path ? Reply(json(*path)) : Reply();
    });
    table.add("host_os", {}, [](const Args&) { return Reply(json(host_os())); });
    table.add("log_event", {{"line", ArgType::Text}}, [data](const Args& a) {
        log_event(data, a.text("line"));
        return Reply();
    });
}

void start_hook_listener(HostContext& ctx) {
    std::string token = hook_token(ctx.data_dir);
    // Bound here, before the page asks, so that a port in use is known from the first question on.
    std::string problem;
    std::shared_ptr<HookListener> listener =
        HookListener::bind(hook_listener_settings(*ctx.env), std::move(token), ctx.events, std::cerr, &problem);
    if (!listener) {
        if (HookListenerProblem* said = ctx.owned<HookListenerProblem>()) {
            const std::lock_guard lock(said->mutex);
            said->text = problem;
        }
        return;
    }
    try {
        std::thread([listener] { listener->serve(); }).detach();
    } catch (const std::system_error&) {
        throw std::runtime_error("failed to spawn thread");
    }
}

}  // namespace ambly
