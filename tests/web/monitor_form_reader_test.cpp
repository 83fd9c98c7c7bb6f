// The monitor builder's post read into a definition: each kind from its fields, the twin keys,
// a finished definition in check_json, and every error text.
#include "model/check_definition.hpp"
#include "http/form_fields.hpp"
#include "handlers/monitor_form_reader.hpp"
#include "tunnels/tunnel_hash.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

// Tunnel calls that leave a trace instead of touching the host.
struct RecordingTunnelCalls {
    // Calls in the order they were made, so tests can check the sequence as well as the calls.
    std::vector<std::string> calls;
    // The services are filled by position, so their order here must match the members of
    // TunnelMonitorServices. Three of the lambdas hold `this`: a copy of this struct would go on
    // writing to the calls of the object it was copied from.
    TunnelMonitorServices services{
        [this](const std::optional<std::string>& interface, TunnelProtocol protocol, const std::string& id) {
            // Only the protocol and ID are recorded. An interface that was given comes back
            // unchanged, otherwise the name is derived from the ID: `link` gives `auto-link`.
            calls.push_back("name " + std::string(enum_json_text(protocol)) + " " + id);
            return interface.value_or("auto-" + id);
        },
        [this](TunnelCheck& check) {
            // Only a missing key is filled, so a test can tell a key read from the form from one
            // added afterwards.
            calls.push_back("fill");
            if (!check.wireguard_private_key) check.wireguard_private_key = "generated-key";
            return ok();
        },
        [](const TunnelCheck&) { return nlohmann::json::object(); },
        [this](AppContext&, const TunnelCheck&) {
            calls.push_back("teardown");
            return ok();
        },
    };
};

// Gives each test its own recorder and three ways to read a form: `definition` and `payload`
// expect success, `error` expects a refusal. All three go through `read`, so they share the same
// tunnel services.
class MonitorFormReader : public ::testing::Test {
protected:
    // The environment only points at the recorder, which outlives the call as a member of the
    // fixture. Its other members keep their defaults.
    Result<MonitorForm> read(TextMap form) {
        MonitorFormEnvironment environment;
        environment.tunnels = &tunnels.services;
        return read_monitor_form(form, environment);
    }

    // A refused form marks the test as failed but returns an empty definition, so the remaining
    // checks still run and report.
    CheckDefinition definition(TextMap form) {
        auto monitor = read(std::move(form));
        EXPECT_TRUE(monitor) << monitor.error();
        return monitor ? monitor->definition : CheckDefinition{};
    }

    // Asks for one exact payload type. If the form was read as another kind, the failure prints
    // the whole definition, and a default payload is returned so that no null pointer is followed.
    // The definition is held in a local because `found` points into it.
    template <class Payload>
    Payload payload(TextMap form) {
        const CheckDefinition read_definition = definition(std::move(form));
        const auto* found = std::get_if<Payload>(&read_definition.payload);
        EXPECT_NE(found, nullptr) << serialize_check_definition(read_definition);
        return found ? *found : Payload{};
    }

    // An unexpected success fails here and returns an empty text, so the caller's comparison with
    // the expected error fails too and shows which case it was.
    std::string error(TextMap form) {
        auto monitor = read(std::move(form));
        EXPECT_FALSE(monitor);
        return monitor ? "" : monitor.error();
    }

    RecordingTunnelCalls tunnels;
};

