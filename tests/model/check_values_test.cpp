/*
 * Checks how four network enumerations turn into text and back, along two paths with opposite
 * attitudes to bad input. The JSON codec is strict: it takes an exact name, or an object whose
 * single key is that name, and answers anything else with a precisely worded error. The form
 * parsers are lenient: they ignore case and surrounding white space, know aliases, and return a
 * fallback value where the codec would fail. Most cases sit in tables of input and expected
 * result, so a new spelling normally means one more row.
 */
#include "model/check_values.hpp"

#include <gtest/gtest.h>

namespace castellavor {
namespace {

// Enumerations are read from a definition's buffered members, so their errors carry no position.
template <class Enum>
Result<Enum> read_enum(std::string_view text) {
    // The second argument turns off the position suffix in errors. The third starts the nesting
    // count at level 1, as if the enclosing object were already open.
    JsonCursor cursor(text, false, 1);
    return JsonCodec<Enum>::read(cursor);
}

TEST(CheckValues, JsonTextsRoundTrip) {
    // A failed read makes the lambda return false before the result is dereferenced. The writer
    // has to outlive the read, since the reader is handed a view of text.
    auto round_trip = []<class Enum>(Enum value) {
        JsonWriter writer(JsonLayout::compact);
        JsonCodec<Enum>::write(writer, value);
        auto back = read_enum<Enum>(writer.text());
        return back && *back == value;
    };
    for (auto v : {IpVersion::ipv4, IpVersion::ipv6, IpVersion::any}) EXPECT_TRUE(round_trip(v));
    // The casts need enumerators numbered from 0 without gaps, one for each entry in names. An
    // enumerator appended together with its name is then covered without touching the loop.
    for (std::size_t i = 0; i < EnumTexts<TunnelProtocol>::names.size(); ++i)
        EXPECT_TRUE(round_trip(static_cast<TunnelProtocol>(i)));
    for (std::size_t i = 0; i < EnumTexts<ProxyType>::names.size(); ++i) EXPECT_TRUE(round_trip(static_cast<ProxyType>(i)));
    for (std::size_t i = 0; i < EnumTexts<DnsRecordType>::names.size(); ++i)
        EXPECT_TRUE(round_trip(static_cast<DnsRecordType>(i)));
    for (std::size_t i = 0; i < EnumTexts<LocalEntryType>::names.size(); ++i)
        EXPECT_TRUE(round_trip(static_cast<LocalEntryType>(i)));
    // A round trip cannot notice a misspelt name that both directions share, so two of the longer
    // names are pinned to their exact spelling.
    EXPECT_EQ(enum_json_text(TunnelProtocol::ipv6_encapsulation), "ipv6_encapsulation");
    EXPECT_EQ(enum_json_text(ProxyType::other_v2ray), "other_v2ray");
}

TEST(CheckValues, JsonReadersAcceptTheStringAndTheSingleKeyObject) {
    EXPECT_EQ(*read_enum<IpVersion>("\"ipv4\""), IpVersion::ipv4);
    // The value under the key must be a unit, which may be written as null or as an empty object.
    EXPECT_EQ(*read_enum<IpVersion>("{\"ipv6\":null}"), IpVersion::ipv6);
    EXPECT_EQ(*read_enum<IpVersion>("{ \"ipv6\" : { } }"), IpVersion::ipv6);
    EXPECT_EQ(*read_enum<LocalEntryType>("\"direct\""), LocalEntryType::direct);

    struct ErrorCase {
        std::string text;
        std::string error;
    };
    // Case and blanks count here, so `IPv4` and ` ipv4` are both unknown. An empty array is no
    // unit although an empty object is, and a key given twice counts as two members.
    const ErrorCase ip_cases[] = {
        {"\"IPv4\"", "unknown variant `IPv4`, expected one of `ipv4`, `ipv6`, `any`"},
        {"\" ipv4\"", "unknown variant ` ipv4`, expected one of `ipv4`, `ipv6`, `any`"},
        {"{\"ipv6\":1}", "invalid type: integer `1`, expected unit"},
        {"{\"ipv6\":{\"a\":null}}", "invalid type: map, expected unit"},
        {"{\"ipv6\":[]}", "invalid type: sequence, expected unit"},
        {"{}", "invalid value: map, expected map with a single key"},
        {"{\"ipv4\":null,\"ipv6\":null}", "invalid value: map, expected map with a single key"},
        {"{\"ipv6\":null,\"ipv6\":null}", "invalid value: map, expected map with a single key"},
        // The member count is judged before the name, the name before the value.
        {"{\"ipv5\":null,\"x\":1}", "invalid value: map, expected map with a single key"},
        {"{\"ipv5\":1}", "unknown variant `ipv5`, expected one of `ipv4`, `ipv6`, `any`"},
        {"0", "invalid type: integer `0`, expected string or map"},
        {"null", "invalid type: null, expected string or map"},
        {"true", "invalid type: boolean `true`, expected string or map"},
        {"[\"ipv4\"]", "invalid type: sequence, expected string or map"},
    };
    for (const auto& c : ip_cases) EXPECT_EQ(read_enum<IpVersion>(c.text).error(), c.error) << c.text;

    // The expected list repeats every name in table order, so adding or moving an enumerator
    // changes these messages.
    EXPECT_EQ(read_enum<DnsRecordType>("\"SRV\"").error(),
              "unknown variant `SRV`, expected one of `a`, `aaaa`, `cname`, `mx`, `ns`, `txt`");
    EXPECT_EQ(read_enum<TunnelProtocol>("\"gre6\"").error(),
              "unknown variant `gre6`, expected one of `gre`, `ipv4_ip_in_ip`, `ipip`, `ipv6_encapsulation`, "
              "`etherip`, `encap`, `l2tp`, `esp`, `wireguard`, `tun`, `ssh`, `reverse_ssh`");
    EXPECT_EQ(read_enum<ProxyType>("\"socks\"").error(),
              "unknown variant `socks`, expected one of `socks5`, `http`, `https`, `vmess`, `vless`, `trojan`, "
              "`wireguard`, `shadowsocks`, `other_v2ray`");
    EXPECT_EQ(read_enum<LocalEntryType>("\"none\"").error(),
              "unknown variant `none`, expected one of `socks5`, `http`, `https`, `direct`");
    EXPECT_EQ(read_enum<DnsRecordType>("1").error(), "invalid type: integer `1`, expected string or map");
}

TEST(CheckValues, ReadFromTheTextTheErrorsCarryPositions) {
    // A cursor built from the text alone does report positions. Column 10 is the digit 1: the
    // brace, the six characters of the quoted name, the colon and a space fill columns 1 to 9.
    JsonCursor cursor("{\"ipv6\": 1}");
    EXPECT_EQ(JsonCodec<IpVersion>::read(cursor).error(), "invalid type: integer `1`, expected unit at line 1 column 10");
}

TEST(CheckValues, DisplayTextOfIpVersion) {
    // The debug text is capitalised, so it cannot be fed back to the JSON codec, which accepts
    // `ipv4` but not `Ipv4`.
    EXPECT_EQ(fmt_ip_version_debug(IpVersion::ipv4), "Ipv4");
    EXPECT_EQ(fmt_ip_version_debug(IpVersion::ipv6), "Ipv6");
    EXPECT_EQ(fmt_ip_version_debug(IpVersion::any), "Any");
}

TEST(CheckValues, LenientFormParsers) {
    struct DnsCase {
        std::string text;
        DnsRecordType value;
    };
    // Unknown, empty and blank texts all become `a`. `SRV` shows the contrast with the codec,
    // which rejects it above.
    const DnsCase dns[] = {
        {"aaaa", DnsRecordType::aaaa}, {" AAAA \t", DnsRecordType::aaaa}, {"Aaaa", DnsRecordType::aaaa},
        {"cname", DnsRecordType::cname}, {"Mx", DnsRecordType::mx}, {"ns", DnsRecordType::ns},
        {"TXT", DnsRecordType::txt}, {"A", DnsRecordType::a}, {"a", DnsRecordType::a},
        {"SRV", DnsRecordType::a}, {"", DnsRecordType::a}, {"   ", DnsRecordType::a},
    };
    for (const auto& c : dns) EXPECT_EQ(parse_dns_record_type_text(c.text), c.value) << c.text;

    using TP = TunnelProtocol;
    // Separators are not interchangeable: `Ip-In-Ip` is an alias of ipv4_ip_in_ip, while
    // `ip_in_ip` falls back to gre. One space in `Reverse SSH` matches, two do not.
    const std::pair<std::string, TP> tunnel[] = {
        {"WG", TP::wireguard}, {"Wire_Guard", TP::wireguard}, {"wireguard", TP::wireguard},
        {"SIT", TP::ipv6_encapsulation}, {"IPv6", TP::ipv6_encapsulation}, {"ICMP", TP::tun},
        {"Reverse SSH", TP::reverse_ssh}, {"Reverse  SSH", TP::gre}, {"reverse-ssh", TP::reverse_ssh},
        {"ip_in_ip", TP::gre}, {"IPIP", TP::ipip}, {"ipv4_ip_in_ip", TP::ipv4_ip_in_ip},
        {"Ip-In-Ip", TP::ipv4_ip_in_ip}, {"ipinip4", TP::ipv4_ip_in_ip}, {"etherip", TP::etherip},
        {"encap", TP::encap}, {"L2TP", TP::l2tp}, {"esp", TP::esp}, {"tun", TP::tun}, {"ssh", TP::ssh},
        {"", TP::gre}, {"nonsense", TP::gre},
        // A dotless i (U+0131) in place of the ASCII letter never matches.
        {"w\xC4\xB1reguard", TP::gre},
        // Unicode white space around the text is trimmed (a no-break space here).
        {"\xC2\xA0wg\xC2\xA0", TP::wireguard},
    };
    for (const auto& [text, value] : tunnel) EXPECT_EQ(parse_tunnel_protocol_text(text), value) << text;

    using PT = ProxyType;
    // Fallback is socks5. The whole text must match, so `v2ray_simulation` does not become
    // other_v2ray by its prefix. Bare `socks` is an alias here but an unknown variant to the
    // codec.
    const std::pair<std::string, PT> proxy[] = {
        {"XRAY", PT::other_v2ray}, {"Custom", PT::other_v2ray}, {"other", PT::other_v2ray},
        {"v2ray", PT::other_v2ray}, {"other_v2ray", PT::other_v2ray}, {"SS", PT::shadowsocks},
        {"shadowsocks", PT::shadowsocks}, {"socks", PT::socks5}, {"SOCKS5", PT::socks5}, {"vmess ", PT::vmess},
        {"VLESS", PT::vless}, {"trojan", PT::trojan}, {"wg", PT::wireguard}, {"wire_guard", PT::wireguard},
        {"http", PT::http}, {"HTTPS", PT::https}, {"v2ray_simulation", PT::socks5}, {"", PT::socks5},
    };
    for (const auto& [text, value] : proxy) EXPECT_EQ(parse_proxy_type_text(text), value) << text;

    using LE = LocalEntryType;
    // Fallback is direct, so `socks4` is not rounded to the nearest known protocol.
    const std::pair<std::string, LE> entry[] = {
        {"SOCKS", LE::socks5}, {"socks5", LE::socks5}, {"Http", LE::http}, {"https", LE::https},
        {"Direct", LE::direct}, {"", LE::direct}, {"none", LE::direct}, {"socks4", LE::direct},
    };
    for (const auto& [text, value] : entry) EXPECT_EQ(parse_local_entry_type_text(text), value) << text;
}

}  // namespace
}  // namespace castellavor
