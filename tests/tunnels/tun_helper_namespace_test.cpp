#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace castellavor {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::NetworkNamespace;

constexpr const char* kTunName = "cvtun";
constexpr const char* kListenSide = "10.77.0.1";
constexpr const char* kConnectSide = "10.77.0.2";
constexpr const char* kStrangerSide = "10.78.0.1";  // the listen side's address toward the stranger
constexpr const char* kListenInner = "10.200.0.1";
constexpr const char* kConnectInner = "10.200.0.2";

void expect_ok(const ProcessOutcome& outcome, const std::string& what) {
    EXPECT_TRUE(outcome.succeeded()) << what << ": " << outcome.stderr_trimmed();
}

// Three namespaces: the two tunnel ends joined by one veth, and a stranger that reaches the
// listen side by another.
class TunHelperNamespaces : public ::testing::Test {
protected:
    void SetUp() override {
        expect_ok(run({"-n", listen_ns.name(), "link", "add", "cvpeer", "type", "veth", "peer", "name", "cvpeer",
                       "netns", connect_ns.name()}),
                  "veth to the connect side");
        expect_ok(run({"-n", listen_ns.name(), "link", "add", "cvstranger", "type", "veth", "peer", "name",
                       "cvstranger", "netns", stranger_ns.name()}),
                  "veth to the stranger");
        configure_link(listen_ns, "cvpeer", std::string(kListenSide) + "/24");
        configure_link(connect_ns, "cvpeer", std::string(kConnectSide) + "/24");
        configure_link(listen_ns, "cvstranger", std::string(kStrangerSide) + "/24");
        configure_link(stranger_ns, "cvstranger", "10.78.0.2/24");
    }

    static ProcessOutcome run(const std::vector<std::string>& args) { return testing::run_checked("ip", args); }

    static void configure_link(const NetworkNamespace& ns, const std::string& link, const std::string& address) {
        expect_ok(run({"-n", ns.name(), "addr", "add", address, "dev", link}), "address on " + link);
        expect_ok(run({"-n", ns.name(), "link", "set", link, "up"}), "link " + link + " up");
    }

    std::unique_ptr<BackgroundProcess> start_helper(const NetworkNamespace& ns, const std::vector<std::string>& options) {
        std::vector<std::string> args{"tun-helper", "--interface", kTunName};
        args.insert(args.end(), options.begin(), options.end());
        return std::make_unique<BackgroundProcess>("ip", ns.wrap(testing::node_binary(), args));
    }

    std::unique_ptr<BackgroundProcess> start_listen_side() {
        return start_helper(listen_ns, {"--listen-addr", "0.0.0.0:7000", "--lanes", "3", "--accept-from", kConnectSide});
    }

    // Three lanes; --lanes means nothing in connect mode.
    std::unique_ptr<BackgroundProcess> start_connect_side() {
        const std::string peer = std::string(kListenSide) + ":7000";
        return start_helper(connect_ns, {"--connect-addr", peer, "--connect-addr", peer, "--lanes", "7",
                                         "--connect-addr", peer, "--stream-profile", "bulk"});
    }

    // Waits for the helper's interface to be up, then gives it the inner addresses.
    static bool address_tunnel(const NetworkNamespace& ns, const std::string& local, const std::string& peer) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            const ProcessOutcome shown = run({"-n", ns.name(), "-o", "link", "show", kTunName});
            if (shown.succeeded() && shown.stdout_text().find(",UP") != std::string::npos)
                return run({"-n", ns.name(), "addr", "add", local, "peer", peer, "dev", kTunName}).succeeded();
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // Also waits for the listener (probing it from the stranger's side, where it is refused).
    bool address_listen_side() {
        return address_tunnel(listen_ns, kListenInner, kConnectInner) &&
               testing::wait_for_tcp_port(kStrangerSide, 7000, 10s, &stranger_ns);
    }
    bool address_connect_side() { return address_tunnel(connect_ns, kConnectInner, kListenInner); }

