/*
 * Sends one signed radar request through curl and decides whether its answer may be handed on.
 * send_radar_request validates the URL, resolves the host and keeps its public addresses, then
 * writes the body and a curl config to new temporary files and runs curl pinned to those
 * addresses. The output is split into the body and three lines of facts about the transfer.
 * judge_radar_exchange uses those lines to test the address curl really reached and the final URL
 * before it returns the body. A failure at any step comes back as a RadarError with a code, a
 * message and a kind.
 */
#include "radar_client/radar_transport.hpp"

#include "probes/curl_output.hpp"
#include "util/files.hpp"
#include "util/net.hpp"
#include "util/owned_scratch.hpp"
#include "util/random.hpp"
#include "util/service_urls.hpp"
#include "util/text.hpp"
#include "util/text_split.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

constexpr std::string_view kScheme = "https://";
constexpr std::string_view kApiPath = "/api/radar";
constexpr std::string_view kDefaultPort = "443";
// The order matters: judge_radar_exchange reads these lines from the end, the URL last, the
// address before it and the status before that. split_radar_curl_output counts on exactly three
// line feeds.
constexpr std::string_view kWriteOut = "\\n%{http_code}\\n%{remote_ip}\\n%{url_effective}";

// The parts of an https URL the checks look at.
struct UrlParts {
    // The members are views into the URL passed to split_url, so that text must outlive them.
    std::string_view host;
    std::string_view port;                  // empty when the URL names none
    std::optional<std::string_view> after;  // everything after the authority's "/"
};

UrlParts split_url(std::string_view url) {
    while (url.starts_with(kScheme)) url.remove_prefix(kScheme.size());
    UrlParts parts;
    const std::size_t slash = url.find('/');
    const std::string_view authority = url.substr(0, slash);
    // A URL that ends right after the slash gives an empty text, one without a slash gives no
    // value.
    if (slash != std::string_view::npos) parts.after = url.substr(slash + 1);
    std::string_view rest;
    if (authority.starts_with("[")) {
        const std::size_t close = authority.find(']');
        parts.host = authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
        if (close != std::string_view::npos) rest = authority.substr(close + 1);
    } else {
        const std::size_t colon = authority.find(':');
        parts.host = authority.substr(0, colon);
        if (colon != std::string_view::npos) rest = authority.substr(colon);
    }
    if (rest.starts_with(":")) parts.port = rest.substr(1);
    return parts;
}

// For messages only; the plain word stands in when the base URL yields no host.
std::string radar_domain() {
    const auto hosts = radar_host_names();
    return hosts.empty() ? std::string("radar") : hosts.front();
}

RadarError endpoint_error(std::string code, std::string message) {
    return RadarError{std::move(code), std::move(message), RadarErrorKind::endpoint};
}

bool is_ipv4_literal(std::string_view text, in_addr& out) {
    return ::inet_pton(AF_INET, std::string(text).c_str(), &out) == 1;
}

bool is_ipv6_literal(std::string_view text, in6_addr& out) {
    return ::inet_pton(AF_INET6, std::string(text).c_str(), &out) == 1;
}

bool ipv4_in(uint32_t address, uint32_t network, int prefix) {
    const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
    return (address & mask) == network;
}

// Expects the address in host byte order, so that the top byte is the first number of the dotted
// form.
bool is_public_ipv4(uint32_t address) {
    const uint32_t first = address >> 24;
    // Whole first-byte blocks are settled here; 224 and up takes in multicast, the reserved range
    // and the broadcast address. The table below holds the ranges with longer prefixes.
    if (first == 0 || first == 10 || first == 127 || first >= 224) return false;
    struct Range {
        uint32_t network;
        int prefix;
    };
    static constexpr std::array<Range, 7> kRejected = {{
        {0x64400000, 10},  // 100.64.0.0/10
        {0xA9FE0000, 16},  // 169.254.0.0/16
        {0xAC100000, 12},  // 172.16.0.0/12
        {0xC0000200, 24},  // 192.0.2.0/24
        {0xC0A80000, 16},  // 192.168.0.0/16
        {0xC6336400, 24},  // 198.51.100.0/24
        {0xCB007100, 24},  // 203.0.113.0/24
    }};
    for (const Range& range : kRejected)
        if (ipv4_in(address, range.network, range.prefix)) return false;
    return true;
}