// Whole structs are compared where possible, so fields the form leaves out are checked as well: an
// interval of 60 seconds, any IP version and a timeout of 3000 ms.
TEST_F(MonitorFormReader, EachBasicKindFromBuilderFields) {
    // The ID comes from the label in lower case, and the blanks around the target are dropped.
    const auto icmp = payload<IcmpCheck>({{"label", "Gateway"}, {"kind", "icmp"}, {"target", " 10.0.0.1 "}});
    EXPECT_EQ(icmp, (IcmpCheck{"gateway", 60, "10.0.0.1", IpVersion::any, 3000}));

    // A leading plus is accepted in a number and the IP version is read without regard to case. No
    // port is given, so TCP falls back to 80.
    const auto tcp = payload<SocketCheck>({{"label", "Web"}, {"kind", "tcp"}, {"simple_target", "example.net"},
                                           {"interval_secs", "+120"}, {"timeout_ms", "500"}, {"ip_version", "IPv6"}});
    EXPECT_EQ(tcp, (SocketCheck{"web", 120, "example.net", 80, IpVersion::ipv6, 500}));

    // UDP falls back to port 53. `YES` counts as true, and the expected response loses its outer
    // blanks.
    const auto udp = payload<UdpCheck>({{"label", "Resolver"}, {"kind", "udp"}, {"target", "10.0.0.2"},
                                        {"udp_payload", "ping"}, {"expect_response", "YES"},
                                        {"response_contains", " pong "}});
    EXPECT_EQ(udp, (UdpCheck{"resolver", 60, "10.0.0.2", 53, IpVersion::any, 3000, "ping", true, "pong"}));

    // The cast compares the SshCheck part of the payload; `ssh` and `sftp` each have a payload
    // type of their own, which is how the variant tells them apart.
    const auto ssh = payload<SshPayload>({{"label", "Shell"}, {"kind", "ssh"}, {"target", "h"}, {"port", "2222"},
                                          {"expect_banner_prefix", "SSH-2.0"}});
    EXPECT_EQ(static_cast<const SshCheck&>(ssh), (SshCheck{"shell", 60, "h", 2222, IpVersion::any, 3000, "SSH-2.0"}));
    const auto sftp = payload<SftpPayload>({{"label", "Files"}, {"kind", "sftp"}, {"target", "h"}});
    EXPECT_EQ(sftp.port, 22);

    const auto rdp = payload<RdpCheck>({{"label", "Desk"}, {"kind", "rdp"}, {"target", "h"}});
    EXPECT_EQ(rdp.port, 3389);

    // Only the outer blanks of a password go; the one inside stays, so ` p w ` becomes `p w`.
    const auto ftp = payload<FtpCheck>({{"label", "Ftp"}, {"kind", "ftp"}, {"target", "h"}, {"username", " u "},
                                        {"password", " p w "}});
    EXPECT_EQ(ftp, (FtpCheck{"ftp", 60, "h", 21, IpVersion::any, 3000, "u", "p w"}));

    // The server was not given and becomes 1.1.1.1. The port is sent as `dns_port`, and the record
    // name arrives under its `simple_` key.
    const auto dns = payload<DnsCheck>({{"label", "Zone"}, {"kind", "dns"}, {"simple_record_name", "example.org"},
                                        {"record_type", "MX"}, {"dns_port", "5353"}, {"expect_answers_min", "2"}});
    EXPECT_EQ(dns, (DnsCheck{"zone", 60, "1.1.1.1", 5353, "example.org", DnsRecordType::mx, 2, IpVersion::any, 3000}));
}

TEST_F(MonitorFormReader, WebKindsReadPortsHeadersAndStatusLists) {
    // The headers mix CRLF and LF line ends, a line without a colon, a repeated name, a name
    // without a value and a value that holds a colon. The status list mixes separators and has
    // empty pieces.
    const auto web = payload<HttpPayload>({{"label", "Site"},
                                           {"kind", "http"},
                                           {"host", "example.org"},
                                           {"port", " "},
                                           {"simple_port", "8080"},
                                           {"method", "head"},
                                           {"headers", "X-A: 1\r\nbad line\nX-A: 2\nY:\n Authorization : Bearer a:b "},
                                           {"expected_status", "200 ,301;;0"},
                                           {"connect_host", "10.0.0.9"}});
    EXPECT_EQ(web.port, std::nullopt);  // port only, no twin
    // The method is kept as typed; reading does not turn it into upper case.
    EXPECT_EQ(web.method, "head");
    EXPECT_EQ(web.path, "/");
    // `bad line` has no colon and `Y:` no value, so both are dropped. The second `X-A` replaces
    // the first. A line is split at its first colon, which keeps `Bearer a:b` whole.
    EXPECT_EQ(web.headers, (std::map<std::string, std::string>{{"Authorization", "Bearer a:b"}, {"X-A", "2"}}));
    // Empty pieces between separators are skipped, but 0 is a number and stays in the list.
    EXPECT_EQ(web.expected_status, (std::vector<uint16_t>{200, 301, 0}));
    EXPECT_EQ(web.connect_host, "10.0.0.9");

    // The kind is trimmed and lower-cased before it is matched, so `  HTTPS ` is `https`.
    const CheckDefinition https = definition({{"label", "Secure"}, {"kind", "  HTTPS "}, {"simple_host", "h"}});
    EXPECT_EQ(check_kind(https), CheckKind::https);
    // A list with a piece that is no code is refused, naming the field, for both kinds that take one.
    for (const char* kind : {"http", "v2ray"})
        for (const char* list : {"200,abc", "abc", "200,99999"})
            EXPECT_EQ(error({{"label", "Site"}, {"kind", kind}, {"host", "example.org"}, {"proxy_type", "socks5"},
                             {"proxy_host", "127.0.0.1"}, {"proxy_port", "1080"}, {"expected_status", list}}),
                      "monitor_status_code_invalid:expected_status")
                << kind << " " << list;
}

