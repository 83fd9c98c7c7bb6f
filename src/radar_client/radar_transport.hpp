#pragma once

// The radar client's HTTPS exchange: one POST of a sealed body to the radar endpoint by curl,
// configured through a file so that nothing of the request shows in curl's arguments. The host
// is resolved here and must be public before anything is written or sent; curl is pinned to that
// address and follows no redirect, so the signed body only ever reaches the radar host.

#include "radar_client/radar_error.hpp"
#include "util/process.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace castellavor {

inline constexpr std::string_view kRadarContentType = "application/vnd.vantorel.radar+json";

// The radar base URL (built in, or its override) followed by "/api/radar".
std::string radar_endpoint();

// The host names the endpoint may name: the host of the radar base URL.
std::vector<std::string> radar_host_names();

// The URL must be "https://", a radar host (any letter case, any port), then "/api/radar" or
// "/api/radar" and the request path, trailing "/" ignored.
RadarStatus validate_radar_endpoint(std::string_view url, std::string_view request_path);

// The radar's own public-address rule: false for anything that is not one IPv4 or IPv6
// address, and for loopback, private, link-local, shared, multicast and documentation ranges.
// An IPv4-mapped IPv6 address is judged by its IPv4 part.
bool is_radar_public_address(std::string_view address);

// Where curl must connect for the endpoint: the host's address (a literal host as it stands,
// a name through the resolver's first answer), and the port (443 when the URL names none).
struct RadarTarget {
    std::string host;
    std::string port;
    std::string address;
    bool host_is_literal = false;
};

// Fails with "dns_rebinding_blocked" when the address is not public, before anything is sent.
RadarResult<RadarTarget> resolve_radar_target(std::string_view url);

struct RadarTempPaths {
    std::string request;
    std::string response;
    std::string config;
};

// "vantorel-radar-<id>-request.json", "-response.bin" and ".curl" in the directory.
RadarTempPaths radar_temp_paths(std::string_view directory, std::string_view id_hex);

// Deletes the three files, ignoring every error.
void remove_radar_temp_files(const RadarTempPaths& paths);

struct RadarRequestSignature {
    uint64_t timestamp = 0;
    std::string nonce;
    std::string signature;
};

// curl's configuration for one request, one item per line.
std::string radar_curl_config(const std::string& url, const RadarTarget& target, const RadarRequestSignature& signed_as,
                              const RadarTempPaths& paths);

// Steps after curl ran: its status, then the reported remote address and final URL, then the
// body, which must not be empty. The HTTP status itself is not judged.
RadarResult<std::string> judge_radar_exchange(std::string_view request_path, const ProcessOutcome& curl,
                                              std::string body);

// Posts the body to the endpoint followed by the request path ("/status" or "/report") and
// returns the answer's body. Blocks up to curl's 30-second limit.
RadarResult<std::string> send_radar_request(std::string_view request_path, std::string_view body, uint64_t timestamp,
                                            std::string_view nonce, std::string_view signature);

}  // namespace castellavor
