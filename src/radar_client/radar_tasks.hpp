#pragma once

// The measurement tasks the radar service hands out, run from this host one at a time: an ICMP
// echo test with `ping`, an HTTPS GET with `curl`, a refusal for any other type.

#include "model/json_writer.hpp"
#include "util/process.hpp"
#include "util/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
// A task runs on the monitor thread, so its time-out is held to this; the service could
// otherwise stop all monitoring with one task.
inline constexpr uint64_t kRadarTaskTimeoutCapSecs = 60;

// `details.timeout_seconds` when it is a whole number written without fraction or exponent,
// else 15; then held between 1 and `cap`.
uint64_t radar_task_timeout_secs(const nlohmann::json& details, uint64_t cap = kRadarTaskTimeoutCapSecs);

ArgList radar_ping_arguments(const std::string& target, uint64_t timeout_secs);
ArgList radar_https_arguments(const std::string& target, uint64_t timeout_secs);

// From ping's combined output: the first "<n>% packet loss" piece of a line, and the average of
// the first "min/avg/max" line.
std::optional<double> parse_ping_packet_loss(std::string_view output);
std::optional<double> parse_ping_average_rtt(std::string_view output);

// At most 240 characters, then "...".
std::string truncate_radar_text(std::string_view text);

// The record of one task, or an error that ends the whole radar cycle (a probe program that
// cannot start, an HTTPS run without its status marker).
Result<RadarCheckReport> run_radar_task(const RadarStatusCheck& check,
                                        uint64_t timeout_cap_secs = kRadarTaskTimeoutCapSecs);

void write_radar_check_report(JsonWriter& writer, const RadarCheckReport& report);

}  // namespace castellavor
