#include "model/check_save_rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace castellavor {
namespace {

// The problem of a definition given as JSON text, as "problem:field", or "" when it can be saved.
std::string problem_of(const std::string& json) {
    auto definition = parse_check_definition(json);
    if (!definition) return "unreadable: " + definition.error();
    const auto problem = check_save_problem(*definition);
    return problem ? std::string(problem->problem) + ":" + problem->field : "";
}

TEST(CheckSaveRules, ValuesThatCannotWorkAreNamed) {
    const std::string long_text(kMaxLineTextBytes + 1, 'x');
    const std::string long_host = std::string(250, 'a') + ".test";
    const std::string token = "Bearer " + std::string(kMaxHeaderValueBytes - 7, 't');
    const struct {
        std::string json;
        std::string expected;
    } cases[] = {
        // Fine as they are.
        {R"({"kind":"icmp","id":"a","target":"192.0.2.1"})", ""},
        {R"({"kind":"icmp","id":"a","target":"2001:db8::1"})", ""},
        {R"({"kind":"icmp","id":"a","target":"edge-1.example.test."})", ""},
        {R"({"kind":"tcp","id":"Core_Router","target":"_srv.example.test","port":65535})", ""},
        {R"({"kind":"https","id":"w","host":"2001:db8::1","port":8443,"headers":{"X-A":"1"}})", ""},
        {R"({"kind":"tunnel","id":"t","protocol":"ssh","interface":"tun42"})", ""},
        {R"({"kind":"v2ray","id":"v","proxy_type":"wireguard","profile_import":"[Interface]\nPrivateKey = k\n[Peer]"})", ""},
        // What the probes' programs take: international names (by their ASCII form), link-local
        // addresses with their zone, a bracketed IPv6 web host, header values that fit long
        // tokens, the longest interval and time-out.
        {R"({"kind":"icmp","id":"a","target":"مثال.ایران"})", ""},
        {R"({"kind":"tcp","id":"a","target":"bücher.example.","port":443})", ""},
        {R"({"kind":"https","id":"w","host":"مثال.ایران","connect_host":"[::1]"})", ""},
        {R"({"kind":"icmp","id":"a","target":"fe80::1%lo"})", ""},
        {R"({"kind":"tcp","id":"a","target":"fe80::1%eth0","port":22})", ""},
        {R"({"kind":"http","id":"w","host":"[::1]"})", ""},
        {R"({"kind":"http","id":"w","host":"[fe80::1%lo]"})", ""},
        {R"({"kind":"https","id":"w","host":"h","headers":{"Authorization":")" + token + R"("}})", ""},
        {R"({"kind":"icmp","id":"a","target":"h","interval_secs":604800,"timeout_ms":600000})", ""},
        // Ports.
        {R"({"kind":"tcp","id":"a","target":"h","port":0})", "monitor_port_invalid:port"},
        {R"({"kind":"dns","id":"a","server":"1.1.1.1","port":0,"record_name":"x.test"})", "monitor_port_invalid:port"},
        {R"({"kind":"https","id":"w","host":"h","port":0})", "monitor_port_invalid:port"},
        {R"({"kind":"tunnel","id":"t","protocol":"tun","listen_port":0})", "monitor_port_invalid:listen_port"},
        {R"({"kind":"v2ray","id":"v","proxy_type":"vless","server_host":"h","server_port":0})",
         "monitor_port_invalid:server_port"},
        // Hosts.
        {R"({"kind":"icmp","id":"a","target":"bad host name"})", "monitor_host_invalid:target"},
        {R"({"kind":"icmp","id":"a","target":"-oops"})", "monitor_host_invalid:target"},
        {R"({"kind":"icmp","id":"a","target":""})", "monitor_host_invalid:target"},
        {R"({"kind":"icmp","id":"a","target":"a..b"})", "monitor_host_invalid:target"},
        {R"({"kind":"icmp","id":"a","target":")" + long_host + R"("})", "monitor_host_invalid:target"},
        {R"({"kind":"http","id":"w","host":"127.0.0.1:28081"})", "monitor_host_has_url_parts:host"},
        {R"({"kind":"https","id":"w","host":"[2001:db8::1]:443"})", "monitor_host_has_url_parts:host"},
        {R"({"kind":"icmp","id":"a","target":"bad name.ایران"})", "monitor_host_invalid:target"},
        {R"({"kind":"icmp","id":"a","target":"fe80::1%"})", "monitor_host_invalid:target"},
        {R"({"kind":"icmp","id":"a","target":"192.0.2.1%lo"})", "monitor_host_invalid:target"},
        {R"({"kind":"icmp","id":"a","target":"fe80::1%-oops"})", "monitor_host_invalid:target"},
        {R"({"kind":"http","id":"w","host":"[example.test]"})", "monitor_host_invalid:host"},
        {R"({"kind":"http","id":"w","host":"http://127.0.0.1:28081/health"})", "monitor_host_has_url_parts:host"},
        {R"({"kind":"http","id":"w","host":"h","connect_host":"a b"})", "monitor_host_invalid:connect_host"},
        {R"({"kind":"tunnel","id":"t","protocol":"gre","outer_remote":"a/b"})", "monitor_host_invalid:outer_remote"},
        {R"({"kind":"tunnel","id":"t","protocol":"gre","local_outer":"uplink"})", "monitor_host_invalid:local_outer"},
        // Control characters and sizes, in any text member.
        {R"({"kind":"icmp","id":"a","target":"h\u0000"})", "monitor_text_has_control:target"},
        {R"({"kind":"icmp","id":"a\nb","target":"h"})", "monitor_text_has_control:id"},
        {R"({"kind":"https","id":"w","host":"h","headers":{"X-A":"1\r\nX-B: 2"}})", "monitor_text_has_control:headers"},
        {R"({"kind":"udp","id":"a","target":"h","port":7,"payload":")" + long_text + R"("})", "monitor_text_too_long:payload"},
        {R"({"kind":"https","id":"w","host":"h","headers":{"Authorization":")" + token + R"(x"}})",
         "monitor_text_too_long:headers"},
        {R"({"kind":"https","id":"w","host":"h","headers":{")" + long_text + R"(":"1"}})", "monitor_text_too_long:headers"},
        // Intervals and time-outs nothing would ever run with.
        {R"({"kind":"icmp","id":"a","target":"h","interval_secs":604801})", "monitor_interval_too_long:interval_secs"},
        {R"({"kind":"icmp","id":"a","target":"h","interval_secs":18446744073709551615})",
         "monitor_interval_too_long:interval_secs"},
        {R"({"kind":"icmp","id":"a","target":"h","timeout_ms":600001})", "monitor_timeout_too_long:timeout_ms"},
        {R"({"kind":"icmp","id":"a","target":"h","timeout_ms":18446744073709551615})", "monitor_timeout_too_long:timeout_ms"},
        {R"({"kind":"icmp","id":"","target":"h"})", "monitor_id_invalid:id"},
        // Interface names the kernel or the tunnel code refuses.
        {R"({"kind":"tunnel","id":"t","protocol":"gre","interface":"-evil"})", "monitor_interface_invalid:interface"},
        {R"({"kind":"tunnel","id":"t","protocol":"gre","interface":"sixteen-bytes-xx"})", "monitor_interface_invalid:interface"},
        {R"({"kind":"tunnel","id":"t","protocol":"gre","interface":"a:b"})", "monitor_interface_invalid:interface"},
        {R"({"kind":"tunnel","id":"t","protocol":"reverse_ssh","interface":"gre1"})", "monitor_interface_invalid:interface"},
        {R"({"kind":"tunnel","id":"t","protocol":"ssh","interface":"tun65536"})", "monitor_interface_invalid:interface"},
        {R"({"kind":"tunnel","id":"t","protocol":"gre","source_interface":"eth 0"})",
         "monitor_interface_invalid:source_interface"},
        {R"({"kind":"v2ray","id":"v","proxy_type":"wireguard","wireguard_interface":"../wg0"})",
         "monitor_interface_invalid:wireguard_interface"},
        {R"({"kind":"tunnel","id":"t","protocol":"gre","interface":"e\u00a0x"})", "monitor_interface_invalid:interface"},
        {R"({"kind":"tunnel","id":"t","protocol":"gre","source_interface":"e\u2028x"})",
         "monitor_interface_invalid:source_interface"},
        // Values their programs would read otherwise than they are shown: hosts read as numbers
        // (octal, hex, short or whole-number IPv4), prefix lengths and keys with a leading zero.
        {R"({"kind":"icmp","id":"a","target":"010.1.1.1"})", "monitor_host_reads_as_number:target"},
        {R"({"kind":"tcp","id":"a","target":"0177.1","port":22})", "monitor_host_reads_as_number:target"},
        {R"({"kind":"https","id":"w","host":"2130706433"})", "monitor_host_reads_as_number:host"},
        // ip reads a short form otherwise (127.1.0.0) than ping and the resolver (127.0.0.1).
        {R"({"kind":"tunnel","id":"t","protocol":"gre","outer_remote":"0x7f.1"})", "monitor_host_short_number:outer_remote"},
        {R"({"kind":"tunnel","id":"t","protocol":"gre","outer_remote":"0x7f.0.0.1"})",
         "monitor_host_reads_as_number:outer_remote"},
        {R"({"kind":"tcp","id":"a","target":"123.example.test","port":22})", ""},
        {R"({"kind":"tunnel","id":"t","protocol":"gre","inner_local_cidr":"10.0.0.1/030"})",
         "monitor_network_invalid:inner_local_cidr"},
        {R"({"kind":"tunnel","id":"t","protocol":"gre","inner_local_cidr":"fd00::1/0x40"})",
         "monitor_network_invalid:inner_local_cidr"},
        {R"({"kind":"tunnel","id":"t","protocol":"gre","inner_local_cidr":"10.0.0.1/30"})", ""},
        {R"({"kind":"tunnel","id":"t","protocol":"gre","inner_local_cidr":"10.0.0.1"})", ""},
        {R"({"kind":"tunnel","id":"t","protocol":"wireguard","wireguard_allowed_ips":"10.0.0.0/24, fd00::/064"})",
         "monitor_network_invalid:wireguard_allowed_ips"},
        {R"({"kind":"tunnel","id":"t","protocol":"wireguard","wireguard_allowed_ips":"10.0.0.0/24, fd00::/64"})", ""},
        {R"({"kind":"tunnel","id":"t","protocol":"gre","tunnel_key":"010"})", "monitor_tunnel_key_invalid:tunnel_key"},
        {R"({"kind":"tunnel","id":"t","protocol":"gre","tunnel_key":"010.0.0.1"})", "monitor_tunnel_key_invalid:tunnel_key"},
        {R"({"kind":"tunnel","id":"t","protocol":"gre","tunnel_key":"4294967296"})", "monitor_tunnel_key_invalid:tunnel_key"},
        {R"({"kind":"tunnel","id":"t","protocol":"gre","tunnel_key":"10"})", ""},
        {R"({"kind":"tunnel","id":"t","protocol":"gre","tunnel_key":"0x0a"})", ""},
        {R"({"kind":"tunnel","id":"t","protocol":"gre","tunnel_key":"10.0.0.1"})", ""},
        {R"({"kind":"tunnel","id":"t","protocol":"esp","tunnel_key":"010"})", ""},  // read by the node alone
        {R"({"kind":"v2ray","id":"v","proxy_type":"socks5","proxy_host":"h","proxy_port":1080,"test_url":"http://fd88::1/x"})",
         "monitor_url_invalid:test_url"},
        {R"({"kind":"v2ray","id":"v","proxy_type":"socks5","proxy_host":"h","proxy_port":1080,"test_url":"http://[fd88::1]:8080/x"})", ""},
        // Status codes the answer is compared with.
        {R"({"kind":"http","id":"w","host":"h","expected_status":[200,301]})", ""},
        {R"({"kind":"http","id":"w","host":"h","expected_status":[200,2000]})", "monitor_status_code_invalid:expected_status"},
        {R"({"kind":"https","id":"w","host":"h","expected_status":[0]})", "monitor_status_code_invalid:expected_status"},
        {R"({"kind":"v2ray","id":"v","proxy_type":"socks5","proxy_host":"h","proxy_port":1080,"expected_status":[99]})",
         "monitor_status_code_invalid:expected_status"},
    };
    for (const auto& c : cases) EXPECT_EQ(problem_of(c.json), c.expected) << c.json.substr(0, 120);
}

// A definition an earlier version stored is judged at use by the rules of its kind: the first
// refused value is named with its field, as stored, and the reason; the fields a reader names
// narrow the judgment to what it reads. Bounds that are no program's reading (interval, lengths)
// are not judged again.
TEST(CheckSaveRules, StoredValuesAreRefusedAtUseByTheSameRules) {
    const std::string mend = "; edit the monitor and save it to use it again";
    const std::string number_reason =
        "it reads as a number, which ping, curl and the resolver take for another address (a leading 0 is octal: 010 is 8)";
    const std::vector<std::string_view> probe_fields{"interface", "inner_probe"};
    const struct {
        std::string json;
        std::span<const std::string_view> fields;
        std::optional<std::string> expected;
    } cases[] = {
        {R"({"kind":"tunnel","id":"t","protocol":"gre","interface":"gre1","inner_probe":"012.77.1.2"})", {},
         "the stored inner_probe 012.77.1.2 is refused: " + number_reason + mend},
        {R"({"kind":"icmp","id":"a","target":"0177.1"})", {}, "the stored target 0177.1 is refused: " + number_reason + mend},
        {R"({"kind":"tcp","id":"a","target":"h","port":0})", {},
         "the stored port 0 is refused: port 0 names no service" + mend},
        {R"({"kind":"tunnel","id":"t","protocol":"gre","inner_local_cidr":"10.9.0.1/030"})", {},
         "the stored inner_local_cidr 10.9.0.1/030 is refused: it is no list of IP addresses or networks as ip and the "
         "firewall tool read them (a prefix length with a leading 0 is octal)" + mend},
        {R"({"kind":"http","id":"w","host":"h","expected_status":[200,2000]})", {},
         "the stored expected_status [200,2000] is refused: HTTP status codes run from 100 to 599" + mend},
        // A reader judges only what it reads: a GRE key the diagnostics never read.
        {R"({"kind":"tunnel","id":"t","protocol":"gre","tunnel_key":"010","inner_probe":"10.9.0.2"})", probe_fields,
         std::nullopt},
        // A secret is named without its value, a URL without its login: as the edit form shows them.
        {R"({"kind":"tunnel","id":"t","protocol":"gre","tunnel_key":"010","inner_probe":"10.9.0.2"})", {},
         "the stored tunnel_key is refused: it is no GRE key as ip reads it (a decimal number without leading "
         "zeros, 0x and hex digits, or an IPv4 address)" + mend},
        {R"({"kind":"v2ray","id":"v","proxy_type":"socks5","proxy_host":"h","proxy_port":1080,)"
         R"("test_url":"http://op:s3cret@0177.1:21100/x"})", {},
         "the stored test_url http://0177.1:21100/x is refused: its host reads as a number, which curl takes for "
         "another address (a leading 0 is octal: 010 is 8)" + mend},
        {R"({"kind":"tunnel","id":"t","protocol":"gre","interface":"a b","inner_probe":"10.9.0.2"})", probe_fields,
         "the stored interface a b is refused: it is no interface name the system accepts" + mend},
        // Fine, or out of the kind's rules: names whose last label is digits or hex are looked up as names.
        {R"({"kind":"tunnel","id":"t","protocol":"gre","interface":"gre1","inner_probe":"fe80::1%gre1"})", {}, std::nullopt},
        {R"({"kind":"https","id":"w","host":"web.123","connect_host":"srv.0x1f"})", {}, std::nullopt},
        {R"({"kind":"icmp","id":"a","target":"h","interval_secs":9999999})", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto definition = parse_check_definition(c.json);
        ASSERT_TRUE(definition) << c.json << ": " << definition.error();
        EXPECT_EQ(stored_value_refusal(*definition, c.fields), c.expected) << c.json;
    }
}

// URLs as curl and aws read them.
TEST(CheckSaveRules, HttpUrls) {
    for (const char* url : {"https://s3.example", "http://127.0.0.1:9000", "https://[fd88::1]:9000/", "HTTP://h/p?q=1#f",
                            "https://[fe80::1%eth0]/", "https://مثال.ایران/", "https://u:p@h/x"})
        EXPECT_TRUE(is_http_url(url)) << url;
    for (const char* url : {"", "s3.example", "ftp://h", "https://fd88::1:9000", "https://h:", "https://h:0",
                            "https://h:070", "https://h:70000", "https://u:p@h:0/", "https://bad host/", "https://010.1.1.1/",
                            "https://[h]/", "https://[fd88::1", "https://h/\u00a0", "--debug"})
        EXPECT_FALSE(is_http_url(url)) << url;
}

}  // namespace
}  // namespace castellavor
