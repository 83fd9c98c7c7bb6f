/*
 * Checks tunnel monitoring at three depths: plain helper functions, the driver run against a
 * recorded `ip` command, and the full route from JSON definition to result. The driver tests share
 * a fixture whose network namespace, command recorder and persisted state last for one test.
 * Several runs inside a test therefore build on each other, and their order matters: a later run
 * sees the links, states, counters and command rules that earlier steps left behind. Expected
 * messages are compared as exact text or by prefix, so rewording them in the driver breaks these
 * tests.
 */
#include "model/check_definition.hpp"
#include "monitor/check_runner.hpp"
#include "support/namespace_thread.hpp"
#include "tunnels/fake_ip.hpp"
#include "tunnels/tunnel_check_driver.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::FakeIp;

// Leaves addresses, interface and inner probe unset, which is the loosest ESP check: one xfrm
// state of any kind satisfies it. Tests tighten it by setting fields.
TunnelCheck esp_check() {
    TunnelCheck check;
    check.id = "esp";
    check.protocol = TunnelProtocol::esp;
    return check;
}

TEST(TunnelDriver, ProtocolNumbers) {
    // Zero marks protocols with no IP protocol number of their own, such as WireGuard, which
    // travels over UDP. The two IPv4-in-IPv4 entries differ on purpose: 4 and 94 are separate
    // assignments.
    const std::vector<std::pair<TunnelProtocol, int>> cases = {
        {TunnelProtocol::gre, 47},      {TunnelProtocol::ipv4_ip_in_ip, 4}, {TunnelProtocol::ipip, 94},
        {TunnelProtocol::ipv6_encapsulation, 41}, {TunnelProtocol::etherip, 97}, {TunnelProtocol::encap, 98},
        {TunnelProtocol::l2tp, 115},    {TunnelProtocol::esp, 50},          {TunnelProtocol::wireguard, 0},
        {TunnelProtocol::tun, 0},       {TunnelProtocol::ssh, 0},           {TunnelProtocol::reverse_ssh, 0},
    };
    for (const auto& [protocol, number] : cases) EXPECT_EQ(tunnel_protocol_number(protocol), number);
}

TEST(TunnelDriver, XfrmStateMatchesWholeAddresses) {
    const std::string listing =
        "src 10.0.0.12 dst 10.0.0.20\n\tproto esp spi 0x100 reqid 1 mode tunnel\n"
        "src 10.0.0.30 dst 10.0.0.2\n\tproto esp spi 0x101 reqid 1 mode tunnel\n\tsel src 0.0.0.0/0 dst 0.0.0.0/0\n";
    struct Case {
        std::optional<std::string> local, remote;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"10.0.0.1", std::nullopt, false},  // only 10.0.0.12 is there
        {"10.0.0.12", std::nullopt, true},
        {std::nullopt, "10.0.0.2", true},
        {"10.0.0.12", "10.0.0.2", true},  // from two different states
        {"10.0.0.12", "10.0.0.21", false},
        {std::nullopt, std::nullopt, true},
        {" 10.0.0.12", std::nullopt, false},  // used as stored
    };
    for (const auto& c : cases) {
        TunnelCheck check = esp_check();
        check.local_outer = c.local;
        check.outer_remote = c.remote;
        EXPECT_EQ(xfrm_state_matches(listing, check), c.matches) << c.local.value_or("-") << " " << c.remote.value_or("-");
    }
    // A listing of pure whitespace counts as no states, so even a check without addresses fails
    // here, though it matches the listing above.
    EXPECT_FALSE(xfrm_state_matches(" \n", esp_check()));
}

// Runs the driver with the stand-in `ip` inside a namespace of its own.
class Driver : public ::testing::Test {
protected:
    // The lambda fills `result` by reference, so the work inside the namespace must be finished
    // when `run_inside` returns. Passing the same `state_` on every call is what lets counter
    // deltas span two runs.
    CheckResult run(const TunnelCheck& check) {
        CheckResult result;
        testing::run_inside(ns_, [&] { result = run_tunnel_check(check, state_, 60, fake_.host()); });
        return result;
    }
    // Must return void because ASSERT_TRUE leaves the function with a bare return. Such a failure
    // ends this helper but not the calling test.
    void add_state(const std::string& source, const std::string& destination) {
        ASSERT_TRUE(testing::run_checked("ip", {"xfrm", "state", "add", "src", source, "dst", destination, "proto", "esp",
                                                "spi", "0x100", "reqid", "1", "mode", "tunnel", "aead", "rfc4106(gcm(aes))",
                                                "0x00", "128", "if_id", "0x1"})
                        .succeeded());
        // Drops calls recorded during setup, so a later look at `commands()` reflects the driver
        // alone.
        fake_.clear_calls();
    }
    testing::NetworkNamespace ns_;
    FakeIp fake_;
    Guarded<PersistedState> state_{"failed to lock persisted state"};
};

