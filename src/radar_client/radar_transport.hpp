#pragma once

// The radar client's HTTPS exchange: one POST of a sealed body to the radar endpoint by curl,
// configured through a file so that nothing of the request shows in curl's arguments. The host
// is resolved here and only its public addresses are kept, before anything is written or sent;
// curl is pinned to those addresses, tries them in turn and follows no redirect, so the signed
// body only ever reaches the radar host. The answer is read from curl's output, never more of it
// than the ceiling.

#include "radar_client/radar_error.hpp"
#include "util/process.hpp"

#include <chrono>
#include <cstddef>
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

// Where curl may connect for the endpoint: the host's addresses (a literal host as it stands,
// a name through every public address the resolver gives, in its order), and the port (443
// when the URL names none).
struct RadarTarget {
    std::string host;
    std::string port;
    std::vector<std::string> addresses;
    bool host_is_literal = false;
};

// Fails with "dns_rebinding_blocked" when no address is public (the message names the first),
// before anything is sent.
RadarResult<RadarTarget> resolve_radar_target(std::string_view url);

struct RadarTempPaths {
    std::string request;
    std::string config;
};

// "vantorel-radar-<tag>-<id>-request.json" and "vantorel-radar-<tag>-<id>.curl" in the directory,
// <tag> being the node's scratch tag (own_scratch_tag).
RadarTempPaths radar_temp_paths(std::string_view directory, std::string_view id_hex);

// Deletes both files, ignoring every error.
void remove_radar_temp_files(const RadarTempPaths& paths);

// The most of an answer that is read: a status answer with hundreds of tasks is a few dozen KiB.
inline constexpr std::size_t kRadarAnswerLimit = 1024 * 1024;
// curl's limits of one exchange, unless the radar turn has less time left.
inline constexpr std::chrono::seconds kRadarConnectTimeout{10};
inline constexpr std::chrono::seconds kRadarExchangeTimeout{30};

struct RadarRequestSignature {
    uint64_t timestamp = 0;
    std::string nonce;
    std::string signature;
};

// curl's configuration for one request, one item per line; the answer goes to standard
// output, followed by the write-out. `max_time` is the whole exchange's limit in seconds (the
// connection's is the smaller of 10 and it).
std::string radar_curl_config(const std::string& url, const RadarTarget& target, const RadarRequestSignature& signed_as,
                              const RadarTempPaths& paths, std::chrono::seconds max_time = kRadarExchangeTimeout);

// curl's standard output taken apart: the answer's body, and the write-out's three lines that
// follow it (an output without all three is write-out alone).
struct RadarCurlOutput {
    std::string body;
    std::string write_out;
};
RadarCurlOutput split_radar_curl_output(std::string output);

// Steps after curl ran: its status, then the reported remote address and final URL (from the
// write-out in standard output), then the body, which must not be empty. The HTTP status itself
// is not judged.
RadarResult<std::string> judge_radar_exchange(std::string_view request_path, const ProcessOutcome& curl,
                                              std::string body);

// Posts the body to the endpoint followed by the request path ("/status" or "/report") and
// returns the answer's body. Blocks up to `max_time` (curl's 30 seconds unless less is left of
// the radar turn). An answer longer than the ceiling fails with "response_too_large".
RadarResult<std::string> send_radar_request(std::string_view request_path, std::string_view body, uint64_t timestamp,
                                            std::string_view nonce, std::string_view signature,
                                            std::chrono::seconds max_time = kRadarExchangeTimeout);

}  // namespace castellavor
