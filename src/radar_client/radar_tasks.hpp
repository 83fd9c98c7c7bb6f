#pragma once

// The measurement tasks the radar service hands out, run from this host one at a time: an ICMP
// echo test with `ping`, an HTTPS GET with `curl`, a refusal for any other type. A task's target
// is resolved here first: one aimed at this host itself (loopback, link-local, unspecified,
// multicast, broadcast, one of its own addresses, or any the kernel delivers locally) is refused,
// and so is one whose route the kernel could not be asked about; the probe is pinned to the
// address that was checked.

#include "model/json_writer.hpp"
#include "util/process.hpp"
#include "util/result.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace castellavor {

// One task of the status answer.
struct RadarStatusCheck {
    std::string code;
    std::string type;
    std::string target;
    uint64_t interval_seconds = 0;
    nlohmann::json details;  // null when absent
};

// One element of the report's results; absent optionals are left out of the JSON.
struct RadarCheckReport {
    std::string code;
    std::string type;
    std::string target;
    bool success = false;
    std::optional<double> response_time_ms;
    std::optional<uint16_t> http_status;
    std::string error;  // left out when empty
    std::string tested_at;
    std::optional<double> avg_rtt_ms;
    std::optional<double> packet_loss_percent;
    std::optional<uint32_t> attempts;
};

inline constexpr uint64_t kRadarDefaultTaskTimeoutSecs = 15;
// A task's time-out is held to this, so that one task cannot take the radar turn's whole time.
inline constexpr uint64_t kRadarTaskTimeoutCapSecs = 60;

// What bounds a task besides its own time-out.
struct RadarTaskLimits {
    uint64_t timeout_cap_secs = kRadarTaskTimeoutCapSecs;
    // What is left of the radar turn for the task's program (0: no limit); it is ended when it passes.
    std::chrono::milliseconds run_limit{0};
    // The addresses this host owns; no task may be aimed at them.
    std::vector<std::string> own_addresses;
};

// `details.timeout_seconds` when it is a whole number written without fraction or exponent,
// else 15; then held between 1 and `cap`.
uint64_t radar_task_timeout_secs(const nlohmann::json& details, uint64_t cap = kRadarTaskTimeoutCapSecs);

ArgList radar_ping_arguments(const std::string& target, uint64_t timeout_secs);
// curl's fixed options for an HTTPS task; the task's URL is never among them (it may hold a secret).
ArgList radar_https_arguments(uint64_t timeout_secs);
// The configuration curl reads on standard input: the URL and, with a pinned address, where curl
// connects whatever host the URL names.
std::string radar_https_config(const std::string& target, const std::string& pinned_address = "");

// Why no task may be aimed at the address ("127.0.0.1 is a loopback address", "ff02::1 is a
// multicast address"), or nothing. An IPv4-mapped IPv6 address is judged by its IPv4 part.
std::optional<std::string> radar_task_address_refusal(std::string_view address,
                                                      const std::vector<std::string>& own_addresses);

// The host an HTTPS task's URL names ("https:" in any letter case, the slashes after it, then
// the authority without any user part or port); nothing for a URL of another or of no scheme,
// which curl refuses by itself.
std::optional<std::string> radar_https_target_host(std::string_view url);

// From ping's combined output: the first "<n>% packet loss" piece of a line, and the average of
// the first "min/avg/max" line.
std::optional<double> parse_ping_packet_loss(std::string_view output);
std::optional<double> parse_ping_average_rtt(std::string_view output);

// At most 240 characters, then "...".
std::string truncate_radar_text(std::string_view text);

// The record of one task, or an error that ends the whole radar cycle (a probe program that
// cannot start, an HTTPS run without its status marker). A target that is refused or does not
// resolve is a failed record with the reason in its error.
Result<RadarCheckReport> run_radar_task(const RadarStatusCheck& check, const RadarTaskLimits& limits = {});

// The record of a task that was not run, with the reason as its error.
RadarCheckReport unrun_radar_task(const RadarStatusCheck& check, std::string reason);

void write_radar_check_report(JsonWriter& writer, const RadarCheckReport& report);

}  // namespace castellavor