TEST_F(Driver, KernelPathNeedsAnInterface) {
    TunnelCheck check;
    check.id = "k";
    check.protocol = TunnelProtocol::ipip;
    check.ip_version = IpVersion::ipv4;
    // The missing name is caught before any `ip` command runs. Details are compared whole, so this
    // early exit may carry the protocol and its number but no further keys.
    const CheckResult result = run(check);
    EXPECT_EQ(result.status, CheckStatus::down);
    EXPECT_EQ(result.message, "interface-based tunnel checks need an interface name");
    EXPECT_EQ(result.kind, "tunnel");
    EXPECT_EQ(result.ip_version, "ipv4");
    EXPECT_EQ(result.details, (CheckDetails{{"protocol", "ipip"}, {"protocol_number", 94}}));
    EXPECT_EQ(result.endpoint, std::nullopt);
    EXPECT_TRUE(fake_.commands().empty());
}

TEST_F(Driver, KernelPathCreatesThenProbes) {
    TunnelCheck check;
    check.id = "g";
    check.protocol = TunnelProtocol::gre;
    check.interface = "gre1";
    check.outer_remote = "198.51.100.2";
    check.inner_local_cidr = "10.9.0.1/30";
    // The first run has to create gre1 and then judge it. An unknown operstate is accepted as up
    // because the link is administratively up, and a counter entry is stored under the check's id.
    CheckResult result = run(check);
    EXPECT_EQ(result.status, CheckStatus::up) << result.message;
    EXPECT_EQ(result.message, "interface gre1 is administratively up (kernel operstate is unknown for this tunnel type)");
    EXPECT_EQ(result.endpoint, "gre1");
    EXPECT_EQ(result.details.at("managed_tunnel_created"), true);
    EXPECT_EQ(result.details.at("protocol_number"), 47);
    EXPECT_EQ(result.details.at("outer_remote"), "198.51.100.2");
    EXPECT_EQ((*state_.lock())->tunnel_counters.count("g"), 1u);

    // Added after the successful run so that the link already exists and bringing it up is the
    // step that fails. No endpoint is reported then, unlike the run before.
    fake_.add_rule("link set dev gre1 up", 2, "", "RTNETLINK answers: Permission denied");
    result = run(check);
    EXPECT_EQ(result.message, "managed tunnel gre1 exists but could not be brought up: RTNETLINK answers: Permission denied");
    EXPECT_EQ(result.endpoint, std::nullopt);
}

TEST_F(Driver, EspStateCheckWithoutInterface) {
    TunnelCheck check = esp_check();
    CheckResult result = run(check);
    EXPECT_EQ(result.status, CheckStatus::down);
    EXPECT_EQ(result.message, "matching xfrm state was not found");
    EXPECT_EQ(result.details.at("xfrm_state_present"), false);
    // Without an interface the driver needs a single listing command and creates nothing. This has
    // to be asserted before `add_state`, which clears the record.
    EXPECT_EQ(fake_.commands(), (std::vector<std::string>{"ip xfrm state"}));

    add_state("192.0.2.1", "198.51.100.2");
    result = run(check);
    EXPECT_EQ(result.status, CheckStatus::up);
    EXPECT_EQ(result.message, "matching xfrm state found");
    // The endpoint comes from the outer remote, which is still unset, so a successful match
    // reports none. Packet counters are absent too, as there is no interface to read them from.
    EXPECT_EQ(result.endpoint, std::nullopt);
    EXPECT_TRUE(result.latency_ms.has_value());
    EXPECT_FALSE(result.details.contains("rx_packets"));

    check.outer_remote = "198.51.100.2";
    check.local_outer = "192.0.2.1";
    result = run(check);
    EXPECT_EQ(result.status, CheckStatus::up);
    EXPECT_EQ(result.endpoint, "198.51.100.2");
    EXPECT_EQ(result.details.at("local_outer"), "192.0.2.1");

    check.outer_remote = "198.51.100.20";
    result = run(check);
    EXPECT_EQ(result.message, "matching xfrm state was not found");
    EXPECT_EQ(result.endpoint, "198.51.100.20");

    fake_.add_rule("xfrm state", 1, "", "Error: kernel refused");
    result = run(check);
    EXPECT_EQ(result.message, "failed to inspect xfrm state with iproute2: Error: kernel refused");
    // A failed listing leaves presence unknown, so the key is omitted instead of being set to
    // false as in the first run.
    EXPECT_FALSE(result.details.contains("xfrm_state_present"));
}

