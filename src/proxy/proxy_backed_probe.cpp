/*
 * Sends one curl request through a proxy entry and turns what happens into an up or down result.
 * run_proxy_backed_simulation checks the host and port, resolves the entry and tries a TCP
 * connect; when that connect fails and the check allows it, an embedded client is started and its
 * address, port and account take the place of the check's own. build_proxy_curl_request then
 * prepares curl's input and run_curl_and_judge weighs the reply. The steps share the ProbeRun:
 * details are written as they become known, so a run that stops early still shows how far it came.
 */
#include "proxy/proxy_backed_probe.hpp"

#include "proxy/simulation_endpoint.hpp"
#include "probes/curl_output.hpp"
#include "probes/probe_network.hpp"
#include "probes/web_probe.hpp"
#include "util/international_names.hpp"
#include "util/net.hpp"
#include "util/text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace castellavor {
namespace {

constexpr std::size_t kStderrChars = 220;
// Cuts only the preview put into the details; the search for the expected text runs over the uncut
// reply body.
constexpr std::size_t kBodyPreviewChars = 240;

// For these types the configured host is the proxy itself, so failure messages speak of the proxy;
// for the others they speak of a local entry and add advice on starting a client.
bool is_direct_proxy_type(ProxyType type) {
    return type == ProxyType::socks5 || type == ProxyType::http || type == ProxyType::https;
}

// A host stored as "[v6]" is resolved, listened on and connected to without its brackets; an
// internationalised name in its ASCII form, which curl takes whatever the locale.
std::string unbracketed(const std::string& host) {
    // The size test has to come first, since front() and back() on an empty string are undefined.
    // "[::1]" gives "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return ascii_host_or_as_typed(host);
}

// Decides whether a refused entry may be replaced by the embedded client. The host must be
// loopback because the client runs on this machine: it could not stand in for an entry on another
// one. A missing host reads as "", which is not loopback, so the answer is then no.
bool may_start_embedded(const V2raySimulationCheck& check, LocalEntryType entry) {
    const bool client_type = check.proxy_type == ProxyType::vmess || check.proxy_type == ProxyType::vless ||
                             check.proxy_type == ProxyType::trojan || check.proxy_type == ProxyType::shadowsocks;
    // profile_import is tested for presence before it is dereferenced by the blank test; keep that
    // order.
    return (entry == LocalEntryType::socks5 || entry == LocalEntryType::http) && check.profile_import &&
           !is_blank(*check.profile_import) && is_loopback_entry_host(check.proxy_host.value_or("")) && client_type;
}

// The result endpoint of most steps: the remote listener and the like, else this text.
void show_endpoint(ProbeRun& run, const V2raySimulationCheck& check, const std::string& current) {
    run.set_endpoint(simulation_endpoint_text(check, current));
}

// Judges in a fixed order: curl ran, curl succeeded, the marker was found, the code parsed, the
// status fits, the body fits. The first test that fails gives the message.
CheckResult run_curl_and_judge(const V2raySimulationCheck& check, ProbeRun& run, const ProxyCurlRequest& request,
                               std::string_view success_message) {
    BoundedOutput output(kWebBodyCap, kWebOutputTailBytes);
    auto outcome = run_process_streaming(curl_process_request(request.args, request.stdin_config),
                                         [&output](std::string_view piece) { output.append(piece); });
    if (!outcome) {
        // Drops the prefix when the error already carries it, so that the message does not say
        // "failed to execute curl" twice.
        const std::string prefix = "failed to execute curl: ";
        const std::string cause = outcome.error().starts_with(prefix) ? outcome.error().substr(prefix.size()) : outcome.error();
        return run.down("failed to execute curl for proxy simulation: " + cause);
    }
    // The arguments hold no --fail, so curl itself ends well on a 404 or 500 from the test site;
    // such replies get past this point and are judged by status_accepted below.
    if (!outcome->succeeded())
        return run.down("proxy simulation failed: " + truncate_chars(outcome->stderr_trimmed(), kStderrChars));
    // Body and status share curl's standard output, the status coming last; the marker is where
    // they are parted.
    auto reply = split_curl_output(output, kProxyStatusMarker);
    if (!reply) return run.down("curl output did not include a proxy simulation status marker");
    auto code = parse_curl_status_code(reply->status_text);
    if (!code) return run.down("failed to parse proxy simulation status: " + code.error());
    // Recorded before the status and body are judged, so a rejected reply still shows its code and
    // preview.
    run.details()["status_line"] = "HTTP status " + std::to_string(*code);
    run.details()["status_code"] = *code;
    run.details()["body_preview"] = truncate_chars(reply->body, kBodyPreviewChars);
    if (!status_accepted(*code, check.expected_status))
        return run.down("unexpected proxy test status: " + std::to_string(*code));
    // An empty expected text accepts whatever body came, as find returns 0 for it.
    if (check.body_contains && reply->body.find(*check.body_contains) == std::string::npos)
        return run.down("proxy test body did not contain expected text: " + *check.body_contains);
    return run.up(std::string(success_message));
}

}  // namespace

