#include "model/check_definition.hpp"

#include "definition_forms.hpp"

#include <gtest/gtest.h>

#include <string>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

std::size_t count_of(const std::string& text, std::string_view part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// The array form of a canonical text with one element more than the record has members.
std::string array_form_with_one_more(const std::string& canonical) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    const auto object = nlohmann::ordered_json::parse(canonical);
    for (const auto& item : object.items()) array.push_back(item.value());
    array.push_back(0);
    return array.dump();
}

const std::string kTunnelDefaults = R"({
  "kind": "tunnel",
  "id": "t1",
  "interval_secs": 60,
  "protocol": "gre",
  "interface": null,
  "auto_create_interface": true,
  "outer_remote": null,
  "local_outer": null,
  "inner_probe": null,
  "source_interface": null,
  "inner_local_cidr": null,
  "tunnel_key": null,
  "tun_transport": null,
  "transport_port": null,
  "listen_port": null,
  "l2tp_tunnel_id": null,
  "l2tp_peer_tunnel_id": null,
  "l2tp_session_id": null,
  "l2tp_peer_session_id": null,
  "l2tp_encapsulation": null,
  "wireguard_private_key": null,
  "wireguard_peer_public_key": null,
  "wireguard_preshared_key": null,
  "wireguard_allowed_ips": null,
  "ssh_username": null,
  "ssh_password": null,
  "ssh_private_key": null,
  "ip_version": "any",
  "timeout_ms": 3000,
  "expected_operstate": "up",
  "require_bidirectional_traffic": false,
  "min_rx_packets_delta": 1,
  "min_tx_packets_delta": 1
})";

const std::string kTunnelFull = R"({
  "kind": "tunnel",
  "id": "wg-edge",
  "interval_secs": 15,
  "protocol": "l2tp",
  "interface": "",
  "auto_create_interface": false,
  "outer_remote": "198.51.100.2",
  "local_outer": "198.51.100.1",
  "inner_probe": "10.9.0.2",
  "source_interface": "eth0",
  "inner_local_cidr": "10.9.0.1/30",
  "tunnel_key": "0x2a",
  "tun_transport": "tcp",
  "transport_port": 65535,
  "listen_port": 0,
  "l2tp_tunnel_id": 4294967295,
  "l2tp_peer_tunnel_id": 7,
  "l2tp_session_id": 8,
  "l2tp_peer_session_id": 9,
  "l2tp_encapsulation": "udp",
  "wireguard_private_key": "cHJpdmF0ZQ==",
  "wireguard_peer_public_key": "cHVibGlj",
  "wireguard_preshared_key": "c2hhcmVk",
  "wireguard_allowed_ips": "10.9.0.0/30, fd00::/64",
  "ssh_username": "root",
  "ssh_password": "p\"w\\d",
  "ssh_private_key": "-----BEGIN KEY-----\nabc\n-----END KEY-----\n",
  "ip_version": "ipv4",
  "timeout_ms": 18446744073709551615,
  "expected_operstate": "unknown",
  "require_bidirectional_traffic": true,
  "min_rx_packets_delta": 0,
  "min_tx_packets_delta": 100
})";

const std::string kProxyDefaults = R"({
  "kind": "v2ray",
  "id": "p",
  "interval_secs": 60,
  "proxy_type": "vless",
  "local_entry_type": "direct",
  "profile_import": null,
  "proxy_host": null,
  "proxy_port": null,
  "test_url": null,
  "username": null,
  "password": null,
  "expected_status": [],
  "body_contains": null,
  "server_host": null,
  "server_port": null,
  "server_name": null,
  "transport": null,
  "wireguard_interface": null,
  "wireguard_peer": null,
  "inner_probe": null,
  "source_interface": null,
  "max_handshake_age_secs": null,
  "ip_version": "any",
  "timeout_ms": 3000
})";

const std::string kProxyFull = R"({
  "kind": "v2ray",
  "id": "vless-local-entry-example",
  "interval_secs": 120,
  "proxy_type": "wireguard",
  "local_entry_type": "socks5",
  "profile_import": "vless://id@edge.example.com:443?security=tls#edge",
  "proxy_host": "127.0.0.1",
  "proxy_port": 1080,
  "test_url": "https://edge.example.com/generate_204",
  "username": "",
  "password": "secret",
  "expected_status": [
    204,
    200,
    204
  ],
  "body_contains": "ok",
  "server_host": "edge.example.com",
  "server_port": 443,
  "server_name": "edge.example.com",
  "transport": "tcp+tls",
  "wireguard_interface": "wg0",
  "wireguard_peer": "cGVlcg==",
  "inner_probe": "10.8.0.1",
  "source_interface": "wg0",
  "max_handshake_age_secs": 180,
  "ip_version": "ipv6",
  "timeout_ms": 4000
})";