bool is_public_ipv6(const in6_addr& address) {
    const unsigned char* b = address.s6_addr;
    // A mapped address reaches an IPv4 host, so the IPv4 rules decide. Without this, a private
    // IPv4 address in mapped form would pass the IPv6 tests below.
    if (IN6_IS_ADDR_V4MAPPED(&address))
        return is_public_ipv4(uint32_t{b[12]} << 24 | uint32_t{b[13]} << 16 | uint32_t{b[14]} << 8 | b[15]);
    if (IN6_IS_ADDR_UNSPECIFIED(&address) || IN6_IS_ADDR_LOOPBACK(&address)) return false;
    // The mask ignores the lowest bit, so both FC and FD as first byte match the seven-bit prefix.
    if ((b[0] & 0xFE) == 0xFC) return false;                  // fc00::/7
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // fe80::/10
    return b[0] != 0xFF;                                      // ff00::/8
}

// Every address the resolver gives for a host name, in its order.
RadarResult<std::vector<std::string>> resolve_host_name(const std::string& host) {
    auto addresses = resolve_host_addresses(host);
    if (!addresses)
        return radar_fail("host_resolution_failed", "could not resolve the " + radar_domain() + " address: " + addresses.error(),
                          RadarErrorKind::remote_address);
    return std::move(*addresses);
}

// Used twice: before the run, when no resolved address is public, and after it, when curl reports
// a non-public peer.
RadarError rebinding_error(std::string_view address) {
    return RadarError{"dns_rebinding_blocked",
                      "dns protection blocked a non-public " + radar_domain() + " target address: " + std::string(address),
                      RadarErrorKind::remote_address};
}

// The n-th line from the end of curl's write-out, trimmed; empty when there is none.
std::string line_from_end(const std::vector<std::string_view>& lines, std::size_t n) {
    // The bound is tested before the subtraction, which would otherwise wrap around for a short
    // list. n = 0 is the last line.
    return n < lines.size() ? std::string(trim(lines[lines.size() - 1 - n])) : std::string();
}

}  // namespace

std::string radar_endpoint() { return service_base_url(OutsideService::Radar) + std::string(kApiPath); }

std::vector<std::string> radar_host_names() {
    // The base has to stay in a variable, since the host taken from it is only a view into it.
    const std::string base = service_base_url(OutsideService::Radar);
    const std::string_view host = split_url(base).host;
    if (host.empty()) return {};
    return {to_lower_ascii(host)};
}

// Called on the URL about to be requested and again on the one curl ended at. With a request path
// of "/x", both "/api/radar" and "/api/radar/x" pass and "/api/radar/y" does not.
RadarStatus validate_radar_endpoint(std::string_view url, std::string_view request_path) {
    // The comparison is exact, so the scheme has to be written in lower case.
    if (!url.starts_with(kScheme))
        return std::unexpected(endpoint_error("insecure_endpoint", "Castellavor radar endpoint must use HTTPS only"));
    const UrlParts parts = split_url(url);
    const std::vector<std::string> hosts = radar_host_names();
    const std::string host = to_lower_ascii(parts.host);
    bool known = false;
    // An empty host never counts as known, and when no host name is configured no URL passes.
    for (const auto& name : hosts) known = known || (!host.empty() && host == name);
    if (!known) {
        std::string names;
        for (const auto& name : hosts) names += (names.empty() ? "" : " or ") + name;
        return std::unexpected(endpoint_error("unexpected_host", "Castellavor radar endpoint host must be " + names));
    }
    std::string path;
    if (parts.after) {
        // Trailing slashes are dropped before the comparison, so "/api/radar/" equals
        // "/api/radar". A query stays part of the path and makes it differ.
        path = "/" + std::string(*parts.after);
        while (!path.empty() && path.back() == '/') path.pop_back();
    }
    if (path != kApiPath && path != std::string(kApiPath) + std::string(request_path))
        return std::unexpected(endpoint_error(
            "unexpected_path", "Castellavor radar endpoint path must be /api/radar" + std::string(request_path)));
    return {};
}

