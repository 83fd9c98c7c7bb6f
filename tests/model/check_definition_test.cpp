#include "model/check_definition.hpp"

#include "definition_forms.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <type_traits>

namespace castellavor {
namespace {

struct ErrorCase {
    std::string text;
    std::string error;
};

const std::string kAllKinds =
    "expected one of `icmp`, `tcp`, `udp`, `ssh`, `sftp`, `http`, `https`, `dns`, `rdp`, `ftp`, `tunnel`, "
    "`v2ray`, `v2ray_simulation`";

TEST(CheckDefinition, EnvelopeErrorsCarryPositions) {
    const std::string unknown_127 = std::string(127, '[') + std::string(127, ']');
    const ErrorCase cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{}", "missing field `kind` at line 1 column 2"},
        {"[]", "missing field `kind` at line 1 column 2"},
        {"\xEF\xBB\xBF{\"kind\":\"icmp\",\"id\":\"a\",\"target\":\"h\"}", "expected value at line 1 column 1"},
        {"{\"Kind\":\"icmp\",\"id\":\"a\",\"target\":\"h\"}", "missing field `kind` at line 1 column 37"},
        {"{\"kind\":\"icmp\",\"kind\":\"icmp\"}", "duplicate field `kind` at line 1 column 21"},
        {"{\"kind\":\"icmp\",\"kind\":5}", "duplicate field `kind` at line 1 column 21"},
        {"{\"kind\":5}", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        {"{\"kind\":null}", "invalid type: null, expected variant identifier at line 1 column 12"},
        {"{\"kind\":[\"icmp\"]}", "invalid type: sequence, expected variant identifier at line 1 column 9"},
        {"{\"kind\":\"ICMP\"}", "unknown variant `ICMP`, " + kAllKinds + " at line 1 column 14"},
        {"{\n  \"kind\": \"Tcp\"\n}", "unknown variant `Tcp`, " + kAllKinds + " at line 2 column 15"},
        {"[5]", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
        {"\"icmp\"", "invalid type: string \"icmp\", expected internally tagged enum CheckDefinition at line 1 column 6"},
        {"  42 ", "invalid type: integer `42`, expected internally tagged enum CheckDefinition at line 1 column 4"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"}", "expected value at line 1 column 1"},
        // Members passed over are still read whole: syntax and the nesting limit hold for them.
        {"{\"x\":[1,],\"kind\":\"icmp\"}", "trailing comma at line 1 column 9"},
        {"{\"kind\":\"icmp\",\"id\":\"a\",\"target\":\"h\",\"x\":" + unknown_127 + "}",
         "recursion limit exceeded at line 1 column 168"},
        // Trailing text is judged after the whole value, payload included.
        {"{\"kind\":\"icmp\",\"id\":\"a\",\"target\":\"h\"} {\"kind\":\"icmp\"}", "trailing characters at line 1 column 39"},
        {"{\"kind\":\"icmp\",\"id\":\"a\",\"target\":\"h\"}\n x", "trailing characters at line 2 column 2"},
        {"{\"kind\":\"icmp\",\"id\":\"a\",\"target\":7} x", "invalid type: integer `7`, expected a string at line 1 column 34"},
        {"{\"kind\":\"icmp\",\"id\":\"a\"", "EOF while parsing an object at line 1 column 23"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(CheckDefinition, NestingBeyondTheLimitInAnUnknownMemberIsRefusedWithoutOverflow) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_EQ(parse_error("{\"kind\":\"icmp\",\"id\":\"a\",\"target\":\"h\",\"x\":" + deep + "}"),
              "recursion limit exceeded at line 1 column 168");
    EXPECT_EQ(parse_error("[\"icmp\",\"a\",60,\"h\",\"any\",3000," + std::string(100000, '[')),
              "recursion limit exceeded at line 1 column 157");
}

TEST(CheckDefinition, PayloadErrorsNameTheMemberWithTheirPosition) {
    const std::string tcp = "{\"kind\":\"tcp\",\"id\":\"a\",\"target\":\"h\",";
    const ErrorCase cases[] = {
        {"{\"kind\":\"icmp\"}", "missing field `id` at line 1 column 15"},
        {"{\"kind\":\"icmp\",\"id\":\"a\"}", "missing field `target` at line 1 column 24"},
        {"{\"kind\":\"tcp\",\"port\":\"443\"}", "invalid type: string \"443\", expected u16 at line 1 column 26"},
        {tcp + "\"port\":1,\"interval_secs\":60.0}", "invalid type: floating point `60.0`, expected u64 at line 1 column 65"},
        {tcp + "\"port\":1,\"interval_secs\":-1}", "invalid value: integer `-1`, expected u64 at line 1 column 63"},
        {tcp + "\"port\":1,\"interval_secs\":\"60\"}", "invalid type: string \"60\", expected u64 at line 1 column 65"},
        {tcp + "\"port\":1,\"interval_secs\":null}", "invalid type: null, expected u64 at line 1 column 65"},
        {tcp + "\"port\":1,\"timeout_ms\":1e3}", "invalid type: floating point `1000.0`, expected u64 at line 1 column 61"},
        {tcp + "\"port\":65536}", "invalid value: integer `65536`, expected u16 at line 1 column 48"},
        {tcp + "\"port\":-1}", "invalid value: integer `-1`, expected u16 at line 1 column 45"},
        {tcp + "\"port\":443.0}", "invalid type: floating point `443.0`, expected u16 at line 1 column 48"},
        {tcp + "\"port\":1,\"port\":1}", "duplicate field `port` at line 1 column 54"},
        {tcp + "\"ip_version\":\"IPv4\",\"port\":1}", "unknown variant `IPv4`, expected one of `ipv4`, `ipv6`, `any` at line 1 column 55"},
        {tcp + "\"port\":1,\"ip_version\":null}", "invalid type: null, expected string or map at line 1 column 62"},
        // A bad value that stands in the text is reported before a missing member.
        {"{\"kind\":\"tcp\",\"target\":5}", "invalid type: integer `5`, expected a string at line 1 column 24"},
        {"{\"kind\":\"tcp\",\"id\":\"a\",\"target\":\"h\"}", "missing field `port` at line 1 column 36"},
        {"{\"kind\":\"udp\",\"id\":\"a\",\"target\":\"h\"}", "missing field `port` at line 1 column 36"},
        {"{\"kind\":\"dns\",\"id\":\"a\",\"server\":\"h\"}", "missing field `record_name` at line 1 column 36"},
        {"{\"kind\":\"dns\",\"id\":\"a\"}", "missing field `server` at line 1 column 23"},
        {"{\"kind\":\"udp\",\"id\":\"a\",\"target\":\"h\",\"port\":1,\"expect_response\":\"true\"}",
         "invalid type: string \"true\", expected a boolean at line 1 column 69"},
        {"{\"kind\":\"udp\",\"id\":\"a\",\"target\":\"h\",\"port\":1,\"expect_response\":1}",
         "invalid type: integer `1`, expected a boolean at line 1 column 64"},
        {"{\"kind\":\"udp\",\"id\":\"a\",\"target\":\"h\",\"port\":1,\"expect_response\":null}",
         "invalid type: null, expected a boolean at line 1 column 67"},
        {"{\"kind\":\"dns\",\"id\":\"a\",\"server\":\"s\",\"record_name\":\"n\",\"record_type\":null}",
         "invalid type: null, expected string or map at line 1 column 72"},
        {"{\"kind\":\"dns\",\"id\":\"a\",\"server\":\"s\",\"record_name\":\"n\",\"record_type\":[\"a\"]}",
         "invalid type: sequence, expected string or map at line 1 column 69"},
        // Array form: a short array fails at the position of the first required member missing.
        {"[\"tcp\",\"a\"]", "invalid length 2, expected struct SocketCheck with 6 elements at line 1 column 11"},
        {"[\"tcp\",\"a\",60,\"h\",443,\"any\",3000,1]", "invalid length 7, expected 6 elements in sequence at line 1 column 35"},
        {"[\"udp\",\"a\",60,\"192.0.2.1\"]", "invalid length 3, expected struct UdpCheck with 9 elements at line 1 column 26"},
        {"[\"dns\",\"a\",60,\"192.0.2.53\"]", "invalid length 4, expected struct DnsCheck with 9 elements at line 1 column 27"},
        {"[\"icmp\",\"a\"]", "invalid length 2, expected struct IcmpCheck with 5 elements at line 1 column 12"},
        {"[\"icmp\"]", "invalid length 0, expected struct IcmpCheck with 5 elements at line 1 column 8"},
        {"[\"icmp\",\"a\",60,\"h\",\"any\",3000,null]", "invalid length 6, expected 5 elements in sequence at line 1 column 35"},
        {"[\"rdp\",\"a\",60,\"h\",\"3389\"]", "invalid type: string \"3389\", expected u16 at line 1 column 24"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

template <class Record>
Record payload_of(std::string_view text) {
    auto definition = parse_check_definition(text);
    EXPECT_TRUE(definition.has_value()) << text << ": " << (definition ? "" : definition.error());
    if (!definition) return Record{};
    const Record* record = std::get_if<Record>(&definition->payload);
    EXPECT_NE(record, nullptr) << text;
    return record ? *record : Record{};
}

TEST(CheckDefinition, BasicKindsTakeTheirDefaults) {
    EXPECT_EQ(payload_of<IcmpCheck>("{\"kind\":\"icmp\",\"id\":\"a\",\"target\":\"192.0.2.1\"}"),
              (IcmpCheck{"a", 60, "192.0.2.1", IpVersion::any, 3000}));
    // The kind may stand anywhere; members of other names are passed over.
    EXPECT_EQ(payload_of<IcmpCheck>("{\"id\":\"a\",\"port\":80,\"x\":{\"y\":[[null]]},\"x\":null,\"kind\":\"icmp\",\"target\":\"h\"}"),
              (IcmpCheck{"a", 60, "h", IpVersion::any, 3000}));
    EXPECT_EQ(payload_of<SshPayload>("{\"kind\":\"ssh\",\"id\":\"a\",\"target\":\"h\"}").port, 22);
    const SshCheck sftp_record = payload_of<SftpPayload>("{\"kind\":\"sftp\",\"id\":\"a\",\"target\":\"h\"}");
    const SshCheck ssh_record = payload_of<SshPayload>("{\"kind\":\"ssh\",\"id\":\"a\",\"target\":\"h\"}");
    EXPECT_EQ(sftp_record, ssh_record);
    EXPECT_EQ(payload_of<RdpCheck>("{\"kind\":\"rdp\",\"id\":\"a\",\"target\":\"h\"}").port, 3389);
    EXPECT_EQ(payload_of<FtpCheck>("{\"kind\":\"ftp\",\"id\":\"a\",\"target\":\"h\"}").port, 21);
    EXPECT_EQ(payload_of<DnsCheck>("{\"kind\":\"dns\",\"id\":\"a\",\"server\":\"s\",\"record_name\":\"n\"}"),
              (DnsCheck{"a", 60, "s", 53, "n", DnsRecordType::a, 1, IpVersion::any, 3000}));
    EXPECT_EQ(payload_of<UdpCheck>("{\"kind\":\"udp\",\"id\":\"a\",\"target\":\"h\",\"port\":0}"),
              (UdpCheck{"a", 60, "h", 0, IpVersion::any, 3000, std::nullopt, false, std::nullopt}));
    EXPECT_EQ(payload_of<UdpCheck>("{\"kind\":\"udp\",\"id\":\"a\",\"target\":\"h\",\"port\":65535,\"payload\":\"\"}").payload,
              std::optional<std::string>(""));
    EXPECT_EQ(payload_of<UdpCheck>("{\"kind\":\"udp\",\"id\":\"a\",\"target\":\"h\",\"port\":1,\"payload\":null}").payload,
              std::nullopt);
    // Texts are taken as they stand: an empty target, port 0 and interval 0 read.
    EXPECT_EQ(payload_of<SocketCheck>("{\"kind\":\"tcp\",\"id\":\"\",\"target\":\"\",\"port\":0,\"interval_secs\":0}"),
              (SocketCheck{"", 0, "", 0, IpVersion::any, 3000}));
    // Array form: missing trailing members take their defaults.
    EXPECT_EQ(payload_of<SocketCheck>("[\"tcp\",\"a\",60,\"h\",443]"), (SocketCheck{"a", 60, "h", 443, IpVersion::any, 3000}));
    EXPECT_EQ(payload_of<UdpCheck>("[\"udp\",\"a\",60,\"192.0.2.1\",53]"),
              (UdpCheck{"a", 60, "192.0.2.1", 53, IpVersion::any, 3000, std::nullopt, false, std::nullopt}));
    // An enumeration may also be a single-key object.
    EXPECT_EQ(payload_of<IcmpCheck>("{\"kind\":\"icmp\",\"id\":\"a\",\"target\":\"h\",\"ip_version\":{\"ipv6\":{}}}").ip_version,
              IpVersion::ipv6);
}

TEST(CheckDefinition, WebKindMembers) {
    const WebCheck defaults = payload_of<HttpsPayload>("{\"kind\":\"https\",\"id\":\"w\",\"host\":\"h\"}");
    EXPECT_EQ(defaults, (WebCheck{"w", 60, "h", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "GET", "/", {}, {},
                                  std::nullopt, IpVersion::any, 3000}));
    const std::string web = "{\"kind\":\"http\",\"id\":\"w\",\"host\":\"h\",";
    EXPECT_EQ(payload_of<HttpPayload>(web + "\"port\":0}").port, std::optional<uint16_t>(0));
    EXPECT_EQ(payload_of<HttpPayload>(web + "\"port\":null}").port, std::nullopt);
    EXPECT_EQ(payload_of<HttpPayload>(web + "\"method\":\"\",\"path\":\"\"}").method, "");
    EXPECT_EQ(payload_of<HttpPayload>(web + "\"expected_status\":[301,200,301]}").expected_status,
              (std::vector<uint16_t>{301, 200, 301}));
    EXPECT_EQ(payload_of<HttpPayload>(web + "\"headers\":{\"B\":\"2\",\"A\":\"1\",\"B\":\"3\",\"a\":\"x\"}}").headers,
              (std::map<std::string, std::string>{{"A", "1"}, {"B", "3"}, {"a", "x"}}));

    const ErrorCase cases[] = {
        {"{\"kind\":\"https\"}", "missing field `id` at line 1 column 16"},
        {"{\"kind\":\"https\",\"id\":\"w\"}", "missing field `host` at line 1 column 25"},
        {web + "\"host\":\"g\"}", "duplicate field `host` at line 1 column 46"},
        {web + "\"port\":65536}", "invalid value: integer `65536`, expected u16 at line 1 column 47"},
        {web + "\"port\":-1}", "invalid value: integer `-1`, expected u16 at line 1 column 44"},
        {web + "\"expected_status\":null}", "invalid type: null, expected a sequence at line 1 column 57"},
        {web + "\"expected_status\":[200,\"x\"]}", "invalid type: string \"x\", expected u16 at line 1 column 61"},
        {web + "\"expected_status\":[70000]}", "invalid value: integer `70000`, expected u16 at line 1 column 59"},
        {web + "\"headers\":null}", "invalid type: null, expected a map at line 1 column 49"},
        {web + "\"headers\":[]}", "invalid type: sequence, expected a map at line 1 column 46"},
        {web + "\"headers\":{\"A\":1}}", "invalid type: integer `1`, expected a string at line 1 column 51"},
        {web + "\"headers\":{\"A\":null}}", "invalid type: null, expected a string at line 1 column 54"},
        {web + "\"method\":null}", "invalid type: null, expected a string at line 1 column 48"},
        {"[\"https\"]", "invalid length 0, expected struct WebCheck with 14 elements at line 1 column 9"},
        {"[\"https\",\"w\"]", "invalid length 2, expected struct WebCheck with 14 elements at line 1 column 13"},
        {"[\"https\",\"w\",60]", "invalid length 2, expected struct WebCheck with 14 elements at line 1 column 16"},
        {"[\"https\",\"w\",60,\"h\",null,null,null,null,\"GET\",\"/\",{},[],null,\"any\",3000,0]",
         "invalid length 15, expected 14 elements in sequence at line 1 column 74"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(CheckDefinition, CommonMembersAndKindNames) {
    auto definition = parse_check_definition("{\"kind\":\"sftp\",\"id\":\"s-1\",\"target\":\"h\",\"interval_secs\":5,"
                                             "\"timeout_ms\":700,\"ip_version\":\"ipv6\"}");
    ASSERT_TRUE(definition.has_value());
    EXPECT_EQ(check_kind(*definition), CheckKind::sftp);
    EXPECT_EQ(check_kind_name(*definition), "sftp");
    EXPECT_EQ(check_id(*definition), "s-1");
    EXPECT_EQ(check_interval_secs(*definition), 5u);
    EXPECT_EQ(check_timeout_ms(*definition), 700u);
    EXPECT_EQ(check_ip_version(*definition), IpVersion::ipv6);
    const char* names[] = {"icmp", "tcp", "udp", "ssh", "sftp", "http", "https", "dns", "rdp", "ftp", "tunnel", "v2ray"};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(check_kind_text(static_cast<CheckKind>(i)), names[i]);
}

// Every kind text reads into its own payload alternative, and the kind written back is the
// one read; a kind beside a payload, or a shared record without its kind's type, cannot be built.
TEST(CheckDefinition, ThePayloadAloneDecidesTheKind) {
    static_assert(!std::is_constructible_v<CheckDefinition, CheckKind, CheckDefinition::Payload>);
    static_assert(!std::is_constructible_v<CheckDefinition::Payload, SshCheck>);
    static_assert(!std::is_constructible_v<CheckDefinition::Payload, WebCheck>);
    const std::string minimal[] = {
        R"({"kind":"icmp","id":"a","target":"h"})",
        R"({"kind":"tcp","id":"a","target":"h","port":1})",
        R"({"kind":"udp","id":"a","target":"h","port":1})",
        R"({"kind":"ssh","id":"a","target":"h"})",
        R"({"kind":"sftp","id":"a","target":"h"})",
        R"({"kind":"http","id":"a","host":"h"})",
        R"({"kind":"https","id":"a","host":"h"})",
        R"({"kind":"dns","id":"a","server":"s","record_name":"n"})",
        R"({"kind":"rdp","id":"a","target":"h"})",
        R"({"kind":"ftp","id":"a","target":"h"})",
        R"({"kind":"tunnel","id":"a","protocol":"gre"})",
        R"({"kind":"v2ray","id":"a","proxy_type":"socks5"})",
    };
    for (std::size_t i = 0; i < std::size(minimal); ++i) {
        auto definition = parse_check_definition(minimal[i]);
        ASSERT_TRUE(definition.has_value()) << minimal[i] << ": " << definition.error();
        EXPECT_EQ(check_kind(*definition), static_cast<CheckKind>(i)) << minimal[i];
        EXPECT_EQ(definition->payload.index(), i) << minimal[i];
        EXPECT_EQ(parse_check_definition(serialize_check_definition(*definition)).value(), *definition) << minimal[i];
    }

    SshCheck record;
    record.id = "s";
    record.target = "h";
    const CheckDefinition sftp{SftpPayload{record}};
    EXPECT_EQ(check_kind_name(sftp), "sftp");
    EXPECT_TRUE(serialize_check_definition(sftp).starts_with("{\n  \"kind\": \"sftp\",\n  \"id\": \"s\","));
    EXPECT_NE(sftp, (CheckDefinition{SshPayload{record}}));
}

// An id is the key of a check's state: one with a byte that is not UTF-8 would be written under
// U+FFFD and never match its check again, so it is refused.
TEST(CheckDefinition, IdsMustBeValidUtf8) {
    const ErrorCase cases[] = {
        {"{\"kind\":\"icmp\",\"id\":\"a\xFF\",\"target\":\"h\"}", "check id is not valid UTF-8"},
        {"[\"tcp\",\"\xC3\x28\",60,\"h\",80,\"any\",3000]", "check id is not valid UTF-8"},
        {"{\"target\":\"h\",\"id\":\"\xED\xA0\x80\",\"kind\":\"ssh\"}", "check id is not valid UTF-8"},
        {"{\"kind\":\"icmp\",\"id\":\"\u0633\u0631\u0648\u0631\",\"target\":\"h\"}", "no error"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
    EXPECT_EQ(check_id(parse_check_definition("{\"kind\":\"icmp\",\"id\":\"\u0633\\u0631\",\"target\":\"h\"}").value()),
              "\u0633\u0631");
}

// The canonical texts, byte for byte: every member after the kind, optional ones as null.
const char* const kCanonicalBasicKinds[] = {
    R"({
  "kind": "icmp",
  "id": "a",
  "interval_secs": 60,
  "target": "192.0.2.1",
  "ip_version": "any",
  "timeout_ms": 3000
})",
    R"({
  "kind": "tcp",
  "id": "edge-tcp",
  "interval_secs": 60,
  "target": "192.0.2.10",
  "port": 443,
  "ip_version": "any",
  "timeout_ms": 3000
})",
    R"({
  "kind": "udp",
  "id": "udp \"1\"",
  "interval_secs": 18446744073709551615,
  "target": "192.0.2.1",
  "port": 53,
  "ip_version": "ipv4",
  "timeout_ms": 0,
  "payload": "\u0001\b\f\n\r\t\\/é",
  "expect_response": true,
  "response_contains": null
})",
    R"({
  "kind": "udp",
  "id": "u",
  "interval_secs": 60,
  "target": "h",
  "port": 1,
  "ip_version": "any",
  "timeout_ms": 3000,
  "payload": null,
  "expect_response": false,
  "response_contains": ""
})",
    R"({
  "kind": "ssh",
  "id": "s",
  "interval_secs": 30,
  "target": "host",
  "port": 22,
  "ip_version": "ipv6",
  "timeout_ms": 3000,
  "expect_banner_prefix": "SSH-2.0"
})",
    R"({
  "kind": "sftp",
  "id": "s",
  "interval_secs": 30,
  "target": "host",
  "port": 2222,
  "ip_version": "any",
  "timeout_ms": 3000,
  "expect_banner_prefix": null
})",
    R"({
  "kind": "dns",
  "id": "d",
  "interval_secs": 60,
  "server": "192.0.2.53",
  "port": 53,
  "record_name": "example.com",
  "record_type": "mx",
  "expect_answers_min": 2,
  "ip_version": "any",
  "timeout_ms": 3000
})",
    R"({
  "kind": "rdp",
  "id": "r",
  "interval_secs": 60,
  "target": "h",
  "port": 3389,
  "ip_version": "any",
  "timeout_ms": 3000
})",
    R"({
  "kind": "ftp",
  "id": "f",
  "interval_secs": 60,
  "target": "h",
  "port": 21,
  "ip_version": "any",
  "timeout_ms": 3000,
  "username": "user",
  "password": null
})",
    R"({
  "kind": "https",
  "id": "web-1",
  "interval_secs": 60,
  "host": "192.0.2.10",
  "connect_host": null,
  "host_header": null,
  "tls_server_name": null,
  "port": null,
  "method": "GET",
  "path": "/",
  "headers": {
    "Accept": "text/html"
  },
  "expected_status": [
    200,
    301
  ],
  "body_contains": null,
  "ip_version": "any",
  "timeout_ms": 3000
})",
    R"({
  "kind": "http",
  "id": "w",
  "interval_secs": 60,
  "host": "h",
  "connect_host": "192.0.2.7",
  "host_header": "example.org",
  "tls_server_name": "",
  "port": 8080,
  "method": "POST",
  "path": "health",
  "headers": {},
  "expected_status": [],
  "body_contains": "ok",
  "ip_version": "ipv4",
  "timeout_ms": 1500
})",
};

TEST(CheckDefinition, EveryFormWritesBackTheCanonicalText) {
    for (const char* canonical : kCanonicalBasicKinds) expect_canonical_round_trip(canonical);
}

}  // namespace
}  // namespace castellavor
