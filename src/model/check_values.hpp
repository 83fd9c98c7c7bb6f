#pragma once

// The closed value sets of check definitions: their JSON texts (the only texts written and
// read), the JSON readers, the display text of IpVersion, and the lenient parsers that turn the
// monitor form's free text into a value without ever failing.

#include "model/json_record.hpp"

#include <array>
#include <string_view>

namespace castellavor {

enum class IpVersion { ipv4, ipv6, any };
enum class DnsRecordType { a, aaaa, cname, mx, ns, txt };
enum class TunnelProtocol { gre, ipv4_ip_in_ip, ipip, ipv6_encapsulation, etherip, encap, l2tp, esp, wireguard, tun, ssh, reverse_ssh };
enum class ProxyType { socks5, http, https, vmess, vless, trojan, wireguard, shadowsocks, other_v2ray };
enum class LocalEntryType { socks5, http, https, direct };

// The JSON texts of each set, in declaration order (the order the unknown-variant error lists them).
template <class Enum>
struct EnumTexts;

template <>
struct EnumTexts<IpVersion> {
    static constexpr std::array<std::string_view, 3> names{"ipv4", "ipv6", "any"};
};
template <>
struct EnumTexts<DnsRecordType> {
    static constexpr std::array<std::string_view, 6> names{"a", "aaaa", "cname", "mx", "ns", "txt"};
};
template <>
struct EnumTexts<TunnelProtocol> {
    static constexpr std::array<std::string_view, 12> names{
        "gre", "ipv4_ip_in_ip", "ipip", "ipv6_encapsulation", "etherip", "encap",
        "l2tp", "esp", "wireguard", "tun", "ssh", "reverse_ssh"};
};
template <>
struct EnumTexts<ProxyType> {
    static constexpr std::array<std::string_view, 9> names{
        "socks5", "http", "https", "vmess", "vless", "trojan", "wireguard", "shadowsocks", "other_v2ray"};
};
template <>
struct EnumTexts<LocalEntryType> {
    static constexpr std::array<std::string_view, 4> names{"socks5", "http", "https", "direct"};
};

// The value's JSON text, such as "ipv4" or "reverse_ssh".
template <class Enum>
constexpr std::string_view enum_json_text(Enum value) {
    return EnumTexts<Enum>::names[static_cast<std::size_t>(value)];
}

// Reads a value with no payload: a string holding its name, or an object with exactly one
// member named by it whose value is null or an empty object. Gives the name's index.
Result<std::size_t> read_unit_variant(JsonCursor& cursor, const std::string_view* names, std::size_t count);

Result<IpVersion> deserialize_ip_version(JsonCursor& cursor);
Result<DnsRecordType> deserialize_dns_record_type(JsonCursor& cursor);
Result<TunnelProtocol> deserialize_tunnel_protocol(JsonCursor& cursor);
Result<ProxyType> deserialize_proxy_type(JsonCursor& cursor);
Result<LocalEntryType> deserialize_local_entry_type(JsonCursor& cursor);

// "Ipv4", "Ipv6" or "Any": how the engine names a requested family in its messages.
std::string_view fmt_ip_version_debug(IpVersion value);

// Lenient form parsers: trimmed, ASCII case folded, aliases accepted, anything else the fallback.
DnsRecordType parse_dns_record_type_text(std::string_view text);
TunnelProtocol parse_tunnel_protocol_text(std::string_view text);
ProxyType parse_proxy_type_text(std::string_view text);
LocalEntryType parse_local_entry_type_text(std::string_view text);

template <class Enum>
struct EnumJsonCodec {
    static Result<Enum> read(JsonCursor& cursor) {
        const auto& names = EnumTexts<Enum>::names;
        auto index = read_unit_variant(cursor, names.data(), names.size());
        if (!index) return fail(std::move(index.error()));
        return static_cast<Enum>(*index);
    }
    static void write(JsonWriter& writer, Enum value) { writer.string(enum_json_text(value)); }
};

template <> struct JsonCodec<IpVersion> : EnumJsonCodec<IpVersion> {};
template <> struct JsonCodec<DnsRecordType> : EnumJsonCodec<DnsRecordType> {};
template <> struct JsonCodec<TunnelProtocol> : EnumJsonCodec<TunnelProtocol> {};
template <> struct JsonCodec<ProxyType> : EnumJsonCodec<ProxyType> {};
template <> struct JsonCodec<LocalEntryType> : EnumJsonCodec<LocalEntryType> {};

}  // namespace castellavor
