/*
 * Checks how vmess, vless, trojan and ss share links are turned into an XrayProfile, and which
 * error text each bad link gives. The host:port and query string readers are tested on their own
 * first, then whole links of each scheme, then the error texts and the JSON member helpers. A
 * parse yields either a profile or an error string, and the tests compare both exactly, so a
 * changed wording fails here too. They work on text alone and share no state, so their order does
 * not matter.
 */
#include "proxy/link_text.hpp"
#include "proxy/share_link.hpp"
#include "util/base64.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

// A vmess link carries its whole profile as base64 of a JSON object, so the tests can write the
// JSON in clear.
std::string vmess(const std::string& json) { return "vmess://" + encode_base64(json); }

// Gives a fixed text for a successful parse, so a bad link that is wrongly accepted shows up as a
// plain mismatch and error() is not read from a result that has none.
std::string error_of(const Result<XrayProfile>& parsed) { return parsed ? "no error" : parsed.error(); }

TEST(ShareHostPort, ReadsHostsAndPortsWithTheirErrorTexts) {
    // An empty error means the input must parse; otherwise the host and port are placeholders and
    // are not compared.
    struct Case {
        std::string input;
        std::string host;
        uint16_t port;
        std::string error;
    };
    // Without brackets the last ":" separates the port, so "2001:db8::1:443" is host 2001:db8::1
    // and port 443. Blanks are trimmed around the whole text, inside the brackets and around the
    // port, and one leading "+" is accepted. Port 0 and an empty host share one message, while
    // 70000 does not fit a 16-bit port and has its own.
    const Case cases[] = {
        {"example.net:443", "example.net", 443, ""},
        {" [2001:db8::1]:8443 ", "2001:db8::1", 8443, ""},
        {"2001:db8::1:443", "2001:db8::1", 443, ""},
        {"192.0.2.7: +443 ", "192.0.2.7", 443, ""},
        {"[ 2001:db8::2 ]:1", "2001:db8::2", 1, ""},
        {"  ", "", 0, "host:port value was empty"},
        {"[2001:db8::1", "", 0, "invalid bracketed host: [2001:db8::1"},
        {"[2001:db8::1]", "", 0, "missing port after [2001:db8::1]"},
        {"[2001:db8::1]443", "", 0, "missing port after [2001:db8::1]443"},
        {"203.0.113.5", "", 0, "missing port in 203.0.113.5"},
        {"203.0.113.5:0", "", 0, "invalid host:port value: 203.0.113.5:0"},
        {":443", "", 0, "invalid host:port value: :443"},
        {"203.0.113.5:", "", 0, "invalid port in 203.0.113.5:: cannot parse integer from empty string"},
        {"203.0.113.5:+", "", 0, "invalid port in 203.0.113.5:+: invalid digit found in string"},
        {"203.0.113.5:443/", "", 0, "invalid port in 203.0.113.5:443/: invalid digit found in string"},
        {"203.0.113.5:70000", "", 0, "invalid port in 203.0.113.5:70000: number too large to fit in target type"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_share_host_port(c.input);
        if (c.error.empty()) {
            // An ASSERT, as the lines below dereference the result. The streamed error text is
            // only evaluated when the assertion fails, so it is not read on success.
            ASSERT_TRUE(parsed) << c.input << ": " << parsed.error();
            EXPECT_EQ(parsed->host, c.host) << c.input;
            EXPECT_EQ(parsed->port, c.port) << c.input;
        } else {
            ASSERT_FALSE(parsed) << c.input;
            EXPECT_EQ(parsed.error(), c.error);
        }
    }
}

TEST(QueryString, TrimsSkipsEmptyPiecesDecodesAndKeepsTheLastValue) {
    // "b" has no "=" and gets an empty value, and "e==f" splits at its first "=" only, leaving
    // "=f". In "c+d" the plus becomes a space, and the second sni replaces the first.
    const TextMap expected{{"a", "1"}, {"b", ""}, {"c d", "x y@"}, {"sni", "second"}, {"e", "=f"}};
    EXPECT_EQ(parse_query_string(" a=1 &&b& c+d=x%20y%40&sni=first&sni=second&e==f&"), expected);
    EXPECT_TRUE(parse_query_string("").empty());
    // Pieces that are empty or blank after trimming add no entry, not even one with an empty key.
    EXPECT_TRUE(parse_query_string("&& & ").empty());
}

TEST(ShareLink, VlessAndTrojanUris) {
    // The fragment ends the link even though it holds "?" and "@" of its own. The id "user%40id+x"
    // is read as "user@id x", so here a "+" is a space, unlike in ss links.
    auto vless = parse_xray_profile(
        "  vless://user%40id+x@[2001:db8::1]:443?type=ws&security=tls&path=%2Fws&host=cdn.example&peer=peer.example"
        "&fp=chrome&flow=xtls-rprx-vision&alpn=h2,http/1.1&pbk=PK&sid=ab&spx=%2F&serviceName=svc&mode=gun"
        "#Name?with@chars\n");
    ASSERT_TRUE(vless) << vless.error();
    // Fields not assigned below keep their defaults, so the comparison also shows that the parser
    // fills in nothing beyond these.
    XrayProfile expected;
    expected.kind = ProxyType::vless;
    expected.address = "2001:db8::1";
    expected.port = 443;
    expected.id = "user@id x";
    expected.network = "ws";
    expected.security = "tls";
    expected.encryption = "none";
    expected.path = "/ws";
    expected.host = "cdn.example";
    // Taken from "peer", which stands in for the missing sni and comes before the host.
    expected.sni = "peer.example";
    expected.fingerprint = "chrome";
    expected.flow = "xtls-rprx-vision";
    expected.alpn = "h2,http/1.1";
    expected.public_key = "PK";
    expected.short_id = "ab";
    expected.spider_x = "/";
    expected.service_name = "svc";
    expected.mode = "gun";
    EXPECT_EQ(*vless, expected);

    // The user part ends at the last "@" before the query: "p@ss@word" stays whole, and the "@" in
    // "x=a@b" is not counted.
    auto trojan = parse_xray_profile("trojan://p@ss@word@example.net:443?x=a@b");
    ASSERT_TRUE(trojan) << trojan.error();
    EXPECT_EQ(trojan->password, "p@ss@word");
    EXPECT_EQ(trojan->id, std::nullopt);
    // A trojan link without a security parameter means tls, whereas a vless link without one means
    // none.
    EXPECT_EQ(trojan->security, "tls");
    EXPECT_EQ(trojan->network, "tcp");
    EXPECT_EQ(trojan->encryption, std::nullopt);
    EXPECT_EQ(trojan->alter_id, 0);

    auto defaults = parse_xray_profile("vless://id@example.net:443");
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->security, "none");
    EXPECT_EQ(defaults->encryption, "none");
    EXPECT_EQ(defaults->sni, std::nullopt);
    // A security parameter that is present but blank gives "none" for both schemes, so an empty
    // value does not bring back trojan's tls default.
    for (const char* link : {"vless://id@h:1?security=%20", "trojan://pw@h:1?security="})
        EXPECT_EQ(parse_xray_profile(link)->security, "none") << link;

    // The server name takes the first candidate that is not blank: sni and servername are both
    // blank here, so the trimmed host is used.
    EXPECT_EQ(parse_xray_profile("vless://id@h:1?sni=%20&servername=&host=%20h.example%20")->sni, "h.example");
    // "+" decodes to a space, so both values are blank and the field stays unset.
    EXPECT_EQ(parse_xray_profile("vless://id@h:1?sni=+&host=+")->sni, std::nullopt);
    EXPECT_EQ(parse_xray_profile("vless://id@h:1?fingerprint=%20ff%20")->fingerprint, "ff");
}