TEST(TunnelCheck, DefaultsAndTheCanonicalText) {
    auto definition = parse_check_definition(R"({"kind":"tunnel","id":"t1","protocol":"gre"})");
    ASSERT_TRUE(definition.has_value()) << definition.error();
    const auto& tunnel = std::get<TunnelCheck>(definition->payload);
    EXPECT_EQ(tunnel.interval_secs, 60u);
    EXPECT_TRUE(tunnel.auto_create_interface);
    EXPECT_EQ(tunnel.expected_operstate, "up");
    EXPECT_EQ(tunnel.min_rx_packets_delta, 1u);
    EXPECT_EQ(tunnel.min_tx_packets_delta, 1u);
    const std::string written = serialize_check_definition(*definition);
    EXPECT_EQ(written, kTunnelDefaults);
    EXPECT_EQ(count_of(written, ": null"), 22u);
    EXPECT_EQ(count_of(written, "\n  \""), 33u);  // kind and the 32 members

    expect_canonical_round_trip(kTunnelDefaults);
    expect_canonical_round_trip(kTunnelFull);

    auto array = parse_check_definition(R"(["tunnel","t1",60,"gre"])");
    ASSERT_TRUE(array.has_value()) << array.error();
    EXPECT_EQ(*array, *definition);
}

TEST(TunnelCheck, MemberErrors) {
    const std::string tunnel = R"({"kind":"tunnel","id":"t","protocol":"gre",)";
    const std::pair<std::string, std::string> cases[] = {
        {R"({"kind":"tunnel"})", "missing field `id` at line 1 column 17"},
        {R"({"kind":"tunnel","id":"t"})", "missing field `protocol` at line 1 column 26"},
        {R"({"kind":"tunnel","protocol":"gre6"})",
         "unknown variant `gre6`, expected one of `gre`, `ipv4_ip_in_ip`, `ipip`, `ipv6_encapsulation`, `etherip`, "
         "`encap`, `l2tp`, `esp`, `wireguard`, `tun`, `ssh`, `reverse_ssh` at line 1 column 34"},
        {tunnel + R"("tunnel_key":"1","tunnel_key":"1"})", "duplicate field `tunnel_key` at line 1 column 77"},
        {tunnel + R"("timeout_ms":null})", "invalid type: null, expected u64 at line 1 column 60"},
        {tunnel + R"("auto_create_interface":null})", "invalid type: null, expected a boolean at line 1 column 71"},
        {tunnel + R"("transport_port":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 65"},
        {tunnel + R"("l2tp_session_id":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 71"},
        {tunnel + R"("min_rx_packets_delta":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 68"},
        {tunnel + R"("require_bidirectional_traffic":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 81"},
        {tunnel + R"("expected_operstate":null})", "invalid type: null, expected a string at line 1 column 68"},
        {R"(["tunnel"])", "invalid length 0, expected struct TunnelCheck with 32 elements at line 1 column 10"},
        {R"(["tunnel","t"])", "invalid length 2, expected struct TunnelCheck with 32 elements at line 1 column 14"},
        {R"(["tunnel","t",60])", "invalid length 2, expected struct TunnelCheck with 32 elements at line 1 column 17"},
        {array_form_with_one_more(kTunnelDefaults), "invalid length 33, expected 32 elements in sequence at line 1 column 167"},
    };
    for (const auto& [text, error] : cases) EXPECT_EQ(parse_error(text), error) << text;

    auto interface = parse_check_definition(tunnel + R"("Interface":"gre1","interface":""})");
    ASSERT_TRUE(interface.has_value());
    EXPECT_EQ(std::get<TunnelCheck>(interface->payload).interface, std::optional<std::string>(""));
    auto ignored = parse_check_definition(tunnel + R"("Interface":"gre1","interface":null})");
    ASSERT_TRUE(ignored.has_value());
    EXPECT_EQ(std::get<TunnelCheck>(ignored->payload).interface, std::nullopt);
}

