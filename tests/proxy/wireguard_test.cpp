/*
 * Tests WireGuard peer inspection first on plain text, then on a live tunnel. The first test
 * parses handshake and endpoint listings into maps and selects one peer from them. The fixture
 * then joins two network namespaces, starts a wireguard-go peer in each and runs the simulation
 * check inside A, so that B is the peer being inspected. SetUp has to finish the outer link before
 * the tunnels, and TearDown has to empty both namespaces before they are destroyed. The fixture
 * needs the ip, wg and wireguard-go programs and the right to create namespaces.
 */
#include "proxy/simulation_check.hpp"
#include "proxy/wireguard_peers.hpp"
#include "util/clock.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

#include "proxy_lab.hpp"
#include "support/node_instance.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <sstream>

namespace castellavor {
namespace {

using testing::BackgroundProcess;
using testing::NetworkNamespace;

TEST(WireGuardListings, ReadingAndSelection) {
    // Carriage returns, blank lines and extra words are ignored, and the second aaa= line supplies
    // the value. A missing or unreadable time becomes 0, which stands for no handshake, so the key
    // itself is kept.
    const auto handshakes = read_handshake_listing("bbb=\t1700000100\r\n\n  \naaa= 1700000200 extra\nccc=\nddd= x\neee= +5\naaa= 1700000300\n");
    EXPECT_EQ(handshakes, (std::map<std::string, uint64_t>{{"aaa=", 1700000300}, {"bbb=", 1700000100}, {"ccc=", 0},
                                                           {"ddd=", 0}, {"eee=", 5}}));
    // The number does not fit in 64 bits (the maximum is about 1.8e19); it becomes 0 instead of
    // being clamped to a time far in the future.
    EXPECT_EQ(read_handshake_listing("fff= 99999999999999999999\n").at("fff="), 0u);
    // Here a key without a value is dropped, unlike in the handshake listing, while "(none)" is
    // kept as ordinary text.
    const auto endpoints = read_endpoint_listing("aaa=\t192.0.2.1:51820\nbbb=\t(none)\nccc=\nccc=   \n");
    EXPECT_EQ(endpoints, (std::map<std::string, std::string>{{"aaa=", "192.0.2.1:51820"}, {"bbb=", "(none)"}}));

    const auto select = [](const std::map<std::string, uint64_t>& h, const std::map<std::string, std::string>& e,
                           std::optional<std::string> filter) { return select_wireguard_peer(h, e, filter); };
    // Without a filter: the newest handshake; a tie goes to the key that sorts last.
    EXPECT_EQ(select({{"A", 5}, {"B", 9}}, {{"A", "x:1"}}, std::nullopt).value(), (WireGuardPeerStatus{9, "B", std::nullopt}));
    // Both times are 0, so the tie goes to B, and the 0 is returned as an empty handshake rather
    // than as a time in 1970.
    EXPECT_EQ(select({{"A", 0}, {"B", 0}}, {{"B", "(none)"}}, std::nullopt).value(),
              (WireGuardPeerStatus{std::nullopt, "B", "(none)"}));
    // With no handshakes, a single endpoint is a clear choice; none at all or two of them are
    // ambiguous.
    EXPECT_EQ(select({}, {{"Z", "y:2"}}, std::nullopt).value(), (WireGuardPeerStatus{std::nullopt, "Z", "y:2"}));
    EXPECT_EQ(select({}, {}, std::nullopt).error(),
              "WireGuard peer selection is ambiguous; set a peer filter or handshake age target");
    EXPECT_EQ(select({}, {{"Y", "a"}, {"Z", "b"}}, std::nullopt).error(),
              "WireGuard peer selection is ambiguous; set a peer filter or handshake age target");
    // With a filter: endpoints first (key or endpoint text), the first key in byte order; then handshakes.
    EXPECT_EQ(select({{"Kb", 7}}, {{"Ka", "198.51.100.7:1"}, {"Kb", "203.0.113.9:2"}}, "203.0.113").value(),
              (WireGuardPeerStatus{7, "Kb", "203.0.113.9:2"}));
    // Both keys contain "K", and Ka wins although Kb has the newer handshake: with a filter,
    // recency does not decide.
    EXPECT_EQ(select({{"Ka", 3}, {"Kb", 4}}, {{"Ka", "e"}, {"Kb", "e"}}, "K").value().peer, "Ka");
    // No endpoints are listed, so the handshake keys are searched. Only the second contains "bK",
    // and its 0 again becomes an empty handshake.
    EXPECT_EQ(select({{"aK", 3}, {"bK", 0}}, {}, "bK").value(), (WireGuardPeerStatus{std::nullopt, "bK", std::nullopt}));
    // The filter also matches the placeholder text, so "none" finds B through "(none)".
    EXPECT_EQ(select({{"A", 1}}, {{"B", "(none)"}}, "none").value().peer, "B");
    // Matching is case-sensitive: "a" does not find the key "A".
    EXPECT_EQ(select({{"A", 1}}, {}, "a").error(), "no WireGuard peer matched the provided peer filter: a");
}

// Two wireguard-go peers in two namespaces joined by a veth pair: A (10.231.0.1, tunnel
// 10.232.0.1) and B (10.231.0.2, tunnel 10.232.0.2). Interface names are random, since the
// user-space tool's control sockets live in one directory for every namespace.
class WireGuardPair : public ::testing::Test {
protected:
    void SetUp() override {
        // With a six-character suffix like the fallback, the longest names here have 11
        // characters, within the 15 that Linux allows for an interface.
        const std::string suffix = random_hex_token(3).value_or("000000");
        name_a_ = "cvwga" + suffix;
        name_b_ = "cvwgb" + suffix;
        const std::string veth_a = "cvva" + suffix, veth_b = "cvvb" + suffix;
        // Each end is created directly in its namespace, so neither passes through the namespace
        // the test runs in.
        ASSERT_TRUE(ok("ip", {"link", "add", veth_a, "netns", a_.name(), "type", "veth", "peer", "name", veth_b,
                              "netns", b_.name()}));
        ASSERT_TRUE(ok("ip", {"-n", a_.name(), "addr", "add", "10.231.0.1/24", "dev", veth_a}));
        ASSERT_TRUE(ok("ip", {"-n", b_.name(), "addr", "add", "10.231.0.2/24", "dev", veth_b}));
        ASSERT_TRUE(ok("ip", {"-n", a_.name(), "link", "set", veth_a, "up"}));
        ASSERT_TRUE(ok("ip", {"-n", b_.name(), "link", "set", veth_b, "up"}));
        // A link set up is not usable at once. Both ends must report up before the tunnels start,
        // or early packets could be lost.
        ASSERT_TRUE(testing::wait_for_operstate(a_, veth_a, "up") && testing::wait_for_operstate(b_, veth_b, "up"));
        // Both key pairs must exist before either peer starts, because each side is configured
        // with the other's public key.
        const std::string key_a = generate_key(), key_b = generate_key();
        public_a_ = public_key(key_a);
        public_b_ = public_key(key_b);
        // The last three arguments are the peer's outer address, the own tunnel address and the
        // peer's tunnel address. All are strings, so a swapped pair would still compile.
        start_peer(a_, name_a_, key_a, public_b_, "10.231.0.2", "10.232.0.1", "10.232.0.2");
        start_peer(b_, name_b_, key_b, public_a_, "10.231.0.1", "10.232.0.2", "10.232.0.1");
        // A process that stays in A, through whose root A's own view of /sys is read.
        sysfs_holder_ = std::make_unique<BackgroundProcess>("ip", a_.wrap("sleep", {"600"}));
        // Until ip has entered the namespace and mounted its /sys, the holder's root shows a
        // different set of interfaces. Seeing A's tunnel there proves that the switch has
        // happened.
        ASSERT_TRUE(testing::NodeInstance::wait_until(
            [&] { return ::access((net_class_dir() + "/" + name_a_).c_str(), F_OK) == 0; }, std::chrono::seconds(60)));
    }