TEST(ShareLink, VmessPayloads) {
    // Several members need a second look: the port is text, the address has blanks around it,
    // "aid" is 0 so "alterId" supplies the 2, and the blank "sni" gives way to "host".
    auto full = parse_xray_profile(vmess(R"({"v":"2","ps":"n","add":" a.example ","port":"443","id":"uuid-1",
        "aid":"0","alterId":2,"net":"ws","type":"none","host":"h.example","path":"/p","tls":"tls","sni":" ",
        "scy":"aes-128-gcm","fp":"chrome","alpn":"h2","pbk":"k","sid":"s","spx":"/x","mode":"m"})"));
    ASSERT_TRUE(full) << full.error();
    XrayProfile expected;
    expected.kind = ProxyType::vmess;
    expected.address = "a.example";
    expected.port = 443;
    expected.id = "uuid-1";
    expected.alter_id = 2;
    expected.network = "ws";
    expected.security = "tls";
    expected.header_type = "none";
    expected.host = "h.example";
    expected.sni = "h.example";
    expected.path = "/p";
    // From "scy", the cipher; the "tls" member goes to security, and "type" becomes the header
    // type.
    expected.encryption = "aes-128-gcm";
    expected.fingerprint = "chrome";
    expected.alpn = "h2";
    expected.public_key = "k";
    expected.short_id = "s";
    expected.spider_x = "/x";
    expected.mode = "m";
    EXPECT_EQ(*full, expected);

    // An empty "add" falls through to "address", and the port may be a JSON number as well as
    // text.
    auto minimal = parse_xray_profile(vmess(R"({"add":"","address":"b.example","port":8443,"id":"u"})"));
    ASSERT_TRUE(minimal) << minimal.error();
    EXPECT_EQ(minimal->address, "b.example");
    EXPECT_EQ(minimal->network, "tcp");
    EXPECT_EQ(minimal->security, "none");
    EXPECT_EQ(minimal->encryption, "auto");

    // The network name is matched regardless of case. Under grpc the path doubles as the service
    // name, while the ws link below keeps it as a path only.
    auto grpc = parse_xray_profile(vmess(R"({"add":"a","port":1,"id":"u","net":"GRPC","path":"svc"})"));
    EXPECT_EQ(grpc->service_name, "svc");
    EXPECT_EQ(parse_xray_profile(vmess(R"({"add":"a","port":1,"id":"u","net":"ws","path":"p"})"))->service_name,
              std::nullopt);
    // An alter id that is too large falls back to 0 and the link still parses, whereas a port of
    // 70000 is an error.
    EXPECT_EQ(parse_xray_profile(vmess(R"({"add":"a","port":1,"id":"u","aid":70000})"))->alter_id, 0);
    EXPECT_EQ(parse_xray_profile(vmess(R"({"add":"a","port":1,"id":"u","aid":"+7"})"))->alter_id, 7);
}