std::string describe_entry_resolve_failure(ProxyType type, LocalEntryType entry, std::string_view endpoint,
                                           std::string_view error) {
    if (is_direct_proxy_type(type))
        return std::string(enum_json_text(type)) + " proxy host could not be resolved at " + std::string(endpoint) + ": " +
               std::string(error);
    return "local " + std::string(enum_json_text(entry)) + " entry host could not be resolved at " +
           std::string(endpoint) + ": " + std::string(error) +
           ". Keep Direct listener only if you only want a listener reachability check, or point this monitor at the "
           "real local Xray/V2Ray/Sing-box entry.";
}

std::string describe_entry_connect_failure(ProxyType type, LocalEntryType entry, std::string_view endpoint,
                                           std::string_view error) {
    if (is_direct_proxy_type(type))
        return std::string(enum_json_text(type)) + " proxy is not reachable at " + std::string(endpoint) + ": " +
               std::string(error);
    return "local " + std::string(enum_json_text(entry)) + " entry is not reachable at " + std::string(endpoint) + ": " +
           std::string(error) +
           ". Start the local Xray/V2Ray/Sing-box client on this server, update the local entry host and port, or "
           "switch Local Entry Type to Direct listener only if you only want a listener reachability check.";
}

// Works on the text alone and resolves nothing: a name other than localhost is not loopback here
// even if it points to 127.0.0.1. The loops take off any number of brackets at either end, so
// "[[::1]]" counts too.
bool is_loopback_entry_host(std::string_view host) {
    host = trim(host);
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string text(host);
    if (to_lower_ascii(text) == "localhost") return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    // Compares the parsed bytes, so "0:0:0:0:0:0:0:1" matches as well as "::1".
    return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
}

uint64_t proxy_curl_seconds(uint64_t timeout_ms) {
    // 1500 gives 1 + 1 = 2, 2000 gives 2, and 0 is lifted to 1 because curl reads a --max-time of
    // 0 as no limit. Adding the remainder separately, rather than 999 before dividing, cannot
    // overflow for huge timeouts.
    return std::max<uint64_t>(1, timeout_ms / 1000 + (timeout_ms % 1000 != 0 ? 1 : 0));
}

std::optional<ProxyAccount> check_proxy_account(const V2raySimulationCheck& check) {
    // A password without a user name is ignored, while a user name that is set but empty still
    // makes an account.
    if (!check.username) return std::nullopt;
    return ProxyAccount{*check.username, check.password.value_or("")};
}

// Splits the request in two: fixed options go on the command line, while the entry, account and
// URL go to standard input. That keeps the password out of the process's argument list, which
// other local users can often read.
ProxyCurlRequest build_proxy_curl_request(const V2raySimulationCheck& check, LocalEntryType entry,
                                          const std::string& entry_host, uint16_t entry_port,
                                          const std::string& test_url, const std::optional<ProxyAccount>& account) {
    const std::string seconds = std::to_string(proxy_curl_seconds(check.timeout_ms));
    ProxyCurlRequest request;
    // Both limits get the same number: connecting may use up the whole allowance, but --max-time
    // still bounds the entire transfer. The "=" in the protocol lists allows exactly http and
    // https and nothing else, for redirects too.
    request.args = {"--silent",   "--show-error", "--connect-timeout", seconds, "--max-time", seconds,
                    "--output",   "-",            "--write-out",       std::string(kProxyStatusMarker) + "%{http_code}",
                    "--proto",    "=http,https",  "--proto-redir",     "=http,https"};
    if (check.ip_version == IpVersion::ipv4) request.args.push_back("--ipv4");
    if (check.ip_version == IpVersion::ipv6) request.args.push_back("--ipv6");
    const std::string entry_address = url_host(entry_host) + ":" + std::to_string(entry_port);
    // With socks5-hostname the proxy resolves the test URL's host, not this machine. For the other
    // entries the entry's own text becomes the scheme of the proxy URL.
    if (entry == LocalEntryType::socks5)
        request.stdin_config = curl_config_line("socks5-hostname", entry_address);
    else
        request.stdin_config = curl_config_line("proxy", std::string(enum_json_text(entry)) + "://" + entry_address);
    if (account) request.stdin_config += curl_proxy_user_line(account->user, account->password);
    request.stdin_config += curl_config_line("url", test_url);
    return request;
}