TEST(ProxySimulationCheck, DefaultsAndTheCanonicalText) {
    auto definition = parse_check_definition(R"({"kind":"v2ray","id":"p","proxy_type":"vless"})");
    ASSERT_TRUE(definition.has_value()) << definition.error();
    const std::string written = serialize_check_definition(*definition);
    EXPECT_EQ(written, kProxyDefaults);
    EXPECT_EQ(count_of(written, ": null"), 16u);

    auto long_name = parse_check_definition(R"({"kind":"v2ray_simulation","id":"p","proxy_type":"vless"})");
    ASSERT_TRUE(long_name.has_value());
    EXPECT_EQ(check_kind(*long_name), CheckKind::v2ray_simulation);
    EXPECT_EQ(*long_name, *definition);
    EXPECT_EQ(check_kind_name(*long_name), "v2ray");

    for (const std::string& canonical : {kProxyDefaults, kProxyFull}) {
        expect_canonical_round_trip(canonical);
        expect_canonical_round_trip(canonical, "v2ray_simulation");
    }
    auto array = parse_check_definition(R"(["v2ray","p",60,"socks5"])");
    ASSERT_TRUE(array.has_value()) << array.error();
    EXPECT_EQ(std::get<V2raySimulationCheck>(array->payload).local_entry_type, LocalEntryType::direct);
}

TEST(ProxySimulationCheck, MemberErrors) {
    const std::string proxy = R"({"kind":"v2ray","id":"p","proxy_type":"socks5",)";
    const std::pair<std::string, std::string> cases[] = {
        {R"({"kind":"v2ray"})", "missing field `id` at line 1 column 16"},
        {R"({"kind":"v2ray","id":"p"})", "missing field `proxy_type` at line 1 column 25"},
        {R"({"kind":"v2ray","proxy_type":"socks4"})",
         "unknown variant `socks4`, expected one of `socks5`, `http`, `https`, `vmess`, `vless`, `trojan`, "
         "`wireguard`, `shadowsocks`, `other_v2ray` at line 1 column 37"},
        {proxy + R"("proxy_port":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 65"},
        {proxy + R"("expected_status":[200,70000]})", "invalid value: integer `70000`, expected u16 at line 1 column 75"},
        {proxy + R"("expected_status":["204"]})", "invalid type: string \"204\", expected u16 at line 1 column 71"},
        {proxy + R"("expected_status":null})", "invalid type: null, expected a sequence at line 1 column 69"},
        {proxy + R"("timeout_ms":null})", "invalid type: null, expected u64 at line 1 column 64"},
        {proxy + R"("interval_secs":null})", "invalid type: null, expected u64 at line 1 column 67"},
        {proxy + R"("test_url":"a","test_url":"a"})", "duplicate field `test_url` at line 1 column 77"},
        {proxy + R"("local_entry_type":"none"})",
         "unknown variant `none`, expected one of `socks5`, `http`, `https`, `direct` at line 1 column 72"},
        {R"(["v2ray"])", "invalid length 0, expected struct V2raySimulationCheck with 23 elements at line 1 column 9"},
        {R"(["v2ray","p"])", "invalid length 2, expected struct V2raySimulationCheck with 23 elements at line 1 column 13"},
        {array_form_with_one_more(kProxyDefaults), "invalid length 24, expected 23 elements in sequence at line 1 column 129"},
    };
    for (const auto& [text, error] : cases) EXPECT_EQ(parse_error(text), error) << text;

    auto read = parse_check_definition(proxy + R"("Test_url":"x","max_handshake_age_secs":null,"username":"",)"
                                               R"("proxy_port":65535,"expected_status":[200,301,302]})");
    ASSERT_TRUE(read.has_value()) << read.error();
    const auto& check = std::get<V2raySimulationCheck>(read->payload);
    EXPECT_EQ(check.test_url, std::nullopt);
    EXPECT_EQ(check.max_handshake_age_secs, std::nullopt);
    EXPECT_EQ(check.username, std::optional<std::string>(""));
    EXPECT_EQ(check.proxy_port, std::optional<uint16_t>(65535));
    EXPECT_EQ(check.expected_status, (std::vector<uint16_t>{200, 301, 302}));
    EXPECT_NE(serialize_check_definition(*read).find("\"username\": \"\","), std::string::npos);
}

}  // namespace
}  // namespace castellavor