// Takes address literals only; a host name or any other text gives false. inet_pton fills in
// network byte order, hence the ntohl for the IPv4 test.
bool is_radar_public_address(std::string_view address) {
    in_addr v4{};
    if (is_ipv4_literal(address, v4)) return is_public_ipv4(ntohl(v4.s_addr));
    in6_addr v6{};
    if (is_ipv6_literal(address, v6)) return is_public_ipv6(v6);
    return false;
}

RadarResult<RadarTarget> resolve_radar_target(std::string_view url) {
    const UrlParts parts = split_url(url);
    RadarTarget target;
    target.host = std::string(parts.host);
    target.port = std::string(parts.port.empty() ? kDefaultPort : parts.port);
    in_addr v4{};
    in6_addr v6{};
    target.host_is_literal = is_ipv4_literal(target.host, v4) || is_ipv6_literal(target.host, v6);
    // A literal host is its own only candidate, so it passes through the same public test as
    // resolved addresses.
    std::vector<std::string> found{target.host};
    if (!target.host_is_literal) {
        auto resolved = resolve_host_name(target.host);
        if (!resolved) return std::unexpected(std::move(resolved.error()));
        found = std::move(*resolved);
    }
    // A name may have a dead address beside live ones: every public one is kept, in order.
    for (const std::string& address : found)
        if (is_radar_public_address(address)) target.addresses.push_back(address);
    // Non-public addresses beside public ones are merely left out; the request is blocked only
    // when none remains. The message then names the first one found.
    if (target.addresses.empty()) return std::unexpected(rebinding_error(found.front()));
    return target;
}

// Both names share one stem, so the request and config files of a run belong together, and a
// different id keeps two runs apart.
RadarTempPaths radar_temp_paths(std::string_view directory, std::string_view id_hex) {
    // The node's scratch tag: the leftover pass removes what a run that died meanwhile left.
    const std::string stem = "vantorel-radar-" + own_scratch_tag() + "-" + std::string(id_hex);
    return {join_path(directory, stem + "-request.json"), join_path(directory, stem + ".curl")};
}

void remove_radar_temp_files(const RadarTempPaths& paths) {
    ::unlink(paths.request.c_str());
    ::unlink(paths.config.c_str());
}

