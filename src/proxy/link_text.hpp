#pragma once

// Readers shared by the two parsers of pasted proxy profiles (the profile import of the monitor
// form and the embedded client's share-link parser): host:port, query strings, base64 text,
// the vmess JSON payload and its members, and the way a link splits into its parts.

#include "util/url_coding.hpp"
#include "util/net.hpp"
#include "util/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace castellavor {

// "host:port" or "[v6]:port", trimmed (the host comes back without brackets); an unbracketed
// IPv6 literal splits at its last colon. Unlike split_host_port, blanks are allowed around the
// parts and the errors name the text and the reason.
Result<HostPort> parse_share_host_port(std::string_view text);

// Pieces split at "&", trimmed, empty ones skipped; key and value split at the first "=" and
// percent-decoded; a repeated key keeps its last value.
TextMap parse_query_string(std::string_view query);

// Lenient base64 that must decode to UTF-8: "<label> was not valid utf-8: <where>".
Result<std::string> decode_base64_text(std::string_view text, std::string_view label);

// The first of the names that holds a non-blank string (trimmed) or a number (its decimal
// text); nothing for a value that is no object.
std::optional<std::string> json_text_member(const nlohmann::json& value, std::initializer_list<std::string_view> names);

// The trimmed text of the first of the two that is not blank.
std::optional<std::string> first_nonblank_text(const std::optional<std::string>& a, const std::optional<std::string>& b);

// A present value trimmed; nothing when absent or blank.
std::optional<std::string> trimmed_nonblank(const std::optional<std::string>& value);

// The vmess payload: lenient base64 of UTF-8 JSON text.
Result<nlohmann::json> read_vmess_payload(std::string_view encoded);

// The member "port": an integer from 1 to 65535, or a text reading as one.
Result<uint16_t> read_vmess_port(const nlohmann::json& payload);

// What follows "scheme://": the fragment is cut at the first "#", then the query at the first
// "?"; the authority remains, its user part being what stands before the last "@".
struct LinkParts {
    std::string_view authority;
    std::string_view query;
    std::optional<std::string_view> fragment;
    std::optional<std::string_view> user;  // absent without an "@"
    std::string_view host_port;            // the authority after the last "@", or all of it
};
LinkParts split_link(std::string_view after_scheme);

// The value of a query member, when present.
std::optional<std::string> query_member(const TextMap& query, std::string_view key);

// The trimmed value of the first listed query member that is not blank.
std::optional<std::string> first_nonblank_member(const TextMap& query, std::initializer_list<std::string_view> keys);

// An ss:// link after its scheme: credentials in clear or in base64 before the last "@", or the
// whole main part in base64.
struct ShadowsocksLink {
    std::string method;
    std::string password;  // everything after the first ":" of the credentials
    HostPort endpoint;
    LinkParts parts;
};
Result<ShadowsocksLink> read_shadowsocks_link(std::string_view after_scheme);

}  // namespace castellavor
