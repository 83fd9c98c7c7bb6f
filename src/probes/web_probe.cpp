#include "probes/web_probe.hpp"

#include "probes/curl_output.hpp"
#include "probes/probe_run.hpp"
#include "util/international_names.hpp"
#include "util/net.hpp"
#include "util/process.hpp"
#include "util/text.hpp"
#include "util/unicode_case.hpp"

#include <algorithm>

namespace castellavor {
namespace {

std::string address_only_text(const ProbeAddress& address) {
    const std::string text = probe_address_text(address);
    return text.substr(0, text.rfind(':'));  // keeps the brackets of an IPv6 address
}

// The host to connect to, as the resolver takes it: an IPv6 address typed as in a URL ("[::1]")
// without its brackets.
std::string connect_host_of(const std::string& host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return ascii_host_or_as_typed(host);
}

// The path as a URL carries it to the server: a blank, "#" (which would end the path there) and
// every byte that is no URL character written as "%XX", so the server is asked for the path the
// page shows; "?" still starts the query.
std::string url_path_text(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string written;
    for (char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte > ' ' && byte < 0x7f && c != '#') {
            written += c;
            continue;
        }
        written += '%';
        written += kHex[byte >> 4];
        written += kHex[byte & 0x0F];
    }
    return written;
}

}  // namespace

bool status_accepted(uint16_t code, const std::vector<uint16_t>& expected) {
    if (expected.empty()) return code >= 200 && code <= 399;
    return std::find(expected.begin(), expected.end(), code) != expected.end();
}

WebRequestPlan plan_web_request(const WebCheck& check, bool https) {
    WebRequestPlan plan;
    plan.scheme = https ? "https" : "http";
    const uint16_t default_port = https ? 443 : 80;
    plan.port = check.port.value_or(default_port);
    // curl reads an internationalised host only under a UTF-8 locale, and an HTTP Host header holds
    // only ASCII: the request names the host in its ASCII form.
    plan.connect_host = connect_host_of(check.connect_host.value_or(check.host));
    plan.header_host = ascii_host_or_as_typed(check.host_header.value_or(check.host));
    plan.url_host = https && check.tls_server_name ? ascii_host_or_as_typed(*check.tls_server_name) : plan.header_host;
    plan.path = url_path_text(!check.path.empty() && check.path.starts_with('/') ? check.path : "/" + check.path);
    const std::string authority =
        url_host(plan.url_host) + (plan.port == default_port ? "" : ":" + std::to_string(plan.port));
    plan.url = plan.scheme + "://" + authority + plan.path;
    plan.timeout_secs = std::max<uint64_t>(1, check.timeout_ms / 1000 + (check.timeout_ms % 1000 != 0));
    plan.method = to_upper_unicode(check.method);
    return plan;
}

std::vector<std::string> build_curl_arguments(const WebRequestPlan& plan, IpVersion ip_version) {
    const std::string seconds = std::to_string(plan.timeout_secs);
    std::vector<std::string> args{"--silent", "--show-error", "--connect-timeout", seconds, "--max-time", seconds};
    // "--request HEAD" only renames the method: curl still waits for the body that the headers
    // announce, which a keep-alive server never sends. "--head" reads no body; "--no-include"
    // keeps the headers out of the output, so the body stays empty.
    if (plan.method == "HEAD") {
        args.insert(args.end(), {"--head", "--no-include"});
    } else {
        args.insert(args.end(), {"--request", plan.method});
    }
    args.insert(args.end(), {"--output", "-", "--write-out", std::string(kCurlStatusWriteOut)});
    if (ip_version == IpVersion::ipv4) args.push_back("--ipv4");
    if (ip_version == IpVersion::ipv6) args.push_back("--ipv6");
    return args;
}

std::string build_curl_config(const WebRequestPlan& plan, const WebCheck& check,
                              const std::optional<ProbeAddress>& resolved) {
    std::string config;
    if (plan.connect_host != connect_host_of(plan.url_host)) {
        // For whatever host and port the URL names ("::"): curl matches a named one against the
        // URL's host as it writes that, bracketed and without a zone, and reads no IPv6 host in
        // "resolve" at all. To the checked address when there is one, so that no second lookup
        // leads elsewhere; else to the connect host, its zone as written, which curl resolves.
        const std::string to = resolved ? address_only_text(*resolved) : bracketed_host(plan.connect_host);
        config += curl_config_line("connect-to", "::" + to + ":" + std::to_string(plan.port));
    }
    if (plan.header_host != plan.url_host) config += curl_config_line("header", "Host: " + plan.header_host);
    for (const auto& [name, value] : check.headers) config += curl_config_line("header", name + ": " + value);
    config += curl_config_line("url", plan.url);
    return config;
}

CheckResult run_web_probe(const WebCheck& check, bool https) {
    ProbeRun run(check.id, https ? "https" : "http", check.ip_version);
    const WebRequestPlan plan = plan_web_request(check, https);
    run.details()["host"] = plan.header_host;
    run.details()["path"] = plan.path;

    // A stored host the programs would read as a number (saved before the save rules refused it)
    // would reach another address than the page shows.
    for (const std::string& host : {plan.connect_host, connect_host_of(plan.url_host)})
        if (host_reads_as_number(host))
            return run.down("host " + host + " reads as a number that curl would take for another address");
    std::optional<ProbeAddress> resolved;
    if (auto address = resolve_probe_address(plan.connect_host, plan.port, check.ip_version)) {
        // curl's --resolve cannot carry a link-local address's interface, and without it the node's
        // own address on another link may answer: an address written with its zone goes to curl
        // as written, which needs no lookup pinned.
        if (!address->has_scope()) resolved = *address;
        run.reached(*address);
        run.details()["resolved_endpoint"] = probe_address_text(*address);
    } else {
        run.set_endpoint(plan.connect_host);  // curl resolves it by itself
    }

    BoundedOutput output(kWebBodyCap, kWebOutputTailBytes);
    const ProcessRequest request =
        curl_process_request(build_curl_arguments(plan, check.ip_version), build_curl_config(plan, check, resolved));
    auto outcome = run_process_streaming(request, [&output](std::string_view piece) { output.append(piece); });
    if (!outcome) return run.down(outcome.error());
    if (!outcome->succeeded()) return run.down("curl request failed: " + truncate_chars(outcome->stderr_trimmed(), 220));

    auto reply = split_curl_output(output);
    if (!reply) return run.down("curl output did not include an http status marker");
    auto code = parse_curl_status_code(reply->status_text);
    if (!code) return run.down("failed to parse curl http status: " + code.error());
    run.details()["status_line"] = "HTTP status " + std::to_string(*code);
    run.details()["status_code"] = *code;
    run.details()["body_preview"] = truncate_chars(reply->body, 240);
    if (!status_accepted(*code, check.expected_status)) return run.down("unexpected http status: " + std::to_string(*code));
    if (check.body_contains && reply->body.find(*check.body_contains) == std::string::npos)
        return run.down("response body did not contain expected text: " + *check.body_contains);
    return run.up("http request succeeded");
}

}  // namespace castellavor
