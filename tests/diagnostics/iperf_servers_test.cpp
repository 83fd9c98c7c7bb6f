// The local iperf3 servers: real daemons inside a test namespace, and the start rules against a
// stand-in iperf3.

#include "diagnostics/iperf_servers.hpp"
#include "diagnostics_fixture.hpp"
#include "support/namespace_thread.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using nlohmann::json;
using testing::IperfStandIn;
using testing::NetworkNamespace;
using testing::ScopedEnvironment;

std::string error_of(const Status& status) { return status ? "" : status.error(); }

bool listens(const NetworkNamespace& ns, int port) {
    const ProcessOutcome listed = ns.run("ss", {"-H", "-ltn", "sport", "=", ":" + std::to_string(port)});
    return listed.stdout_text().find(":" + std::to_string(port)) != std::string::npos;
}

TEST(LocalIperfServers, RealDaemonsStayAfterTheStart) {
    NetworkNamespace ns;  // its end kills the daemons
    testing::run_in_namespace(ns, [] { EXPECT_EQ(error_of(start_local_iperf_servers()), ""); });
    EXPECT_TRUE(listens(ns, 5201));
    EXPECT_TRUE(listens(ns, 5202));
    testing::run_in_namespace(ns, [] { EXPECT_EQ(error_of(start_local_iperf_servers()), ""); });
}

TEST(LocalIperfServers, OnlyTheMissingOneIsStarted) {
    NetworkNamespace ns;
    testing::BackgroundProcess listener(
        "ip", ns.wrap(testing::kSystemPython, {"-c", "import socket, time\ns = socket.socket()\n"
                                                     "s.bind(('127.0.0.1', 5201))\ns.listen()\ntime.sleep(120)\n"}));
    ASSERT_TRUE(testing::wait_for_tcp_port("127.0.0.1", 5201, std::chrono::seconds(60), &ns));
    IperfStandIn iperf(json{{"server", json::object()}});
    testing::run_in_namespace(ns, [] { EXPECT_EQ(error_of(start_local_iperf_servers()), ""); });
    EXPECT_EQ(iperf.calls(), (std::vector<std::vector<std::string>>{{"-s", "-D", "-p", "5202"}}));
}

// A listener of another account (one that bound the port while the node restarted) is no server
// of the node's: the start says so, naming the account, rather than counting it as running.
TEST(LocalIperfServers, AListenerOfAnotherAccountIsNotTheNodesServer) {
    NetworkNamespace ns;
    testing::BackgroundProcess listener(
        "ip", ns.wrap("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", testing::kSystemPython, "-c",
                                  "import socket, time\ns = socket.socket()\n"
                                  "s.bind(('0.0.0.0', 5201))\ns.listen()\ntime.sleep(120)\n"}));
    ASSERT_TRUE(testing::wait_for_tcp_port("127.0.0.1", 5201, std::chrono::seconds(60), &ns));
    IperfStandIn iperf(json{{"server", json::object()}});
    testing::run_in_namespace(ns, [] {
        EXPECT_EQ(error_of(start_local_iperf_servers()),
                  "TCP port 5201 is held by another account (uid 65534), not by an iperf3 server of this node");
        EXPECT_EQ(error_of(ensure_iperf_server(5202)), "");
    });
    EXPECT_EQ(iperf.calls(), (std::vector<std::vector<std::string>>{{"-s", "-D", "-p", "5202"}}));
}

TEST(LocalIperfServers, StartFailures) {
    struct Case {
        std::string name;
        json server;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"standard error first", {{"lines", {"out"}}, {"stderr", " iperf3: error - unable to start listener \n"}, {"exit", 1}},
         "iperf3: error - unable to start listener"},
        {"then standard output", {{"lines", {"", " busy "}}, {"exit", 2}}, "busy"},
        {"else the fixed text", {{"exit", 1}}, "iperf3 server could not be started"},
    };
    for (const Case& c : cases) {
        IperfStandIn iperf(json{{"server", c.server}});
        ScopedEnvironment no_ss("PATH", iperf.dir());  // without ss there is no listener check
        EXPECT_EQ(error_of(start_local_iperf_servers()), c.error) << c.name;
        EXPECT_EQ(iperf.calls().size(), 1u) << c.name;  // 5202 is not tried after 5201 failed
    }
    IperfStandIn fine(json{{"server", json::object()}});
    ScopedEnvironment no_ss("PATH", fine.dir());
    EXPECT_EQ(error_of(start_local_iperf_servers()), "");
    EXPECT_EQ(error_of(ensure_iperf_server(5201)), "");
    EXPECT_EQ(fine.calls().size(), 3u);  // started every time, as nothing can say it runs
}

TEST(LocalIperfServers, MissingIperf3) {
    testing::StandInDir empty;
    ScopedEnvironment path("PATH", empty.dir());
    EXPECT_EQ(error_of(start_local_iperf_servers()),
              "failed to launch local iperf3 server: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace castellavor