    // A ping from the listen side to the connect side's inner address, tried for up to 15 s;
    // once one answer came, six more in a row must come (through every lane in turn).
    bool ping_through_tunnel() {
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (listen_ns.run("ping", {"-c", "1", "-W", "1", kConnectInner}).succeeded())
                return listen_ns.run("ping", {"-c", "6", "-i", "0.2", "-w", "5", kConnectInner}).succeeded();
        }
        return false;
    }

    // The stranger connects and waits for the listen side to close the connection: true when
    // it was closed within 5 s.
    bool stranger_is_turned_away() {
        const std::string script = std::string("exec 3<>/dev/tcp/") + kStrangerSide + "/7000 && cat <&3 >/dev/null";
        return stranger_ns.run("timeout", {"5", "bash", "-c", script}).succeeded();
    }

    NetworkNamespace listen_ns;
    NetworkNamespace connect_ns;
    NetworkNamespace stranger_ns;
};

TEST_F(TunHelperNamespaces, PingCrossesTheTunnelAndSurvivesLostLanesAndStrangers) {
    auto listen_side = start_listen_side();
    ASSERT_TRUE(address_listen_side()) << listen_side->output();

    // While the listen side gathers lanes, a stranger is closed at once and counts for nothing.
    EXPECT_TRUE(stranger_is_turned_away());
    EXPECT_TRUE(stranger_is_turned_away());

    auto connect_side = start_connect_side();
    ASSERT_TRUE(address_connect_side()) << connect_side->output();
    ASSERT_TRUE(ping_through_tunnel()) << listen_side->output() << connect_side->output();

    // A stranger that connects during a relay run waits unserved and sends into nothing.
    const std::string pushy = std::string("exec 3<>/dev/tcp/") + kStrangerSide +
                              "/7000 && printf '\\000\\004junk' >&3 && cat <&3 >/dev/null";
    BackgroundProcess stranger("ip", stranger_ns.wrap("bash", {"-c", pushy}));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(ping_through_tunnel());

    // The connect side dies; a new one connects and the listen side accepts a fresh set, turning
    // the waiting stranger away on the way.
    connect_side->stop();
    connect_side = start_connect_side();
    ASSERT_TRUE(address_connect_side()) << connect_side->output();
    EXPECT_TRUE(ping_through_tunnel()) << listen_side->output() << connect_side->output();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (stranger.running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(stranger.running()) << "the stranger's connection was never closed";

    // The listen side dies; the connect side keeps its device and finds the new listener itself.
    listen_side->stop();
    std::this_thread::sleep_for(600ms);  // a few connect retries against nothing
    EXPECT_TRUE(connect_side->running()) << connect_side->output();
    listen_side = start_listen_side();
    ASSERT_TRUE(address_listen_side()) << listen_side->output();
    EXPECT_TRUE(ping_through_tunnel()) << listen_side->output() << connect_side->output();

    EXPECT_TRUE(listen_side->running()) << listen_side->output();
    EXPECT_TRUE(connect_side->running()) << connect_side->output();
}

TEST(TunHelperCommand, ErrorsEndTheProcessWithStatusOne) {
    const ProcessOutcome bare = testing::run_checked(testing::node_binary(), {"tun-helper"});
    EXPECT_EQ(bare.exit_code, 1);
    EXPECT_EQ(bare.stderr_bytes, "error: tun-helper needs --interface\n");
    EXPECT_EQ(bare.stdout_bytes, "");

    const ProcessOutcome unknown =
        testing::run_checked(testing::node_binary(), {"tun-helper", "--interface", "tun5", "--lanes", "2x"});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_EQ(unknown.stderr_bytes, "error: invalid value for --lanes\n");

    const ProcessOutcome usage = testing::run_checked(testing::node_binary(), {"help"});
    EXPECT_EQ(usage.stdout_text().find("tun-helper"), std::string::npos);
}

}  // namespace
}  // namespace castellavor
