#include "model/check_values.hpp"

#include "util/text.hpp"

#include <string>

namespace castellavor {
namespace {

template <class Enum>
struct FormAlias {
    std::string_view text;
    Enum value;
};

// The form text, trimmed and with its ASCII letters in small letters; non-ASCII kept as is.
std::string fold_form_text(std::string_view text) { return to_lower_ascii(trim(text)); }

template <class Enum, std::size_t N>
Enum parse_form_text(std::string_view text, const std::array<FormAlias<Enum>, N>& aliases, Enum fallback) {
    const std::string folded = fold_form_text(text);
    for (const auto& alias : aliases)
        if (alias.text == folded) return alias.value;
    return fallback;
}

// Whether the value under the cursor is a unit: null or an empty object.
Status read_unit_value(JsonCursor cursor) {
    auto token = cursor.next_token();
    if (!token) return fail(std::move(token.error()));
    if (token->kind == JsonTokenKind::null_value) return ok();
    if (token->kind == JsonTokenKind::object_start) {
        JsonCursor inside = cursor;
        bool first = true;
        if (inside.enter_object()) {
            auto name = inside.next_member_name(first);
            if (name && !*name) return ok();
        }
    }
    return fail(wrong_type_error(cursor, *token, "unit"));
}

}  // namespace

Result<std::size_t> read_unit_variant(JsonCursor& cursor, const std::string_view* names, std::size_t count) {
    auto match = [&](const std::string& name) -> Result<std::size_t> {
        for (std::size_t i = 0; i < count; ++i)
            if (names[i] == name) return i;
        return fail(cursor.error_here(unknown_variant_text(name, names, count)));
    };

    auto token = cursor.next_token();
    if (!token) return fail(std::move(token.error()));
    if (token->kind == JsonTokenKind::string) return match(token->text);
    if (token->kind != JsonTokenKind::object_start) return fail(wrong_type_error(cursor, *token, "string or map"));

    // The object form: the member count is judged first, then the name, then the value.
    if (auto entered = cursor.enter_object(); !entered) return fail(std::move(entered.error()));
    const std::string single_key_error = invalid_value_text("map", "map with a single key");
    bool first = true;
    auto name = cursor.next_member_name(first);
    if (!name) return fail(std::move(name.error()));
    if (!*name) {
        if (auto closed = cursor.close_object(); !closed) return fail(std::move(closed.error()));
        return fail(cursor.error_here(single_key_error));
    }
    if (auto colon = cursor.member_colon(); !colon) return fail(std::move(colon.error()));
    cursor.peek();
    const JsonCursor value_cursor = cursor;
    if (auto skipped = cursor.skip_value(true); !skipped) return fail(std::move(skipped.error()));
    auto second = cursor.next_member_name(first);
    if (!second) return fail(std::move(second.error()));
    if (*second) return fail(cursor.error_here(single_key_error));
    if (auto closed = cursor.close_object(); !closed) return fail(std::move(closed.error()));

    auto index = match(**name);
    if (!index) return index;
    if (auto unit = read_unit_value(value_cursor); !unit) return fail(std::move(unit.error()));
    return index;
}

Result<IpVersion> deserialize_ip_version(JsonCursor& cursor) { return JsonCodec<IpVersion>::read(cursor); }

Result<DnsRecordType> deserialize_dns_record_type(JsonCursor& cursor) { return JsonCodec<DnsRecordType>::read(cursor); }

Result<TunnelProtocol> deserialize_tunnel_protocol(JsonCursor& cursor) { return JsonCodec<TunnelProtocol>::read(cursor); }

Result<ProxyType> deserialize_proxy_type(JsonCursor& cursor) { return JsonCodec<ProxyType>::read(cursor); }

Result<LocalEntryType> deserialize_local_entry_type(JsonCursor& cursor) { return JsonCodec<LocalEntryType>::read(cursor); }

std::string_view fmt_ip_version_debug(IpVersion value) {
    switch (value) {
        case IpVersion::ipv4: return "Ipv4";
        case IpVersion::ipv6: return "Ipv6";
        case IpVersion::any: return "Any";
    }
    return "Any";
}

DnsRecordType parse_dns_record_type_text(std::string_view text) {
    using enum DnsRecordType;
    static constexpr std::array<FormAlias<DnsRecordType>, 5> aliases{{
        {"aaaa", aaaa}, {"cname", cname}, {"mx", mx},
        {"ns", ns}, {"txt", txt}}};
    return parse_form_text(text, aliases, a);
}

TunnelProtocol parse_tunnel_protocol_text(std::string_view text) {
    using enum TunnelProtocol;
    static constexpr std::array<FormAlias<TunnelProtocol>, 21> aliases{{
        {"gre", gre},
        {"ipv4_ip_in_ip", ipv4_ip_in_ip}, {"ip-in-ip", ipv4_ip_in_ip},
        {"ipinip4", ipv4_ip_in_ip},
        {"ipip", ipip},
        {"ipv6_encapsulation", ipv6_encapsulation}, {"ipv6", ipv6_encapsulation},
        {"sit", ipv6_encapsulation},
        {"etherip", etherip},
        {"encap", encap},
        {"l2tp", l2tp},
        {"esp", esp},
        {"wireguard", wireguard}, {"wire_guard", wireguard}, {"wg", wireguard},
        {"tun", tun}, {"icmp", tun},
        {"ssh", ssh},
        {"reverse_ssh", reverse_ssh}, {"reverse-ssh", reverse_ssh},
        {"reverse ssh", reverse_ssh}}};
    return parse_form_text(text, aliases, gre);
}

ProxyType parse_proxy_type_text(std::string_view text) {
    using enum ProxyType;
    static constexpr std::array<FormAlias<ProxyType>, 15> aliases{{
        {"http", http}, {"https", https}, {"vmess", vmess},
        {"vless", vless}, {"trojan", trojan},
        {"wireguard", wireguard}, {"wire_guard", wireguard}, {"wg", wireguard},
        {"shadowsocks", shadowsocks}, {"ss", shadowsocks},
        {"other_v2ray", other_v2ray}, {"other", other_v2ray},
        {"v2ray", other_v2ray}, {"xray", other_v2ray}, {"custom", other_v2ray}}};
    return parse_form_text(text, aliases, socks5);
}

LocalEntryType parse_local_entry_type_text(std::string_view text) {
    using enum LocalEntryType;
    static constexpr std::array<FormAlias<LocalEntryType>, 4> aliases{{
        {"socks5", socks5}, {"socks", socks5},
        {"http", http}, {"https", https}}};
    return parse_form_text(text, aliases, direct);
}

}  // namespace castellavor