TEST_F(Driver, EspInnerProbe) {
    add_state("192.0.2.1", "198.51.100.2");
    TunnelCheck check = esp_check();
    check.outer_remote = "198.51.100.2";
    check.inner_probe = "127.0.0.1";
    check.source_interface = "lo";
    CheckResult result = run(check);
    EXPECT_EQ(result.status, CheckStatus::up) << result.message;
    EXPECT_EQ(result.message, "esp xfrm state found and protected probe succeeded");
    // With an inner probe set, the endpoint is the probed address and no longer the outer remote.
    // Latency likewise becomes the ping's round trip.
    EXPECT_EQ(result.endpoint, "127.0.0.1");
    EXPECT_EQ(result.details.at("inner_probe"), "127.0.0.1");
    // `source_interface` is set to lo here, yet no bind is reported: that detail follows
    // `interface`, as the xfrm1 test below shows.
    EXPECT_FALSE(result.details.contains("inner_probe_bind"));
    EXPECT_EQ(result.latency_ms, result.details.at("inner_probe_rtt_ms").get<uint64_t>());

    check.inner_probe = "10.99.0.9";  // no route in this namespace
    check.timeout_ms = 1000;
    // The xfrm state is still installed, so the probe alone turns the result down.
    result = run(check);
    EXPECT_EQ(result.status, CheckStatus::down);
    EXPECT_TRUE(result.message.starts_with("xfrm state found but protected probe failed: ping failed: ")) << result.message;
    EXPECT_EQ(result.endpoint, "10.99.0.9");
}

TEST_F(Driver, EspWithInterfaceCreatesAndCounts) {
    // Creating the ESP interface depends on this label file, so it must exist before the first
    // run.
    testing::write_text_file(fake_.host().esp_key_label_path, "label");
    TunnelCheck check = esp_check();
    check.interface = "xfrm1";
    check.source_interface = "eth9";
    check.local_outer = "192.0.2.1";
    check.outer_remote = "198.51.100.2";
    check.inner_probe = "10.9.0.2";
    check.tunnel_key = "0x1f";
    check.timeout_ms = 1000;
    CheckResult result = run(check);
    // The stand-in states exist; the ping over a stand-in link cannot answer.
    EXPECT_EQ(result.details.at("xfrm_state_present"), true);
    EXPECT_EQ(result.details.at("inner_probe_bind"), "xfrm1");
    // There is no earlier sample on the first run, so the delta starts at 0. The next run reads 7
    // and reports 7 - 0 = 7.
    EXPECT_EQ(result.details.at("rx_packets_delta"), 0);
    EXPECT_EQ(result.details.at("esp_if_id"), "0x1f");
    EXPECT_EQ(result.details.at("auto_create_interface"), true);
    EXPECT_TRUE(result.message.starts_with("xfrm state found but protected probe failed: ")) << result.message;

    // Counters never change the outcome; they are recorded before the inner probe.
    fake_.write_counter("xfrm1", "rx_packets", "7");
    result = run(check);
    EXPECT_TRUE(result.message.starts_with("xfrm state found but protected probe failed: ")) << result.message;
    EXPECT_EQ(result.details.at("rx_packets"), 7);
    EXPECT_EQ(result.details.at("rx_packets_delta"), 7);

    ::unlink((fake_.sysroot() + "/xfrm1/statistics/tx_packets").c_str());
    result = run(check);
    EXPECT_TRUE(result.message.starts_with("xfrm state found but protected probe failed: ")) << result.message;
    // With tx_packets gone, the rx values vanish as well although their file remains: counters are
    // reported together or left out. The message still comes from the probe.
    EXPECT_FALSE(result.details.contains("rx_packets"));
    EXPECT_FALSE(result.details.contains("rx_packets_delta"));

    ::unlink(fake_.host().esp_key_label_path.c_str());
    // The label is required even after three runs that got as far as the probe. Failing this
    // early, the result names the interface as endpoint, not the inner address.
    result = run(check);
    EXPECT_EQ(result.status, CheckStatus::down);
    EXPECT_TRUE(result.message.starts_with("ESP key label is missing")) << result.message;
    EXPECT_EQ(result.endpoint, "xfrm1");
}

TEST(TunnelDispatch, MonitorCycleRunsTunnelChecks) {
    auto state = std::make_shared<Guarded<PersistedState>>("failed to lock persisted state");
    // Every definition lacks a field the driver demands, so the outcome is settled by validation
    // messages and a default host is enough. The reverse_ssh case lacks both interface and outer
    // remote, which shows the interface is checked first.
    const std::vector<std::tuple<std::string, std::string>> cases = {
        {R"({"kind":"tunnel","id":"t1","protocol":"tun","interface":"tun1"})",
         "TUN tunnel creation needs Outer Remote set to the peer address"},
        {R"({"kind":"tunnel","id":"t2","protocol":"ssh","interface":"tun2"})",
         "SSH tunnel creation needs Outer Remote set to the peer SSH host"},
        {R"({"kind":"tunnel","id":"t3","protocol":"reverse_ssh"})", "interface-based tunnel checks need an interface name"},
        {R"({"kind":"tunnel","id":"t4","protocol":"gre"})", "interface-based tunnel checks need an interface name"},
    };
    for (const auto& [json, message] : cases) {
        const CheckResult result = run_check(parse_check_definition(json).value(), state, TunnelHost{});
        EXPECT_EQ(result.kind, "tunnel");
        EXPECT_EQ(result.status, CheckStatus::down);
        EXPECT_EQ(result.message, message);
        // Tests for the key, not its value, since three of these protocols map to 0 and must still
        // report it.
        EXPECT_TRUE(result.details.contains("protocol_number"));
    }
}

}  // namespace
}  // namespace castellavor