CheckResult run_proxy_backed_simulation(const V2raySimulationCheck& check, ProbeRun& run, LocalEntryType entry,
                                        std::string_view success_message, const EmbeddedClientPlaces& places) {
    run.set_endpoint(simulation_endpoint_text(check));
    if (!check.proxy_host) return run.down("proxy host is required for proxy-backed simulation");
    if (!check.proxy_port) return run.down("proxy port is required for proxy-backed simulation");
    // Two forms of the host are kept: proxy_host as stored, for the texts shown, and entry_host,
    // for resolving and connecting.
    const std::string& proxy_host = *check.proxy_host;
    std::string entry_host = unbracketed(proxy_host);

    // A blank URL counts as unset; the detail is written only when the default was really used.
    const bool default_url = !check.test_url || is_blank(*check.test_url);
    const std::string test_url = default_url ? std::string(default_proxy_test_url) : *check.test_url;
    if (default_url) run.details()["default_test_url"] = std::string(default_proxy_test_url);
    std::string endpoint = bracketed_host(proxy_host) + ":" + std::to_string(*check.proxy_port);
    // Both details start out equal. proxy_endpoint is rewritten if the embedded client takes over,
    // while this one keeps what was configured.
    run.details()["configured_proxy_endpoint"] = endpoint;
    run.details()["proxy_endpoint"] = endpoint;
    // curl reads the URL as a URL, but a leading "-" is refused all the same: the URL is stored
    // text from outside and never meant as an option.
    if (trim(test_url).starts_with('-')) {
        show_endpoint(run, check, endpoint);
        return run.down("proxy test URL must not begin with \"-\"");
    }

    auto address = resolve_probe_address(entry_host, *check.proxy_port, IpVersion::any);
    if (!address) {
        run.set_endpoint(endpoint);
        return run.down(describe_entry_resolve_failure(check.proxy_type, entry, endpoint, address.error()));
    }
    run.details()["proxy_resolved_address"] = probe_address_text(*address);

    // Port and account start as the check's own and are replaced together below: a started client
    // has to be addressed with its own account.
    uint16_t entry_port = *check.proxy_port;
    std::optional<ProxyAccount> account = check_proxy_account(check);
    // Declared outside the block that fills it, so that the client is still running when curl is
    // called at the end.
    std::optional<EmbeddedXray> embedded;
    // This connection only tests reachability; curl opens its own. If it succeeds, whatever
    // already listens there is used and no client is started.
    if (auto connected = connect_tcp_with_timeout(*address, check.timeout_ms); !connected) {
        run.details()["proxy_connect_error"] = connected.error();
        if (!may_start_embedded(check, entry)) {
            run.reached(*address);
            return run.down(describe_entry_connect_failure(check.proxy_type, entry, endpoint, connected.error()));
        }
        // The client listens on one address and curl goes to that one: with a name of several
        // (localhost), curl could reach another account's listener on the same port elsewhere.
        auto listen_address = resolve_probe_address(entry_host, *check.proxy_port, check.ip_version);
        if (!listen_address) {
            run.set_endpoint(endpoint);
            return run.down(describe_entry_resolve_failure(check.proxy_type, entry, endpoint, listen_address.error()));
        }
        entry_host = probe_address_host(*listen_address);
        auto started = start_embedded_xray(check, entry, entry_host, *check.proxy_port, run.details(), places);
        if (!started) {
            run.set_endpoint(endpoint);
            return run.down(started.error());
        }
        embedded.emplace(std::move(*started));
        // Port and account are read back from the client instead of being taken from the check,
        // and the shown endpoint is rebuilt with that port.
        entry_port = embedded->port;
        account = embedded->account;
        endpoint = bracketed_host(proxy_host) + ":" + std::to_string(entry_port);
        run.details()["proxy_endpoint"] = endpoint;
        run.details()["embedded_local_entry_port"] = entry_port;
        // Resolved anew because both the host text and the port may differ from those of the first
        // lookup.
        auto embedded_address = resolve_probe_address(entry_host, entry_port, IpVersion::any);
        if (!embedded_address) {
            run.set_endpoint(endpoint);
            return run.down(describe_entry_resolve_failure(check.proxy_type, entry, endpoint, embedded_address.error()));
        }
        run.details()["proxy_resolved_address"] = probe_address_text(*embedded_address);
        // The first refusal is what led to starting the client, so it must not stay in the details
        // of a run that goes on; a second refusal below writes its own.
        run.details().erase("proxy_connect_error");
        if (auto reached = connect_tcp_with_timeout(*embedded_address, check.timeout_ms); !reached) {
            run.details()["proxy_connect_error"] = reached.error();
            run.reached(*embedded_address);
            return run.down(describe_entry_connect_failure(check.proxy_type, entry, endpoint, reached.error()));
        }
    }

    show_endpoint(run, check, endpoint);
    // The embedded client, when one was started, is released when this returns.
    return run_curl_and_judge(check, run,
                              build_proxy_curl_request(check, entry, entry_host, entry_port, test_url, account),
                              success_message);
}

}  // namespace castellavor