std::string radar_curl_config(const std::string& url, const RadarTarget& target, const RadarRequestSignature& signed_as,
                              const RadarTempPaths& paths, std::chrono::seconds max_time) {
    std::string config = "silent\nshow-error\nrequest = \"POST\"\n" + curl_config_line("url", url);
    // Pinned to the addresses that were checked, so a second lookup cannot lead curl elsewhere;
    // curl tries them in turn when one does not answer.
    if (!target.host_is_literal) {
        // Builds curl's form "host:port:address,address". IPv6 addresses, known by their colon, go
        // into brackets so that their colons are not taken for separators.
        std::string addresses;
        for (const std::string& address : target.addresses) {
            const bool v6 = address.find(':') != std::string::npos;
            addresses += (addresses.empty() ? "" : ",") + (v6 ? "[" + address + "]" : address);
        }
        // curl applies the entry only to this exact host and port, so the port must be the one the
        // URL leads to, 443 when it names none. A literal host needs no entry because there is
        // nothing to look up.
        config += curl_config_line("resolve", target.host + ":" + target.port + ":" + addresses);
    }
    config += curl_config_line("user-agent", kRadarClientTag);
    config += curl_config_line("header", "Content-Type: " + std::string(kRadarContentType));
    config += curl_config_line("header", "X-Vantorel-Radar-Nonce: " + signed_as.nonce);
    config += curl_config_line("header", "X-Vantorel-Radar-Timestamp: " + std::to_string(signed_as.timestamp));
    config += curl_config_line("header", "X-Vantorel-Radar-Signature: " + signed_as.signature);
    // The "@" makes curl read the body from the file. data-binary sends it byte for byte, where
    // plain data would drop line breaks and so change the signed body.
    config += curl_config_line("data-binary", "@" + paths.request);
    config += curl_config_line("write-out", kWriteOut);
    config += curl_config_line("proto", "=https");
    config += curl_config_line("proto-redir", "=https");
    config += "tlsv1.2\n";
    config += curl_config_line("tls-max", "1.3");
    // No "location": a redirect would carry the signed body to a host nobody checked.
    const auto seconds = std::max<std::chrono::seconds::rep>(max_time.count(), 1);
    // The connect limit never exceeds the whole run's limit. A max_time of 0 was raised to 1
    // above, because curl reads 0 as no limit.
    config += "connect-timeout = " + std::to_string(std::min(seconds, kRadarConnectTimeout.count())) + "\n";
    // Without retries curl does not send the same nonce and signature again on its own.
    config += "max-time = " + std::to_string(seconds) + "\nretry = 0\n";
    return config;
}

// "{}" followed by the three lines gives the body "{}" and a write-out that starts at the third
// line feed from the end. Line feeds inside the body do no harm, since the count starts at the
// end. With fewer than three, everything counts as write-out and the body is empty.
RadarCurlOutput split_radar_curl_output(std::string output) {
    // The write-out is three lines, each begun by a line feed, and none of them holds another.
    std::size_t at = output.size();
    for (int lines = 0; lines < 3; ++lines) {
        // Must come before the search, as at - 1 would wrap around at zero.
        if (at == 0) return {"", std::move(output)};
        at = output.rfind('\n', at - 1);
        if (at == std::string::npos) return {"", std::move(output)};
    }
    RadarCurlOutput parts;
    parts.write_out = output.substr(at);
    // The write-out has been copied by now, so the text can be cut and moved, which spares a copy
    // of the body.
    output.resize(at);
    parts.body = std::move(output);
    return parts;
}

// Expects only the write-out in curl's standard output; the body comes separately, so no text in
// it can pass for one of the three lines.
RadarResult<std::string> judge_radar_exchange(std::string_view request_path, const ProcessOutcome& curl,
                                              std::string body) {
    // Tested first, because after a failed transfer the address and URL lines may be empty and
    // would hide the real cause behind a misleading error.
    if (!curl.succeeded()) {
        std::string message = curl.stderr_trimmed();
        if (message.empty()) message = "curl could not reach the castellavor radar endpoint";
        return radar_fail("curl_transport_failed", std::move(message), RadarErrorKind::transport);
    }
    const std::string output = curl.stdout_text();
    const std::vector<std::string_view> lines = split_lines(output);
    const std::string final_url = line_from_end(lines, 0);
    const std::string remote_ip = line_from_end(lines, 1);
    uint16_t status = 0;
    // The status is used only in the message about an empty answer. A body that came with an error
    // status is returned like any other, and the caller has to read the outcome from it.
    if (!parse_unsigned_decimal(std::string_view(line_from_end(lines, 2)), status)) status = 0;
    in_addr v4{};
    in6_addr v6{};
    if (!is_ipv4_literal(remote_ip, v4) && !is_ipv6_literal(remote_ip, v6))
        return radar_fail("remote_ip_missing", "could not validate the resolved " + radar_domain() + " address",
                          RadarErrorKind::remote_address);
    // The addresses were checked before the run; this tests the one curl says it connected to.
    if (!is_radar_public_address(remote_ip)) return std::unexpected(rebinding_error(remote_ip));
    if (auto valid = validate_radar_endpoint(final_url, request_path); !valid)
        return std::unexpected(std::move(valid.error()));
    if (body.empty())
        return radar_fail("empty_radar_response",
                          "radar server returned an empty response (HTTP " + std::to_string(status) + ")",
                          RadarErrorKind::protocol);
    return body;
}