    // The path goes through the holder's root and is valid only while that process lives, so it
    // must not be used before SetUp starts it or after TearDown resets it.
    std::string net_class_dir() const { return "/proc/" + std::to_string(sysfs_holder_->pid()) + "/root/sys/class/net"; }

    void TearDown() override {
        // wireguard-go removes its control socket when it ends by a signal it can handle.
        for (const auto* ns : {&a_, &b_})
            for (const pid_t pid : namespace_pids(*ns)) ::kill(pid, SIGTERM);
        sysfs_holder_.reset();
        // The signals only ask the processes to end. Waiting for both namespaces to empty gives
        // wireguard-go time to remove its socket before the fixture's members are destroyed.
        EXPECT_TRUE(testing::wait_until([&] { return namespace_pids(a_).empty() && namespace_pids(b_).empty(); },
                                        std::chrono::seconds(60), std::chrono::milliseconds(50)));
    }

    // Records a failure together with the program's error output and also returns the result, so
    // that a caller's ASSERT_TRUE can stop there.
    static bool ok(const std::string& program, const std::vector<std::string>& args, std::optional<std::string> in = {}) {
        const auto run = testing::run_checked(program, args, std::move(in));
        EXPECT_TRUE(run.succeeded()) << program << ": " << run.stderr_bytes;
        return run.succeeded();
    }
    // wg ends its output with a newline, which has to go before the key is passed as an argument
    // or compared with selected_peer.
    static std::string generate_key() { return std::string(trim(testing::run_checked("wg", {"genkey"}).stdout_bytes)); }
    static std::string public_key(const std::string& key) {
        return std::string(trim(testing::run_checked("wg", {"pubkey"}, key + "\n").stdout_bytes));
    }
    // Reads numbers until extraction fails, so a namespace without processes gives an empty list,
    // the state TearDown waits for.
    static std::vector<pid_t> namespace_pids(const NetworkNamespace& ns) {
        std::vector<pid_t> pids;
        std::istringstream list(testing::run_checked("ip", {"netns", "pids", ns.name()}).stdout_bytes);
        for (pid_t pid; list >> pid;) pids.push_back(pid);
        return pids;
    }

