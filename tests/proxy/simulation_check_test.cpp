/*
 * Drives run_proxy_simulation_check and simulation_endpoint_text and compares their statuses,
 * messages, endpoints and detail fields with exact expected values. Tests start from base(), set
 * the fields that matter and mostly pass the check through run(). One check object is usually
 * changed step by step, so an expectation also depends on fields left set by earlier steps, and
 * reordering the steps changes what is tested. Network targets are loopback peers, closed ports or
 * names that cannot resolve, and WireGuard interfaces are imitated by a temporary directory tree.
 */
#include "proxy/simulation_check.hpp"
#include "proxy/simulation_endpoint.hpp"

#include "probes/loopback_peers.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace castellavor {
namespace {

using testing::TempDir;

// Hosts, ports and interface stay unset, so a test sees which of them the code asks for first.
V2raySimulationCheck base(ProxyType type) {
    V2raySimulationCheck check;
    check.id = "sim";
    check.proxy_type = type;
    check.timeout_ms = 1500;
    return check;
}

// No client program and the real /sys: none of these checks may start a client.
CheckResult run(const V2raySimulationCheck& check, const std::string& net_class_dir = "/sys/class/net") {
    // Only the interface directory can be replaced, which lets WireGuardInterfaceFiles point the
    // check at its own tree.
    return run_proxy_simulation_check(check, {net_class_dir, {{"/nonexistent/xray"}, "/nonexistent"}});
}

// Steps climb from the weakest source to the strongest without clearing earlier fields, so each
// new value has to win over the ones already set.
TEST(SimulationEndpoint, FirstOfListenerInterfaceInnerProbeAndEntry) {
    V2raySimulationCheck check = base(ProxyType::vless);
    EXPECT_EQ(simulation_endpoint_text(check), std::nullopt);
    EXPECT_EQ(simulation_endpoint_text(check, std::string("fallback")), "fallback");
    // The host text is used as given: " p " with port 1 becomes " p :1", spaces included.
    check.proxy_host = " p ";
    check.proxy_port = 1;
    EXPECT_EQ(simulation_endpoint_text(check), " p :1");
    check.inner_probe = "10.0.0.2";
    EXPECT_EQ(simulation_endpoint_text(check), "10.0.0.2");
    check.wireguard_interface = "wg0";
    // A listener counts only when it has both host and port, so "s" alone leaves wg0 in front
    // until 443 is added.
    check.server_host = "s";
    EXPECT_EQ(simulation_endpoint_text(check), "wg0");
    check.server_port = 443;
    EXPECT_EQ(simulation_endpoint_text(check), "s:443");
}

TEST(SimulationCheck, TheWayFollowsProxyTypeAndLocalEntry) {
    // socks5, http and https go through the proxy whatever the entry type says.
    V2raySimulationCheck socks = base(ProxyType::socks5);
    socks.local_entry_type = LocalEntryType::direct;
    socks.proxy_host = "127.0.0.1";
    // The closed port changes from run to run, so only the text before it is compared.
    socks.proxy_port = testing::closed_tcp_port();
    EXPECT_TRUE(run(socks).message.starts_with("socks5 proxy is not reachable at 127.0.0.1:")) << run(socks).message;
    // With host and port both missing the host is reported first; the port message appears once a
    // host is set.
    V2raySimulationCheck no_host = base(ProxyType::https);
    EXPECT_EQ(run(no_host).message, "proxy host is required for proxy-backed simulation");
    no_host.proxy_host = "h";
    EXPECT_EQ(run(no_host).message, "proxy port is required for proxy-backed simulation");

    V2raySimulationCheck vless = base(ProxyType::vless);
    vless.local_entry_type = LocalEntryType::http;
    vless.server_host = "remote.example";
    vless.server_port = 443;
    // A complete remote listener does not stand in for the missing local entry: the check is down,
    // though its endpoint still names the listener.
    const CheckResult neither = run(vless);
    EXPECT_EQ(neither.status, CheckStatus::down);
    EXPECT_EQ(neither.message, "this VMess/VLESS/Trojan/Shadowsocks monitor needs a local SOCKS/HTTP entry to do a real "
                               "client-style simulation; switch Local Entry Type to Direct only if you intentionally "
                               "want listener reachability instead");
    EXPECT_EQ(neither.endpoint, "remote.example:443");
    vless.proxy_host = "127.0.0.1";
    EXPECT_EQ(run(vless).message, "http local entry is configured but incomplete; add the missing host or port and the "
                                  "probe will use " + std::string(default_proxy_test_url) +
                                      " automatically when Test URL is left empty");
    // Swaps the half that is present. Host only and port only must both count as incomplete, not
    // as an entry that was never configured.
    vless.proxy_host.reset();
    vless.proxy_port = 1080;
    EXPECT_TRUE(run(vless).message.starts_with("http local entry is configured but incomplete")) << run(vless).message;
}

TEST(SimulationCheck, BaseDetailsAreTheConfiguredFields) {
    V2raySimulationCheck check = base(ProxyType::trojan);
    check.local_entry_type = LocalEntryType::https;
    // This entry has a host but no port, and the details must still be filled in for such an
    // incomplete configuration.
    check.proxy_host = "h";
    check.test_url = " u ";
    check.server_name = "sn";
    check.transport = "t";
    check.source_interface = "eth9";
    check.max_handshake_age_secs = 30;
    const CheckResult result = run(check);
    const CheckDetails expected_subset{{"proxy_type", "trojan"}, {"local_entry_type", "https"}, {"proxy_host", "h"},
                                       {"test_url", " u "},      {"server_name", "sn"},          {"transport", "t"},
                                       {"source_interface", "eth9"}, {"max_handshake_age_secs", 30}};
    for (const auto& [key, value] : expected_subset) EXPECT_EQ(result.details.at(key), value) << key;
    // An unset field must leave no key at all; a key holding null would fail here, because
    // contains() would find it.
    for (const char* absent : {"proxy_port", "server_host", "server_port", "wireguard_interface", "wireguard_peer", "inner_probe"})
        EXPECT_FALSE(result.details.contains(absent)) << absent;
}

TEST(SimulationCheck, DirectListenerReachability) {
    // The handler does nothing because a completed TCP connect is all this mode needs for up; no
    // proxy protocol is spoken.
    testing::ScriptedTcpPeer listener([](int) {}, true);
    V2raySimulationCheck check = base(ProxyType::vless);
    check.server_host = "::1";
    check.server_port = listener.port();
    const CheckResult up = run(check);
    EXPECT_EQ(up.status, CheckStatus::up) << up.message;
    EXPECT_EQ(up.message, "vless direct listener TCP reachability check succeeded; this is not a full proxy simulation");
    EXPECT_EQ(up.latency_ms, std::nullopt);
    // An IPv6 literal is bracketed so that its colons cannot run into the port: "::1" with port
    // 4000 gives "[::1]:4000".
    EXPECT_EQ(up.endpoint, "[::1]:" + std::to_string(listener.port()));
    EXPECT_EQ(up.ip_version, "ipv6");
    EXPECT_EQ(up.details.at("simulation_mode"), "direct_listener_reachability");
    EXPECT_EQ(up.details.at("resolved_address"), "[::1]:" + std::to_string(listener.port()));

    check.proxy_type = ProxyType::shadowsocks;
    check.server_host = "127.0.0.1";
    check.server_port = testing::closed_tcp_port();
    const CheckResult refused = run(check);
    EXPECT_TRUE(refused.message.starts_with("shadowsocks direct listener TCP connect failed: connect failed: "))
        << refused.message;
    // The address family is known even though the connection was refused, since resolving comes
    // before connecting.
    EXPECT_EQ(refused.ip_version, "ipv4");

    // The .invalid domain is reserved and has no addresses, so resolving must fail. The endpoint
    // is then built from the configured name and the port kept from the previous step.
    check.server_host = "no-such-host.invalid";
    const CheckResult unresolved = run(check);
    EXPECT_TRUE(unresolved.message.starts_with("failed to resolve no-such-host.invalid:")) << unresolved.message;
    EXPECT_EQ(unresolved.endpoint, "no-such-host.invalid:" + std::to_string(*check.server_port));

    // Removing the port before the host reaches both messages: a host without a port asks for the
    // port, while neither gives the general one and no endpoint.
    check.server_port.reset();
    EXPECT_EQ(run(check).message, "remote listener port is required when no local entry is configured");
    check.server_host.reset();
    const CheckResult no_host = run(check);
    EXPECT_EQ(no_host.message, "direct listener mode needs a remote listener host and port");
    EXPECT_EQ(no_host.endpoint, std::nullopt);
}

TEST(SimulationCheck, WireGuardEndpointDatagram) {
    // The responder's callback fills this list while the test runs, so both sides take the lock.
    // List and mutex are declared before the responder and therefore outlive it.
    std::vector<std::string> received;
    std::mutex lock;
    testing::UdpResponder responder([&](const std::string& request) -> std::optional<std::string> {
        std::lock_guard guard(lock);
        received.push_back(request);
        return std::nullopt;
    });
    V2raySimulationCheck check = base(ProxyType::wireguard);
    // A host without a port gives no endpoint to probe, so nothing is sent and the general healthy
    // message remains.
    check.server_host = "127.0.0.1";
    const CheckResult bare = run(check);
    EXPECT_EQ(bare.status, CheckStatus::up);
    EXPECT_EQ(bare.message, "WireGuard interface and peer state look healthy");
    EXPECT_EQ(bare.endpoint, std::nullopt);

    check.server_port = responder.port();
    const std::string address = "127.0.0.1:" + std::to_string(responder.port());
    // The responder never answers, so up cannot depend on a reply to the datagram. The 27 bytes
    // are the length of "castellavor-wireguard-probe", and "1 received" comes from a separate ping
    // to the same host.
    const CheckResult sent = run(check);
    EXPECT_EQ(sent.status, CheckStatus::up) << sent.message;
    EXPECT_EQ(sent.message, "WireGuard endpoint probe succeeded");
    EXPECT_EQ(sent.endpoint, address);
    EXPECT_EQ(sent.ip_version, "ipv4");
    EXPECT_EQ(sent.details.at("bytes_sent"), 27);
    EXPECT_EQ(sent.details.at("resolved_address"), address);
    EXPECT_NE(sent.details.at("outer_probe_output").get<std::string>().find("1 received"), std::string::npos);
    // A UDP datagram may be handled after run() has returned, so the test waits for it before
    // reading the list.
    EXPECT_TRUE(testing::wait_until([&] { return responder.requests() > 0; }, std::chrono::seconds(60)));
    {
        std::lock_guard guard(lock);
        EXPECT_EQ(received, std::vector<std::string>{"castellavor-wireguard-probe"});
    }

    // An interface that does not exist makes the ping fail. That alone does not bring the check
    // down: the error goes into the details and the message becomes weaker.
    check.source_interface = "cvnosuch0";
    const CheckResult no_ping = run(check);
    EXPECT_EQ(no_ping.status, CheckStatus::up);
    EXPECT_EQ(no_ping.message, "WireGuard UDP endpoint probe was sent; add an interface or inner probe for deeper validation");
    EXPECT_TRUE(no_ping.details.at("outer_probe_error").get<std::string>().starts_with("ping failed: "))
        << no_ping.details.at("outer_probe_error");

    // Unlike a failed ping, a name that cannot be resolved means that no datagram can be sent, so
    // the status is down.
    check.server_host = "no-such-host.invalid";
    const CheckResult unresolved = run(check);
    EXPECT_EQ(unresolved.status, CheckStatus::down);
    EXPECT_EQ(unresolved.endpoint, "no-such-host.invalid:" + std::to_string(responder.port()));
}

TEST(SimulationCheck, WireGuardInterfaceFiles) {
    TempDir net;
    // Imitates the part of /sys/class/net that the check reads. The statistics directory is
    // created even without counters, so it can exist and be empty.
    const auto make_interface = [&](const std::string& name, const std::string& operstate, bool counters) {
        std::filesystem::create_directories(net.file(name + "/statistics"));
        testing::write_text_file(net.file(name + "/operstate"), operstate);
        if (counters)
            for (const auto& [file, value] : {std::pair{"rx_packets", "5\n"}, std::pair{"tx_packets", "6\n"},
                                              std::pair{"rx_bytes", "700\n"}, std::pair{"tx_bytes", "800\n"}})
                testing::write_text_file(net.file(name + "/statistics/" + file), value);
    };
    // "unknown" must count as healthy, since tunnel devices commonly report it. " DOWN\n" shows
    // that the state is trimmed and compared without regard to case.
    make_interface("wgu", "unknown\n", true);
    make_interface("wgd", " DOWN\n", true);
    make_interface("wgn", "up", false);
    // A directory without operstate separates an unreadable state from an interface that does not
    // exist; the two have different messages below.
    std::filesystem::create_directories(net.file("wgx"));

    V2raySimulationCheck check = base(ProxyType::wireguard);
    check.wireguard_interface = "wgu";
    const CheckResult healthy = run(check, net.path());
    EXPECT_EQ(healthy.status, CheckStatus::up);
    EXPECT_EQ(healthy.message, "WireGuard interface and peer state look healthy");
    EXPECT_EQ(healthy.endpoint, "wgu");
    EXPECT_EQ(healthy.details.at("operstate"), "unknown");
    EXPECT_EQ(healthy.details.at("rx_packets"), 5);
    EXPECT_EQ(healthy.details.at("tx_bytes"), 800);
    EXPECT_TRUE(healthy.latency_ms.has_value());

    check.wireguard_interface = "wgd";
    EXPECT_EQ(run(check, net.path()).message, "WireGuard interface wgd is down");
    check.wireguard_interface = "wgn";
    // Counters are optional: without them the check stays up and merely leaves out their keys.
    const CheckResult no_counters = run(check, net.path());
    EXPECT_EQ(no_counters.status, CheckStatus::up);
    EXPECT_FALSE(no_counters.details.contains("rx_packets"));
    check.wireguard_interface = "wgx";
    EXPECT_EQ(run(check, net.path()).message, "failed to read WireGuard interface operstate: " + net.file("wgx/operstate") +
                                                  ": No such file or directory (os error 2)");
    check.wireguard_interface = "wg-none";
    EXPECT_EQ(run(check, net.path()).message, "WireGuard interface not found: wg-none");

    // The healthy interface lets the check go on to the ping. The result then names the ping
    // target, although simulation_endpoint_text puts the interface ahead of the inner probe.
    check.wireguard_interface = "wgu";
    check.inner_probe = "127.0.0.1";
    check.source_interface = "lo";
    const CheckResult inner = run(check, net.path());
    EXPECT_EQ(inner.message, "WireGuard inner probe succeeded");
    EXPECT_EQ(inner.endpoint, "127.0.0.1");
    // A target starting with a dash would be read by ping as an option, so it is refused as
    // invalid.
    check.inner_probe = "-f";
    EXPECT_EQ(run(check, net.path()).message, "WireGuard inner probe failed: ping failed: invalid target -f");
}

}  // namespace
}  // namespace castellavor
