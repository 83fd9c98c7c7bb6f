#pragma once

#include "model/check_result.hpp"
#include "model/check_values.hpp"
#include "model/web_check.hpp"
#include "probes/probe_network.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace castellavor {

// The body is judged on its first 1 MiB; curl's output past it is read and dropped (the
// status marker is found in its last 4 KiB), so a huge body cannot exhaust memory.
inline constexpr std::size_t kWebBodyCap = 1 << 20;
inline constexpr std::size_t kWebOutputTailBytes = 4096;

// The values derived once per run from a web check.
struct WebRequestPlan {
    std::string scheme;        // "http" or "https"
    uint16_t port = 0;
    std::string connect_host;  // what is resolved and connected to
    std::string header_host;   // the Host the request presents
    std::string url_host;      // the host in the URL (and so the TLS server name)
    std::string path;          // normalized: begins with "/"
    std::string url;
    uint64_t timeout_secs = 1;
    std::string method;        // upper-cased
};

WebRequestPlan plan_web_request(const WebCheck& check, bool https);

// curl's arguments: the fixed options, none of the check's names or texts.
std::vector<std::string> build_curl_arguments(const WebRequestPlan& plan, IpVersion ip_version);

// The configuration text curl reads on standard input: Host header, extra headers, URL. When the
// connect host differs from the URL host, curl's connection goes ("connect-to") to the address
// the probe resolved, or to the connect host by name when the probe could not resolve it (or it
// carries a zone).
std::string build_curl_config(const WebRequestPlan& plan, const WebCheck& check,
                              const std::optional<ProbeAddress>& resolved);

CheckResult run_web_probe(const WebCheck& check, bool https);

// Whether an HTTP status meets the expected list; an empty list accepts 200 to 399.
bool status_accepted(uint16_t code, const std::vector<uint16_t>& expected);

}  // namespace castellavor
