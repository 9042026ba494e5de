#include "core/host_services.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fakes/recording_sink.hpp"
#include "temp_dir.hpp"

namespace ambly {
namespace {

using testing_support::TempDir;
using testing_support::write_file;
using Vars = std::map<std::string, std::string>;

struct Services {
    explicit Services(Vars vars)
        : ctx(std::nullopt, table, std::make_shared<testing::RecordingSink>(),
              std::make_shared<MapEnvironment>(std::move(vars))) {
        register_host_services_commands(ctx);
    }
    CommandTable table;
    HostContext ctx;
};

// The agents' folders are looked for under the home the context's environment names, not the
// process's own.
TEST(HostServices, AgentCommandsUseTheEnvironmentHandedIn) {
    TempDir home;
    std::filesystem::create_directories(home.path() / ".codex");
    write_file(home.path() / ".claude" / "settings.json", "{}");
    Services services(Vars{{"HOME", home.path().string()}});
    const Reply found = services.table.call("detect_agents", json::object());
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found.value(), json::array({"claude", "codex"}));
    EXPECT_EQ(services.table.call("read_agent_file", {{"agent", "claude"}}).value(), json("{}"));

    Services homeless(Vars{});
    EXPECT_EQ(homeless.table.call("detect_agents", json::object()).value(), json::array());
}

// A port the listener cannot take is what hook_listener_problem answers from then on; before the
// setup step it answers nothing.
TEST(HostServices, ListenerProblemIsTheOneItsStartMet) {
    const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(taken, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len), 0);

    TempDir data;
    Services services(Vars{{"AMBLY_PORT", std::to_string(ntohs(addr.sin_port))}});
    services.ctx.data_dir = data.path();
    EXPECT_TRUE(services.table.call("hook_listener_problem", json::object()).value().is_null());
    start_hook_listener(services.ctx);
    const Reply problem = services.table.call("hook_listener_problem", json::object());
    ASSERT_TRUE(problem.value().is_string());
    EXPECT_NE(problem.value().get<std::string>().find(std::to_string(ntohs(addr.sin_port))), std::string::npos)
        << problem.value();
    ::close(taken);
}

}  // namespace
}  // namespace ambly