TEST_F(MonitorFormReader, TwinKeysTakeTheFirstThatIsNotBlank) {
    // A target of blanks counts as missing, so its twin is used. When both are filled, as in the
    // next check, the plain key wins.
    EXPECT_EQ(payload<SocketCheck>({{"label", "a"}, {"kind", "tcp"}, {"target", " "}, {"simple_target", "s"}}).target,
              "s");
    EXPECT_EQ(payload<SocketCheck>({{"label", "a"}, {"kind", "tcp"}, {"target", "t"}, {"simple_target", "s"}}).target,
              "t");
    // Ports follow the same rule: an empty `port` gives way to `simple_port`, 80 is used when
    // neither is there, and `port` wins over its twin.
    EXPECT_EQ(payload<SocketCheck>({{"label", "a"}, {"kind", "tcp"}, {"target", "t"}, {"port", ""},
                                    {"simple_port", "8080"}})
                  .port,
              8080);
    EXPECT_EQ(payload<SocketCheck>({{"label", "a"}, {"kind", "tcp"}, {"target", "t"}}).port, 80);
    EXPECT_EQ(payload<SocketCheck>({{"label", "a"}, {"kind", "tcp"}, {"target", "t"}, {"port", "443"},
                                    {"simple_port", "8080"}})
                  .port,
              443);
    // Only the `simple_` keys are sent here, so a twin that is no longer looked up leaves its
    // field empty or at its default.
    const auto tunnel = payload<TunnelCheck>({{"label", "T"},
                                              {"kind", "tunnel"},
                                              {"simple_tunnel_protocol", "wireguard"},
                                              {"simple_outer_remote", "198.51.100.7"},
                                              {"simple_inner_probe", "10.9.0.2"},
                                              {"simple_inner_local_cidr", "10.9.0.1/30"}});
    EXPECT_EQ(tunnel.protocol, TunnelProtocol::wireguard);
    EXPECT_EQ(tunnel.outer_remote, "198.51.100.7");
    EXPECT_EQ(tunnel.inner_probe, "10.9.0.2");
    EXPECT_EQ(tunnel.inner_local_cidr, "10.9.0.1/30");
    const auto proxy = payload<V2raySimulationCheck>({{"label", "P"},
                                                      {"kind", "v2ray"},
                                                      {"simple_proxy_type", "socks5"},
                                                      {"proxy_host", "127.0.0.1"},
                                                      {"proxy_port", "1080"}});
    EXPECT_EQ(proxy.proxy_type, ProxyType::socks5);
}