TEST(ShareLink, ShadowsocksForms) {
    // Only the first ":" separates the method, so "pa:ss" is the whole password. The tag after "#"
    // is dropped.
    auto plain = parse_xray_profile("ss://aes-256-gcm:pa:ss@example.net:8388#tag");
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->method, "aes-256-gcm");
    EXPECT_EQ(plain->password, "pa:ss");
    EXPECT_EQ(plain->address, "example.net");
    EXPECT_EQ(plain->port, 8388);
    EXPECT_EQ(plain->network, "tcp");
    EXPECT_EQ(plain->security, "none");
    EXPECT_EQ(plain->plugin, std::nullopt);

    auto credentials = parse_xray_profile("ss://" + encode_base64("chacha20-ietf-poly1305:secret") +
                                          "@[2001:db8::5]:443/?plugin=#x");
    // A "/" before the query is not stripped: it stays in the port text and makes the port
    // invalid.
    EXPECT_EQ(error_of(credentials), "invalid port in [2001:db8::5]:443/: invalid digit found in string");
    credentials = parse_xray_profile("ss://" + encode_base64("chacha20-ietf-poly1305:secret") + "@[2001:db8::5]:443?plugin=");
    ASSERT_TRUE(credentials) << credentials.error();
    EXPECT_EQ(credentials->method, "chacha20-ietf-poly1305");
    EXPECT_EQ(credentials->password, "secret");
    EXPECT_EQ(credentials->address, "2001:db8::5");
    // "plugin=" gives an empty text and not an unset field, which is how it differs from the first
    // link without any plugin.
    EXPECT_EQ(credentials->plugin, "");

    // The other ss form, with the whole method:password@host:port inside the base64, so there is
    // no "@" to find until it is decoded.
    auto body = parse_xray_profile("ss://" + encode_base64("aes-128-gcm:pw@192.0.2.1:8388") + "#name");
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(body->method, "aes-128-gcm");
    EXPECT_EQ(body->password, "pw");
    EXPECT_EQ(body->address, "192.0.2.1");
}