    void start_peer(const NetworkNamespace& ns, const std::string& name, const std::string& key,
                    const std::string& peer_key, const std::string& peer_outer, const std::string& inner,
                    const std::string& peer_inner) {
        // wireguard-go creates the interface, so it must run before wg and ip can configure that
        // name.
        ASSERT_TRUE(ok("ip", ns.wrap("wireguard-go", {name})));
        // The private key goes in through standard input and stays out of the argument list. Both
        // sides can use port 51820 because they live in separate namespaces. The /32 ties exactly
        // one tunnel address to the peer.
        ASSERT_TRUE(ok("ip", ns.wrap("wg", {"set", name, "private-key", "/dev/stdin", "listen-port", "51820", "peer",
                                            peer_key, "endpoint", peer_outer + ":51820", "allowed-ips", peer_inner + "/32"}),
                       key + "\n"));
        // Once the interface is up, the /24 gives a route for 10.232.0.x through the tunnel, which
        // the inner ping needs.
        ASSERT_TRUE(ok("ip", {"-n", ns.name(), "addr", "add", inner + "/24", "dev", name}));
        ASSERT_TRUE(ok("ip", {"-n", ns.name(), "link", "set", name, "up"}));
    }

    // Only the interface is set, with no peer filter, age limit or inner probe; each test adds
    // what it examines.
    V2raySimulationCheck check() const {
        V2raySimulationCheck check;
        check.id = "wg";
        check.proxy_type = ProxyType::wireguard;
        check.wireguard_interface = name_a_;
        check.timeout_ms = 2000;
        return check;
    }

    // Entering A gives the check A's network, but the files under /sys belong to a mount, so their
    // directory is passed separately through the holder.
    CheckResult run(const V2raySimulationCheck& check) {
        ProxySimulationPlaces places = default_proxy_simulation_places();
        places.net_class_dir = net_class_dir();
        return testing::run_inside(a_, [&] { return run_proxy_simulation_check(check, places); });
    }