TEST_F(MonitorFormReader, CommonFieldsIdsAndIntervals) {
    // A typed ID is turned into a slug too: `My Server #1` becomes `my-server-1`. A blank one, as
    // in the next check, counts as not typed and the label is used.
    EXPECT_EQ(check_id(definition({{"label", "x"}, {"check_id", "My Server #1"}, {"kind", "icmp"}, {"target", "h"}})),
              "my-server-1");
    EXPECT_EQ(check_id(definition({{"label", "Edge Node"}, {"check_id", " "}, {"kind", "icmp"}, {"target", "h"}})),
              "edge-node");
    // A text without Latin letters or digits: the kind and its hash, as the builder script makes it.
    const std::string persian = "\u062a\u06cc\u200c\u0633\u06cc\u200c\u067e\u06cc \u0645\u062d\u0644\u06cc";
    // The mask keeps the low 24 bits of the hash, which is exactly six hex digits once padded with
    // zeros.
    const std::string hashed = "tcp-" + hex_u32_padded(fnv1a_32(persian) & 0xffffff, 6);
    // The label is sent with blanks around it and the kind in capitals, yet the ID equals the hash
    // of the bare text behind `tcp-`. Trimming and lower-casing must therefore come before the ID
    // is made, or the same label would get two IDs.
    EXPECT_EQ(check_id(definition({{"label", " " + persian + " "}, {"kind", "TCP"}, {"target", "h"}})), hashed);
    EXPECT_EQ(check_id(definition({{"label", "x"}, {"check_id", persian}, {"kind", "tcp"}, {"target", "h"}})), hashed);
    // The long kind name is shortened in the ID: `v2ray_simulation` gives the prefix `v2ray-`.
    EXPECT_TRUE(check_id(definition({{"label", persian}, {"kind", "v2ray_simulation"}, {"proxy_type", "socks5"},
                                     {"proxy_host", "127.0.0.1"}, {"proxy_port", "1080"}}))
                    .starts_with("v2ray-"));
    // A label whose slug does not name it keeps what Latin part it has beside the kind and its hash.
    EXPECT_EQ(check_id(definition({{"label", persian + " 2"}, {"kind", "tcp"}, {"target", "h"}})),
              "tcp-2-" + hex_u32_padded(fnv1a_32(persian + " 2") & 0xffffff, 6));
    // A number below the minimum is raised, so 5 becomes 10. Zero, a negative number, a word and
    // an empty text are treated as no answer and give the default of 60.
    const std::vector<std::pair<std::string, uint64_t>> intervals{
        {"5", 10}, {"0", 60}, {"abc", 60}, {"-5", 60}, {"+120", 120}, {"", 60}};
    for (const auto& [text, expected] : intervals)
        EXPECT_EQ(check_interval_secs(
                      definition({{"label", "x"}, {"kind", "icmp"}, {"target", "h"}, {"interval_secs", text}})),
                  expected)
            << text;
    // The IP version is trimmed and read without regard to case. An unknown word such as `v6`
    // below is not an error but falls back to `any`.
    EXPECT_EQ(check_ip_version(definition({{"label", "x"}, {"kind", "icmp"}, {"target", "h"}, {"ip_version", " IPV4 "}})),
              IpVersion::ipv4);
    EXPECT_EQ(check_ip_version(definition({{"label", "x"}, {"kind", "icmp"}, {"target", "h"}, {"ip_version", "v6"}})),
              IpVersion::any);
}

// An ID made from a label names that label alone: a slug of digits, or the Latin part of a label in
// another script, would give two labels one ID. The builder script shows the same IDs (the browser
// test compares them); a typed ID is its slug.
TEST(CheckIdFromLabel, TheSlugOnlyWhenItNamesTheLabel) {
    // Builds the expected ID as kind, middle and hash. The middle must bring its own trailing dash
    // (`1-`), so that an empty one gives `v2ray-` and six digits without a double dash.
    const auto hashed = [](std::string_view kind, std::string_view middle, std::string_view label) {
        return std::string(kind) + "-" + std::string(middle) + hex_u32_padded(fnv1a_32(label) & 0xffffff, 6);
    };
    const std::string web = "\u0648\u0628 1";                                              // «وب 1»
    const std::string database = "\u067e\u0627\u06cc\u06af\u0627\u0647 \u062f\u0627\u062f\u0647 1";  // «پایگاه داده 1»
    // Each case is the label, the kind and the expected ID. `Café` shows that a letter outside
    // plain Latin also brings in the hash: its slug `caf` is kept, but does not name the label
    // alone. A label of blanks gives an empty ID and not a hash.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases{
        {"Google HTTPS", "https", "google-https"},
        {"  Edge Node #1 ", "tcp", "edge-node-1"},
        {"O'Hare \u2014 DB", "tcp", "ohare-db"},  // punctuation of any script is no part of the name
        {"DB\u00a01", "tcp", "db1"},  // a no-break space is left out, as every character but the separators
        {web, "https", hashed("https", "1-", web)},
        {database, "https", hashed("https", "1-", database)},
        {"API \u062a\u0647\u0631\u0627\u0646", "https", hashed("https", "api-", "API \u062a\u0647\u0631\u0627\u0646")},
        {"Caf\u00e9", "icmp", hashed("icmp", "caf-", "Caf\u00e9")},
        {"2024", "icmp", hashed("icmp", "2024-", "2024")},
        {"\u0645\u0627\u0646\u06cc\u062a\u0648\u0631", "v2ray_simulation", hashed("v2ray", "", "\u0645\u0627\u0646\u06cc\u062a\u0648\u0631")},
        {" ", "tcp", ""},
    };
    for (const auto& [label, kind, id] : cases) EXPECT_EQ(check_id_from_label(label, kind), id) << label;
    // Both labels share the middle `1-`, so only the hash keeps their IDs apart.
    EXPECT_NE(check_id_from_label(web, "https"), check_id_from_label(database, "https"));
    // A typed ID is taken as typed, digits alone too.
    EXPECT_EQ(check_id_from_text("2024", "icmp"), "2024");
}

