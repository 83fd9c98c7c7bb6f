/*
 * Marks interfaces with an alias that identifies the node and reads back an interface's kind and
 * alias from ip's JSON output. read_link_facts runs ip and hands the text to parse_link_facts;
 * check_link_kind then compares the kind with the list for the protocol. The alias must be
 * computed from the same data directory each time, or interfaces made earlier no longer match.
 */
#include "tunnels/interface_ownership.hpp"

#include "tunnels/ip_programs.hpp"
#include "tunnels/tunnel_hash.hpp"
#include "util/path_guard.hpp"

#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

// Recognises a missing interface by ip's message text, so that read_link_facts can report it as an
// empty result; other failures of ip stay errors.
bool names_missing_device(const std::string& error) {
    return error.find("does not exist") != std::string::npos || error.find("Cannot find device") != std::string::npos;
}

std::string joined_kinds(const std::vector<std::string_view>& kinds) {
    std::string text;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        // The last separator is " or ": four kinds give "gre, gretap, ip6gre or ip6gretap", two
        // give "ipip or ip6tnl", and a single kind stands alone.
        if (i > 0) text += i + 1 == kinds.size() ? " or " : ", ";
        text += kinds[i];
    }
    return text;
}

}  // namespace

std::string node_interface_alias(std::string_view data_dir) {
    return "castellavor-node " + hex_u32_padded(fnv1a_32(resolved_path_or_given(std::string(data_dir))), 8);
}

std::optional<LinkFacts> parse_link_facts(std::string_view ip_json) {
    try {
        const auto links = nlohmann::json::parse(ip_json);
        // One device was asked for, so only the first element is read.
        if (!links.is_array() || links.empty() || !links.front().is_object()) return std::nullopt;
        const auto& link = links.front();
        LinkFacts facts;
        if (link.contains("linkinfo") && link.at("linkinfo").is_object()) {
            const auto& info = link.at("linkinfo");
            if (info.contains("info_kind") && info.at("info_kind").is_string()) facts.kind = info.at("info_kind");
        }
        if (link.contains("ifalias") && link.at("ifalias").is_string()) facts.alias = link.at("ifalias");
        // Missing linkinfo or ifalias leaves the field empty, which means a plain device or one
        // without an alias, not a failed parse.
        return facts;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

Result<std::optional<LinkFacts>> read_link_facts(const std::string& name) {
    // The -d option is needed for linkinfo; without it the kind would be empty and check_link_kind
    // would take a tunnel for a plain device.
    auto listed = run_ip({"-d", "-j", "link", "show", "dev", name});
    if (!listed) {
        if (names_missing_device(listed.error())) return std::optional<LinkFacts>();
        return fail(listed.error());
    }
    return parse_link_facts(*listed);
}

// The views point to string literals, so they outlive the returned vector. A protocol added here
// with an empty list is exempt from check_link_kind.
std::vector<std::string_view> accepted_link_kinds(TunnelProtocol protocol) {
    switch (protocol) {
        case TunnelProtocol::gre: return {"gre", "gretap", "ip6gre", "ip6gretap"};
        case TunnelProtocol::ipv4_ip_in_ip:
        case TunnelProtocol::ipip: return {"ipip", "ip6tnl"};
        case TunnelProtocol::ipv6_encapsulation: return {"sit", "ip6tnl"};
        case TunnelProtocol::encap: return {"ipip"};
        case TunnelProtocol::esp: return {"xfrm"};
        // User-space WireGuard (wireguard-go) runs on a TUN device.
        case TunnelProtocol::wireguard: return {"wireguard", "tun"};
        case TunnelProtocol::etherip:
        case TunnelProtocol::l2tp:
        case TunnelProtocol::tun:
        case TunnelProtocol::ssh:
        case TunnelProtocol::reverse_ssh: return {};
    }
    return {};
}

Status check_link_kind(TunnelProtocol protocol, const std::string& name, const LinkFacts& facts) {
    const auto kinds = accepted_link_kinds(protocol);
    // With no list to compare against, any interface passes, whatever its kind.
    if (kinds.empty()) return ok();
    for (std::string_view kind : kinds)
        if (facts.kind == kind) return ok();
    const std::string expected =
        "; protocol " + std::string(enum_json_text(protocol)) + " expects " + joined_kinds(kinds);
    if (facts.kind.empty()) return fail("interface " + name + " is a plain device without a link type" + expected);
    return fail("interface " + name + " has link type " + facts.kind + expected);
}

Status mark_interface_as_created(const std::string& name, const std::string& alias) {
    return run_ip_status({"link", "set", "dev", name, "alias", alias});
}

}  // namespace castellavor