    // Members are destroyed in reverse order, so the holder process goes before the namespaces it
    // may still be using.
    NetworkNamespace a_, b_;
    std::string name_a_, name_b_, public_a_, public_b_;
    std::unique_ptr<BackgroundProcess> sysfs_holder_;
};

TEST_F(WireGuardPair, RealHandshakeInnerProbeAndCounters) {
    // Before any traffic: the peer is known, its handshake is not.
    auto unchecked = check();
    // Twelve characters of the key are enough, since a filter matches any part of it; the result
    // still reports the whole key.
    unchecked.wireguard_peer = public_b_.substr(0, 12);
    CheckResult before = run(unchecked);
    EXPECT_EQ(before.status, CheckStatus::up) << before.message;
    EXPECT_EQ(before.message, "WireGuard interface and peer state look healthy");
    EXPECT_EQ(before.details.at("selected_peer"), public_b_);
    EXPECT_EQ(before.details.at("peer_endpoint"), "10.231.0.2:51820");
    EXPECT_FALSE(before.details.contains("latest_handshake_unix"));
    // Same peer and same state as before: a missing handshake is accepted without an age limit and
    // becomes a failure once a limit is set.
    auto limited = unchecked;
    limited.max_handshake_age_secs = 60;
    EXPECT_EQ(run(limited).message, "matching WireGuard peer has no recorded handshake yet");

    // The inner ping makes the handshake, and its round trip is the latency.
    const uint64_t started = unix_now();
    auto probe = limited;
    // The limit is removed because the previous step showed that it fails while no handshake has
    // been recorded.
    probe.max_handshake_age_secs.reset();
    probe.inner_probe = "10.232.0.2";
    const CheckResult pinged = run(probe);
    EXPECT_EQ(pinged.status, CheckStatus::up) << pinged.message;
    EXPECT_EQ(pinged.message, "WireGuard inner probe succeeded");
    EXPECT_EQ(pinged.endpoint, "10.232.0.2");
    EXPECT_EQ(pinged.latency_ms, pinged.details.at("inner_probe_rtt_ms").get<uint64_t>());
    EXPECT_NE(pinged.details.at("inner_probe_output").get<std::string>().find("1 received"), std::string::npos);
    EXPECT_EQ(pinged.details.at("operstate"), "unknown");

    // Now with a real handshake time and the age limit; the filter also matches by endpoint.
    auto aged = check();
    aged.wireguard_peer = "10.231.0.2";
    aged.max_handshake_age_secs = 120;
    const CheckResult fresh = run(aged);
    EXPECT_EQ(fresh.status, CheckStatus::up) << fresh.message;
    EXPECT_EQ(fresh.endpoint, name_a_);
    EXPECT_EQ(fresh.details.at("selected_peer"), public_b_);
    const uint64_t handshake = fresh.details.at("latest_handshake_unix");
    // The clock was read before the ping, so the handshake must fall between that reading and now;
    // an older time would not come from this ping.
    EXPECT_GE(handshake, started);
    EXPECT_LE(handshake, unix_now());
    // The extra second leaves room for whole-second clocks. Started at 100, handshake at 101 and
    // checked at 103 gives an age of 2 against a bound of 4.
    EXPECT_LE(fresh.details.at("handshake_age_secs").get<uint64_t>(), unix_now() - started + 1);
    EXPECT_GE(fresh.details.at("rx_packets").get<uint64_t>(), 1u);
    EXPECT_GE(fresh.details.at("tx_packets").get<uint64_t>(), 1u);
    EXPECT_GT(fresh.details.at("tx_bytes").get<uint64_t>(), 0u);
    EXPECT_EQ(fresh.details.at("proxy_type"), "wireguard");
    EXPECT_EQ(fresh.details.at("wireguard_interface"), name_a_);

    // Without a filter the only peer is chosen; a second later its handshake is older than a 0 s limit.
    ASSERT_TRUE(testing::wait_until([&] { return unix_now() > handshake; }, std::chrono::seconds(5)));
    auto any = check();
    // The wait above makes the age at least 1: a handshake at 500 checked at 501 is 1 second old,
    // which exceeds the limit of 0.
    any.max_handshake_age_secs = 0;
    const CheckResult zero = run(any);
    EXPECT_EQ(zero.message, "WireGuard handshake is older than 0 seconds");
    EXPECT_EQ(zero.details.at("selected_peer"), public_b_);
    EXPECT_GE(zero.details.at("handshake_age_secs").get<uint64_t>(), 1u);

    auto nobody = check();
    nobody.wireguard_peer = "no-such-peer";
    EXPECT_EQ(run(nobody).message, "no WireGuard peer matched the provided peer filter: no-such-peer");
}

TEST_F(WireGuardPair, InterfaceStateAndMissingPieces) {
    auto missing = check();
    missing.wireguard_interface = "cvwg-missing";
    EXPECT_EQ(run(missing).message, "WireGuard interface not found: cvwg-missing");

    auto peer_without_interface = check();
    // A peer filter needs an interface to inspect, and the inner probe does not replace it. With
    // interface and listener unset, the endpoint falls back to the probe's address.
    peer_without_interface.wireguard_interface.reset();
    peer_without_interface.wireguard_peer = "x";
    peer_without_interface.inner_probe = "10.232.0.2";
    const CheckResult no_interface = run(peer_without_interface);
    EXPECT_EQ(no_interface.message, "WireGuard interface is required for peer inspection");
    EXPECT_EQ(no_interface.endpoint, "10.232.0.2");

    // The interface still exists, so this reaches the down message rather than "not found". Its
    // operstate changes from "unknown" to "down", which fails the check.
    ASSERT_TRUE(ok("ip", {"-n", a_.name(), "link", "set", name_a_, "down"}));
    const CheckResult down = run(check());
    EXPECT_EQ(down.status, CheckStatus::down);
    EXPECT_EQ(down.message, "WireGuard interface " + name_a_ + " is down");
    EXPECT_EQ(down.details.at("operstate"), "down");
    EXPECT_EQ(down.endpoint, name_a_);
}

}  // namespace
}  // namespace castellavor