TEST_F(MonitorFormReader, CheckJsonIsTakenWholeAndBuilderFieldsIgnored) {
    // The ID is empty on purpose: a definition given as JSON keeps it so, and none is made from
    // the label.
    const std::string json = R"({"kind":"tcp","id":"","target":"10.1.1.1","port":22})";
    // `ping` is not a supported kind, so the read would fail if the builder fields were looked at.
    // The blanks and line break around the JSON must not matter.
    auto monitor = read({{"label", " Kept "}, {"check_json", "  " + json + "\n"}, {"kind", "ping"}, {"target", "x"}});
    ASSERT_TRUE(monitor) << monitor.error();
    EXPECT_EQ(monitor->label, "Kept");
    // Fields the JSON leaves out get the same defaults as a form: 60 seconds, any IP version, 3000
    // ms.
    EXPECT_EQ(monitor->definition, (CheckDefinition{SocketCheck{"", 60, "10.1.1.1", 22, IpVersion::any, 3000}}));
    EXPECT_FALSE(monitor->tunnel_defaults_pending);

    // The text is cut off after a comma. Only the prefix and the position are checked, so the
    // parser's own wording between them may change.
    const std::string broken = error({{"label", "x"}, {"check_json", R"({"kind":"tcp",)"}});
    EXPECT_TRUE(broken.starts_with("invalid check json: ")) << broken;
    EXPECT_NE(broken.find(" at line 1 column "), std::string::npos) << broken;
}

TEST_F(MonitorFormReader, EveryErrorText) {
    // The first case carries a valid definition, so only the blank label can be refused. An
    // unknown kind is quoted in lower case. A local address alone does not make a tunnel, and a
    // proxy host without its port is not enough. The case with a server but no local entry asks
    // for `socks5` as entry type, which is why it gets a different text from the one with neither.
    // An unreadable import is reported with a code before the colon and the reason after it.
    const std::vector<std::pair<TextMap, std::string>> cases{
        {{{"label", "  "}, {"check_json", R"({"kind":"icmp","id":"a","target":"h"})"}}, "missing_check_fields"},
        {{{"label", "x"}, {"kind", " "}}, "monitor type is required"},
        {{{"label", "x"}, {"kind", "Ping"}}, "unsupported monitor type: ping"},
        {{{"label", "x"}, {"kind", "tcp"}, {"target", " "}}, "target is required"},
        {{{"label", "x"}, {"kind", "ftp"}}, "target is required"},
        {{{"label", "x"}, {"kind", "https"}}, "host is required"},
        {{{"label", "x"}, {"kind", "dns"}}, "record name is required"},
        {{{"label", "x"}, {"kind", "tunnel"}, {"local_outer", "192.0.2.1"}},
         "tunnel monitor needs at least an interface, outer remote, or inner probe"},
        {{{"label", "x"}, {"kind", "v2ray"}, {"proxy_type", "socks5"}, {"proxy_host", "127.0.0.1"}},
         "proxy simulation needs a proxy host and proxy port"},
        {{{"label", "x"}, {"kind", "v2ray"}, {"proxy_type", "wireguard"}},
         "wireguard simulation needs a WireGuard interface, an inner probe, or an imported endpoint"},
        {{{"label", "x"}, {"kind", "v2ray"}, {"local_entry_type", "socks5"}, {"server_host", "h"}, {"server_port", "443"}},
         "for VMess/VLESS/Trojan/Shadowsocks, choose Direct listener only if you intentionally want a listener "
         "reachability check instead of a real local-entry simulation"},
        {{{"label", "x"}, {"kind", "v2ray_simulation"}},
         "VMess/VLESS/Trojan-style simulation needs either a local entry host/port or a remote server host/port"},
        {{{"label", "x"}, {"kind", "v2ray"}, {"profile_import", "not a profile"}},
         "monitor_import_unreadable:unsupported import format; paste a vmess/vless/trojan/ss link or a WireGuard config"},
    };
    // Texts are compared in full because they are what callers receive; a reworded message has to
    // be changed here too.
    for (const auto& [form, expected] : cases) EXPECT_EQ(error(form), expected) << expected;
}