// Links percent-encode their user part: in clear, in base64 (its "=" padding as %3D) or as a
// legacy body; a "+" stays a plus sign, as passwords and base64 hold it.
TEST(ShareLink, ShadowsocksPartsArePercentDecodedBeforeBase64) {
    // Base64 whose "=" padding is written as %3D.
    const auto escaped_padding = [](std::string text) {
        std::string padding;
        // Moves each "=" at the end over to "%3D", so "ab==" would become "ab%3D%3D".
        while (text.ends_with("=")) {
            text.pop_back();
            padding += "%3D";
        }
        return text + padding;
    };
    const std::string credentials = escaped_padding(encode_base64("aes-256-gcm:p+w=d"));
    const std::string body = escaped_padding(encode_base64("aes-128-gcm:pwdd@h.example:8388"));
    // Proves that the samples really have padding, or the cases below would test nothing. The
    // first text is 17 bytes long, which leaves one "=", and the second is 31 bytes, which leaves
    // two.
    ASSERT_TRUE(credentials.ends_with("%3D") && body.ends_with("%3D%3D")) << credentials << " " << body;
    // The second link hides even the separator as "%3A", so decoding has to come before the split.
    // Its "+" must stay a plus, while "%40" becomes the "@" of the password and does not end the
    // user part.
    const struct {
        std::string link, method, password;
    } cases[] = {
        {"ss://aes-256-gcm:ab%2Bcd%3D%3D@h.example:8388", "aes-256-gcm", "ab+cd=="},
        {"ss://aes-256-gcm%3Aab+cd%40e@h.example:8388", "aes-256-gcm", "ab+cd@e"},
        {"ss://" + credentials + "@h.example:8388#n", "aes-256-gcm", "p+w=d"},
        {"ss://" + body, "aes-128-gcm", "pwdd"},
    };
    for (const auto& c : cases) {
        auto profile = parse_xray_profile(c.link);
        ASSERT_TRUE(profile) << c.link << ": " << profile.error();
        EXPECT_EQ(profile->method, c.method) << c.link;
        EXPECT_EQ(profile->password, c.password) << c.link;
        EXPECT_EQ(profile->address, "h.example") << c.link;
    }
}