RadarResult<std::string> send_radar_request(std::string_view request_path, std::string_view body, uint64_t timestamp,
                                            std::string_view nonce, std::string_view signature,
                                            std::chrono::seconds max_time) {
    const std::string url = radar_endpoint() + std::string(request_path);
    // Done before any lookup or file, so a wrong base URL fails without side effects.
    if (auto valid = validate_radar_endpoint(url, request_path); !valid) return std::unexpected(std::move(valid.error()));
    auto target = resolve_radar_target(url);
    if (!target) return std::unexpected(std::move(target.error()));

    // Sixteen random bytes give 32 hex digits in the file names, so runs at the same time do not
    // collide.
    auto id = random_bytes(16);
    if (!id) return radar_fail("request_temp_token_failed", id.error(), RadarErrorKind::transport);
    const RadarTempPaths paths = radar_temp_paths(system_temp_dir(), hex_lower(*id));
    // Every file is made new for root alone: curl writes the answer into the one made here and
    // never into something another user put at that name.
    if (auto written = write_new_private_file(paths.request, body); !written) {
        // Both paths are removed on each failure, whichever write failed. Unlinking a file that
        // was never made does nothing.
        remove_radar_temp_files(paths);
        return radar_fail("request_body_write_failed", "failed to write radar payload for curl: " + written.error(),
                          RadarErrorKind::transport);
    }
    const RadarRequestSignature signed_as{timestamp, std::string(nonce), std::string(signature)};
    const std::string config = radar_curl_config(url, *target, signed_as, paths, max_time);
    if (Status prepared = write_new_private_file(paths.config, config); !prepared) {
        remove_radar_temp_files(paths);
        return radar_fail("request_config_write_failed", "failed to write radar curl config: " + prepared.error(),
                          RadarErrorKind::transport);
    }

    // The ceiling counts the write-out's few hundred bytes as well; curl's own time limit ends
    // the run, the watch is only there should curl not.
    constexpr std::size_t kWriteOutRoom = 4096;
    // The watch allows five seconds more than curl's own limit: with a max_time of 30 it steps in
    // at 35, so curl normally ends first and can give its own reason.
    auto curl = run_curl_capped(curl_process_request({"--config", paths.config}),
                                kRadarAnswerLimit + kWriteOutRoom, max_time + std::chrono::seconds(5));
    // Placed before the result is looked at, so every return below leaves no file behind.
    remove_radar_temp_files(paths);
    if (!curl)
        return radar_fail("curl_execute_failed",
                          "failed to execute curl for castellavor radar: " + start_failure_cause("curl", curl.error()),
                          RadarErrorKind::transport);
    RadarCurlOutput output = split_radar_curl_output(std::move(curl->outcome.stdout_bytes));
    // The body is measured again because the ceiling has room for the write-out: a body 100 bytes
    // over the limit stays under the ceiling and would otherwise get through.
    if (curl->too_large || output.body.size() > kRadarAnswerLimit)
        return radar_fail("response_too_large", answer_too_large_text("radar server response", kRadarAnswerLimit),
                          RadarErrorKind::protocol);
    // From here the outcome holds just the three lines, as judge_radar_exchange needs them.
    curl->outcome.stdout_bytes = std::move(output.write_out);
    return judge_radar_exchange(request_path, curl->outcome, std::move(output.body));
}

}  // namespace castellavor