TEST_F(MonitorFormReader, TunnelFieldsDefaultsAndTheFillAfterReading) {
    // No protocol and no interface are given, so both must come from defaults. The outer remote
    // alone is enough for the form to be accepted.
    const auto tunnel = payload<TunnelCheck>({{"label", "Link"},
                                              {"kind", "tunnel"},
                                              {"outer_remote", "198.51.100.7"},
                                              {"l2tp_tunnel_id", "4000000000"},
                                              {"transport_port", " "},
                                              {"auto_create_interface", "on"}});
    EXPECT_EQ(tunnel.protocol, TunnelProtocol::gre);
    EXPECT_EQ(tunnel.interface, "auto-link");
    // 4000000000 is above the largest signed 32-bit number, 2147483647, but fits an unsigned one,
    // so it shows that the ID is not read as signed.
    EXPECT_EQ(tunnel.l2tp_tunnel_id, 4000000000u);
    EXPECT_EQ(tunnel.transport_port, std::nullopt);
    // The field was sent as `on`, which is not one of the words read as true. A field that is
    // present but not true is false, while the absent flag checked next keeps its default of true.
    EXPECT_FALSE(tunnel.auto_create_interface);
    EXPECT_TRUE(tunnel.require_bidirectional_traffic);
    EXPECT_EQ(tunnel.expected_operstate, "up");
    EXPECT_EQ(tunnel.min_rx_packets_delta, 1u);
    EXPECT_EQ(tunnel.wireguard_private_key, "generated-key");
    // The name is asked for before the fill, and with the protocol and ID already settled. No
    // `teardown` appears: reading a form must not remove a tunnel.
    EXPECT_EQ(tunnels.calls, (std::vector<std::string>{"name gre link", "fill"}));

    // The fields alone leave the fill to the save handler.
    MonitorFormEnvironment environment;
    environment.tunnels = &tunnels.services;
    // `read_monitor_form_fields` stops before the fill and says so with `tunnel_defaults_pending`.
    // The private key is still unset at that point, and the interface that was typed is kept.
    auto fields = read_monitor_form_fields({{"label", "Link"}, {"kind", "tunnel"}, {"interface", "gre9"}}, environment);
    ASSERT_TRUE(fields) << fields.error();
    EXPECT_TRUE(fields->tunnel_defaults_pending);
    EXPECT_EQ(std::get<TunnelCheck>(fields->definition.payload).interface, "gre9");
    EXPECT_EQ(std::get<TunnelCheck>(fields->definition.payload).wireguard_private_key, std::nullopt);
}

TEST_F(MonitorFormReader, SourceInterfaceComesFromTheAddressOfTheLocalEnd) {
    castellavor::testing::TempDir dir;
    // A stand-in `ip` that lists two addresses the way `ip -o addr show` does.
    const std::string ip = dir.file("ip");
    // The first line has a broadcast part and the second does not, so the interface name cannot be
    // taken from a fixed column counted from the left.
    castellavor::testing::write_executable_file(ip, "#!/bin/sh\n"
                                             "echo '2: eth0    inet 203.0.113.5/24 brd 203.0.113.255 scope global eth0'\n"
                                             "echo '3: eth1    inet 198.51.100.20/24 scope global eth1'\n");
    HostAddressTools tools;
    tools.ip_command = {ip};
    tools.hostname_command = {"false"};
    EXPECT_EQ(default_source_interface(std::nullopt, " 198.51.100.20 ", tools), "eth1");
    // A source interface that was typed wins, even though the address belongs to another one.
    EXPECT_EQ(default_source_interface(std::string("wan"), "198.51.100.20", tools), "wan");
    // An address the host does not have gives no interface rather than a guess, and so does a
    // missing address.
    EXPECT_EQ(default_source_interface(std::nullopt, "192.0.2.1", tools), std::nullopt);
    EXPECT_EQ(default_source_interface(std::nullopt, std::nullopt, tools), std::nullopt);
}

