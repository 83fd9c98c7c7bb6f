#include "model/check_value_readings.hpp"

#include "model/check_save_rules.hpp"
#include "model/check_secrets.hpp"
#include "util/json_text.hpp"
#include "util/net.hpp"
#include "util/text.hpp"
#include "util/url_coding.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <type_traits>

namespace castellavor {
namespace {

// Hosts curl takes another scheme from when a URL names none (its scheme guess); any other is http.
constexpr std::array<std::string_view, 6> kSchemeGuessingHosts{"ftp.", "dict.", "ldap.", "imap.", "smtp.", "pop3."};

struct SplitUrl {
    std::string scheme;
    std::string_view rest;  // what follows the scheme's slashes
};

// The scheme and the rest as curl splits them: "http:/", "http://" and "http:///" alike, and
// without "scheme:/" at its start the scheme curl guesses. None when curl would not read it so.
std::optional<SplitUrl> split_scheme(std::string_view url) {
    const std::size_t colon = url.find(':');
    const std::string_view head = url.substr(0, colon);
    const bool has_scheme = colon != std::string_view::npos && !head.empty() && colon + 1 < url.size() &&
                            url[colon + 1] == '/' && std::all_of(head.begin(), head.end(), is_url_scheme_character);
    if (has_scheme) {
        std::size_t slashes = 0;
        while (colon + 1 + slashes < url.size() && url[colon + 1 + slashes] == '/') ++slashes;
        const std::string scheme = to_lower_ascii(head);
        if (slashes > 3 || (scheme != "http" && scheme != "https")) return std::nullopt;
        return SplitUrl{std::string(head), url.substr(colon + 1 + slashes)};
    }
    const std::string_view authority = url.substr(0, url.find_first_of("/?#"));
    const std::size_t at = authority.rfind('@');
    const std::string host = to_lower_ascii(at == std::string_view::npos ? authority : authority.substr(at + 1));
    for (std::string_view guessing : kSchemeGuessingHosts)
        if (host.starts_with(guessing)) return std::nullopt;
    return SplitUrl{"http", url};
}

// A port as curl reads it: decimal whatever zeros lead it, and none for an empty one.
std::string port_as_read(std::string_view port) {
    if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::string(port);
    const std::size_t first = std::min(port.find_first_not_of('0'), port.size() - 1);
    return std::string(port.substr(first));
}

// A host written as a number that every program of its field reads alike: the address they take.
// ip reads a short form otherwise than inet_aton, so a field ip reads takes only four parts.
std::optional<std::string> number_host_as_read(std::string_view host, bool read_by_ip) {
    if (number_host_misread(host) || (read_by_ip && std::ranges::count(host, '.') != 3)) return std::nullopt;
    return number_host_address(host);
}

void read_host(std::string_view field, std::string& host, bool read_by_ip, std::vector<CheckValueReading>& changed) {
    std::optional<std::string> read = number_host_as_read(trim(host), read_by_ip);
    if (!read) return;
    changed.push_back({std::string(field), host, *read});
    host = std::move(*read);
}

void read_host(std::string_view field, std::optional<std::string>& host, bool read_by_ip,
               std::vector<CheckValueReading>& changed) {
    if (host) read_host(field, *host, read_by_ip, changed);
}

// Every host field of a definition, in member order; a tunnel's go to ip as well.
template <class Check>
void read_hosts(Check& check, std::vector<CheckValueReading>& changed) {
    constexpr bool by_ip = std::is_same_v<Check, TunnelCheck>;
    if constexpr (requires { check.target; }) read_host("target", check.target, false, changed);
    if constexpr (requires { check.host; }) read_host("host", check.host, false, changed);
    if constexpr (requires { check.connect_host; }) read_host("connect_host", check.connect_host, false, changed);
    if constexpr (requires { check.tls_server_name; })
        read_host("tls_server_name", check.tls_server_name, false, changed);
    if constexpr (requires { check.server; }) read_host("server", check.server, false, changed);
    if constexpr (requires { check.proxy_host; }) read_host("proxy_host", check.proxy_host, false, changed);
    if constexpr (requires { check.server_host; }) read_host("server_host", check.server_host, false, changed);
    if constexpr (requires { check.outer_remote; }) read_host("outer_remote", check.outer_remote, by_ip, changed);
    if constexpr (requires { check.inner_probe; }) read_host("inner_probe", check.inner_probe, by_ip, changed);
}

bool is_status_code(std::uint16_t code) { return code >= 100 && code <= 599; }

void read_statuses(std::vector<std::uint16_t>& codes, std::vector<CheckValueReading>& changed) {
    if (std::ranges::all_of(codes, is_status_code) || std::ranges::none_of(codes, is_status_code)) return;
    const std::string stored = json_compact(nlohmann::json(codes));
    std::erase_if(codes, [](std::uint16_t code) { return !is_status_code(code); });
    changed.push_back({"expected_status", stored, json_compact(nlohmann::json(codes))});
}

void read_test_url(std::optional<std::string>& url, std::vector<CheckValueReading>& changed) {
    if (!url || is_blank(*url)) return;
    std::optional<std::string> read = http_url_as_curl_reads(*url);
    if (!read) return;
    changed.push_back({"test_url", shown_member_text("test_url", *url), shown_member_text("test_url", *read)});
    url = std::move(read);
}

}  // namespace

std::optional<std::string> http_url_as_curl_reads(std::string_view original) {
    const std::string_view url = trim(original);
    if (is_http_url(url)) return std::nullopt;
    const std::optional<SplitUrl> split = split_scheme(url);
    if (!split) return std::nullopt;
    const std::string_view rest = split->rest;
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    const std::size_t at = authority.rfind('@');
    const std::string_view login = at == std::string_view::npos ? std::string_view() : authority.substr(0, at + 1);
    const std::string_view host_port = authority.substr(login.size());
    std::size_t colon = std::string_view::npos;
    if (host_port.starts_with('[')) {
        const std::size_t close = host_port.find(']');
        if (close != std::string_view::npos && close + 1 < host_port.size() && host_port[close + 1] == ':') colon = close + 1;
    } else {
        colon = host_port.find(':');
    }
    const std::string_view host = host_port.substr(0, colon);
    const std::optional<std::string> number = number_host_as_read(host, false);
    std::string read = split->scheme + "://" + std::string(login) + number.value_or(std::string(host));
    if (colon != std::string_view::npos) {
        const std::string port = port_as_read(host_port.substr(colon + 1));
        if (!port.empty()) read += ":" + port;
    }
    read += rest.substr(authority.size());
    if (!is_http_url(read)) return std::nullopt;
    return read;
}

CheckValuesAsRead check_values_as_read(const CheckDefinition& definition) {
    CheckValuesAsRead as_read{definition, {}};
    std::visit(
        [&](auto& check) {
            read_hosts(check, as_read.changed);
            if constexpr (requires { check.expected_status; }) read_statuses(check.expected_status, as_read.changed);
            if constexpr (requires { check.test_url; }) read_test_url(check.test_url, as_read.changed);
        },
        as_read.definition.payload);
    return as_read;
}

}  // namespace castellavor