TEST(ShareLink, ErrorTexts) {
    const std::pair<Result<XrayProfile>, std::string> cases[] = {
        {parse_xray_profile(std::nullopt), "embedded local Xray startup needs the original imported share link or config"},
        {parse_xray_profile(" \n"), "embedded local Xray startup needs the original imported share link or config"},
        {parse_xray_profile("VLESS://id@h:1"), "embedded local Xray currently supports vmess://, vless://, trojan://, and ss:// imports"},
        {parse_xray_profile("Vmess://abc"), "embedded local Xray currently supports vmess://, vless://, trojan://, and ss:// imports"},
        {parse_xray_profile("socks5://h:1"), "embedded local Xray currently supports vmess://, vless://, trojan://, and ss:// imports"},
        {parse_xray_profile("vless://h:1"), "vless import must contain user@host:port"},
        {parse_xray_profile("trojan://h:1?a=b@c"), "trojan import must contain user@host:port"},
        {parse_xray_profile("vless://id@h:1/?x=1"), "invalid port in h:1/: invalid digit found in string"},
        {parse_xray_profile("vmess://" + encode_base64("\xff\xfe")), "vmess import was not valid utf-8: invalid utf-8 sequence of 1 bytes from index 0"},
        {parse_xray_profile("vmess://" + encode_base64("{\"a\":\"\xe2\x82")), "vmess import was not valid utf-8: incomplete utf-8 byte sequence from index 6"},
        {parse_xray_profile("vmess://" + encode_base64("{\"add\":")), "failed to parse vmess json payload: EOF while parsing a value at line 1 column 7"},
        {parse_xray_profile("vmess://" + encode_base64("{} x")), "failed to parse vmess json payload: trailing characters at line 1 column 4"},
        {parse_xray_profile("vmess://a!b"), "invalid base64 character: !"},
        {parse_xray_profile(vmess("[1,2]")), "vmess import did not contain an address"},
        {parse_xray_profile(vmess(R"({"add":"a","port":0,"id":"u"})")), "vmess import did not contain a valid port"},
        {parse_xray_profile(vmess(R"({"add":"a","port":70000,"id":"u"})")), "vmess import did not contain a valid port"},
        {parse_xray_profile(vmess(R"({"add":"a","port":443.5,"id":"u"})")), "vmess import did not contain a valid port"},
        {parse_xray_profile(vmess(R"({"add":"a","port":-1,"id":"u"})")), "vmess import did not contain a valid port"},
        {parse_xray_profile(vmess(R"({"add":"a","port":"0","id":"u"})")), "vmess import did not contain a valid port"},
        {parse_xray_profile(vmess(R"({"add":"a","port":443,"id":" "})")), "vmess import did not contain a uuid"},
        {parse_xray_profile("ss://" + encode_base64("methodpw@h:1")), "shadowsocks credentials must look like method:password"},
        {parse_xray_profile("ss://" + encode_base64("method:pw")), "shadowsocks import must contain method:password@host:port"},
        {parse_xray_profile("ss://" + encode_base64("\xc3") + "@h:1"), "shadowsocks credentials was not valid utf-8: incomplete utf-8 byte sequence from index 0"},
        {parse_xray_profile("ss://" + encode_base64("m:p@\x80")), "shadowsocks body was not valid utf-8: invalid utf-8 sequence of 1 bytes from index 4"},
    };
    for (const auto& [parsed, expected] : cases) EXPECT_EQ(error_of(parsed), expected);
}

TEST(ShareLink, JsonMembersAndAlterIds) {
    const auto json = nlohmann::json::parse(R"({"s":"  ","t":" x ","n":-5,"u":7,"f":1.5,"b":true,"z":null})");
    // The first usable member in the order asked for wins, not the first in the JSON. Missing,
    // blank, boolean and null ones are passed over, and the text found is trimmed from " x " to
    // "x".
    EXPECT_EQ(json_text_member(json, {"missing", "s", "b", "z", "t"}), "x");
    // Numbers are handed back as text, with sign and fraction kept.
    EXPECT_EQ(json_text_member(json, {"n"}), "-5");
    EXPECT_EQ(json_text_member(json, {"u"}), "7");
    EXPECT_EQ(json_text_member(json, {"f"}), "1.5");
    EXPECT_EQ(json_text_member(json, {"s", "b"}), std::nullopt);
    // An array has no named members, so "0" is not taken as an index.
    EXPECT_EQ(json_text_member(nlohmann::json::array({1}), {"0"}), std::nullopt);
    // An "aid" of 0 does not settle the matter and "alterId" is still consulted; the next case
    // shows that a non-zero "aid" wins.
    EXPECT_EQ(vmess_alter_id(nlohmann::json::parse(R"({"aid":"0","alterId":2})")), 2);
    EXPECT_EQ(vmess_alter_id(nlohmann::json::parse(R"({"aid":3,"alterId":2})")), 3);
    // A negative number and a text that is no number are both passed over, which leaves 0.
    EXPECT_EQ(vmess_alter_id(nlohmann::json::parse(R"({"aid":-1,"alterId":"x"})")), 0);
    // A text of blanks counts as absent, and the one chosen comes back trimmed.
    EXPECT_EQ(first_nonblank_text(std::string(" "), std::string(" b ")), "b");
    EXPECT_EQ(first_nonblank_text(std::nullopt, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace castellavor