TEST_F(MonitorFormReader, ProxySimulationImportAndLocalEntryDefaults) {
    // The form says `trojan` but the link is a `vless` one. The link decides the proxy type, while
    // the local entry type comes from the form. The blanks around the link are there to be
    // trimmed.
    const auto imported = payload<V2raySimulationCheck>(
        {{"label", "Edge"},
         {"kind", "v2ray"},
         {"proxy_type", "trojan"},
         {"local_entry_type", "socks5"},
         {"profile_import", " vless://11111111-2222-3333-4444-555555555555@edge.example.com:443?security=tls#e "}});
    EXPECT_EQ(imported.proxy_type, ProxyType::vless);
    EXPECT_EQ(imported.local_entry_type, LocalEntryType::socks5);
    EXPECT_EQ(imported.proxy_host, "127.0.0.1");
    // Asserted, because the next lines read the value inside. The port is chosen for the local
    // entry, so the test fixes only its range, 50000 to 60000 with both ends included.
    ASSERT_TRUE(imported.proxy_port);
    EXPECT_GE(*imported.proxy_port, 50000);
    EXPECT_LE(*imported.proxy_port, 60000);
    // With a local entry there is something to send a request through, so a missing test URL gets
    // a default. The direct entry below gets none.
    EXPECT_EQ(imported.test_url, "https://cp.cloudflare.com/generate_204");
    EXPECT_EQ(imported.server_host, "edge.example.com");
    EXPECT_EQ(imported.server_port, 443);
    EXPECT_EQ(imported.profile_import,
              "vless://11111111-2222-3333-4444-555555555555@edge.example.com:443?security=tls#e");

    // Fields typed by hand win over the import; a direct entry gets no local defaults.
    const auto direct = payload<V2raySimulationCheck>(
        {{"label", "Edge"},
         {"kind", "v2ray"},
         {"server_host", "typed.example.com"},
         {"expected_status", "204"},
         {"max_handshake_age_secs", "0"},
         {"profile_import", "vless://11111111-2222-3333-4444-555555555555@edge.example.com:443?security=tls#e"}});
    EXPECT_EQ(direct.server_host, "typed.example.com");
    EXPECT_EQ(direct.proxy_host, std::nullopt);
    EXPECT_EQ(direct.test_url, std::nullopt);
    EXPECT_EQ(direct.expected_status, (std::vector<uint16_t>{204}));
    // A maximum age of 0 is read as not given, so the check has no limit.
    EXPECT_EQ(direct.max_handshake_age_secs, std::nullopt);

    // A plain SOCKS proxy needs no server and no import: its host and port are the typed ones, and
    // only the test URL is filled in.
    const auto socks = payload<V2raySimulationCheck>({{"label", "S"},
                                                      {"kind", "v2ray"},
                                                      {"proxy_type", "socks5"},
                                                      {"local_entry_type", "socks5"},
                                                      {"proxy_host", "10.0.0.1"},
                                                      {"proxy_port", "1080"},
                                                      {"password", "pw"}});
    EXPECT_EQ(socks.test_url, "https://cp.cloudflare.com/generate_204");
    EXPECT_EQ(socks.password, "pw");
    EXPECT_EQ(socks.profile_import, std::nullopt);
}

