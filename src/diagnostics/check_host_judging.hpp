#pragma once

// Turning what the Check-Host service says into one row per country: the probe nodes chosen
// from its node list, the judging of one node's ping result, and the rows and their order.

#include "diagnostics/server_health_report.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace castellavor {

// The text every probe node name of the service holds.
inline constexpr std::string_view kCheckHostNodeSuffix = ".node.check-host.net";

// The node probing one country.
struct CheckHostNode {
    std::string node;          // its name, the key in the node list
    std::string country_code;  // upper case
    std::string country_name;
    std::string city;
    std::string ip;

    bool operator==(const CheckHostNode&) const = default;
};

// One node per country from the "nodes" object of the node list (the node whose name sorts
// first), ordered by country code. Members that are not probe nodes or name no country are
// skipped.
std::vector<CheckHostNode> select_probe_nodes(const nlohmann::json& nodes);

// What one node's ping result says so far.
struct PingTally {
    std::uint32_t ok_samples = 0;
    std::uint32_t samples = 0;
    double ok_round_trip_secs = 0.0;  // sum over the OK samples
    std::string message;              // the first failure met
    std::string address;              // what the node pinged; starts as the node's name
};

// Walks a node's result depth first, counting samples into the tally.
void describe_remote_ping_outcome(const nlohmann::json& value, PingTally& tally);

// True when the payload holds a finished (non-null) result for the node.
bool has_finished_result(const nlohmann::json& payload, std::string_view node);

// The node's row judged from the result payload of its batch.
RegionProbeResult judge_probe_node(const CheckHostNode& node, const nlohmann::json& payload);

// One row per node of a batch whose request failed, carrying the failure.
std::vector<RegionProbeResult> batch_failure_rows(std::span<const CheckHostNode> batch, const std::string& message);

// The single row that stands for a failure that prevented all probing.
RegionProbeResult no_target_row();
RegionProbeResult node_list_failed_row(const std::string& target);
RegionProbeResult empty_node_list_row(const std::string& target);

// Stable order by country code, then location, both by bytes.
void order_region_rows(std::vector<RegionProbeResult>& rows);

}  // namespace castellavor