TEST(FormFields, ReadersFollowTheTolerantRules) {
    // One value for each rule: blanks around a text, blanks only, spellings of true, and numbers
    // at and just past the edges of their types.
    const TextMap form{{"t", "  x "}, {"blank", " \t"}, {"yes", "YeS"}, {"one", "1"}, {"on", "on"}, {"spaced", " 1"},
                       {"n", "+65535"}, {"big", "65536"}, {"zero", "0"}, {"neg", "-1"}, {"u32", "4294967295"}};
    EXPECT_EQ(read_form_text_opt(form, "t"), "x");
    EXPECT_EQ(read_form_text_opt(form, "blank"), std::nullopt);
    // The first key is blank, so the second one is read, already trimmed.
    EXPECT_EQ(read_form_either(form, "blank", "t"), "x");
    // The error names the field by the text passed last, not by either key.
    EXPECT_EQ(require_form_field(form, "blank", "missing", "target").error(), "target is required");
    EXPECT_TRUE(read_form_bool(form, "yes", false));
    EXPECT_TRUE(read_form_bool(form, "one", false));
    // The fallback is true here and still loses: it is used only when the key is absent. A present
    // value that is not a word for true, even a blank one, is false.
    EXPECT_FALSE(read_form_bool(form, "on", true));
    EXPECT_FALSE(read_form_bool(form, "spaced", true));  // untrimmed
    EXPECT_FALSE(read_form_bool(form, "blank", true));
    EXPECT_TRUE(read_form_bool(form, "absent", true));
    // 65535 is the largest 16-bit number. 65536 gives no value instead of wrapping round to 0.
    EXPECT_EQ(read_form_u16_opt(form, "n"), 65535);
    EXPECT_EQ(read_form_u16_opt(form, "big"), std::nullopt);
    // Zero counts as not given and takes the fallback, as does a number that cannot be read, such
    // as -1.
    EXPECT_EQ(read_form_u16_or(form, "zero", 7), 7);
    EXPECT_EQ(read_form_u64_or(form, "neg", 9), 9u);
    EXPECT_EQ(read_form_u32_opt(form, "u32"), 4294967295u);
    // The form has no port key, so the default passed in is returned.
    EXPECT_EQ(read_form_port(form, 21), 21);
    // An absent key leaves the slot alone, while a blank one clears it. A caller can therefore
    // update stored text from a form that carries only some of the fields.
    std::string slot = "kept";
    set_form_text_field(form, "absent", slot);
    EXPECT_EQ(slot, "kept");
    set_form_text_field(form, "blank", slot);
    EXPECT_EQ(slot, "");
    set_form_text_field(form, "t", slot);
    EXPECT_EQ(slot, "x");
}

TEST(FormFields, StatusListsAndHeaderLines) {
    // Order and repeats are kept. A piece only has to fit 16 bits, so 0 and 2000 pass although
    // neither is an HTTP status, while 99999 below is refused.
    EXPECT_EQ(parse_status_code_list("200 ,301;;0\n204,200, 2000").value(), (std::vector<uint16_t>{200, 301, 0, 204, 200, 2000}));
    // Separators alone give an empty list, not an error.
    EXPECT_TRUE(parse_status_code_list("  ,; ").value().empty());
    // A piece that is no number is refused rather than dropped: "abc" alone would mean every status.
    for (const auto& [text, piece] : std::vector<std::pair<std::string, std::string>>{
             {"200,abc", "abc"}, {"abc", "abc"}, {"200,99999", "99999"}, {"2OO", "2OO"}, {"-1", "-1"}})
        EXPECT_EQ(parse_status_code_list(text).error(), piece) << text;
    EXPECT_EQ(parse_header_lines("X-A: 1\nbad line\nX-A: 2\nY:"), (std::map<std::string, std::string>{{"X-A", "2"}}));
    // A line without a name is dropped. Names keep their case, and the map sorts capitals first,
    // so `B` comes before `a`.
    EXPECT_EQ(parse_header_lines("a: b\r\n: v\nB: c: d"),
              (std::map<std::string, std::string>{{"B", "c: d"}, {"a", "b"}}));
    // Reports the names that were typed without a value, trimmed and in the order of the lines.
    // `parse_header_lines` leaves such names out, so this is how a caller can learn of them. A
    // lone colon has no name and is not reported.
    EXPECT_EQ(blank_header_names("X-Token:\r\nX-A: 1\n Y : \n:"), (std::vector<std::string>{"X-Token", "Y"}));
}

}  // namespace
}  // namespace castellavor
