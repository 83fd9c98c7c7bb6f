/*
 * Picks the probe nodes to ask, one per country, and turns the JSON answers about them into region
 * rows. For each node judge_probe_node starts a PingTally, describe_remote_ping_outcome walks the
 * answer and fills it, and the row's reachability, latency, loss and route are worked out from the
 * tally. Failures before or instead of an answer become rows of the same type, so
 * order_region_rows can sort them among the others.
 */
#include "diagnostics/check_host_judging.hpp"

#include "util/text.hpp"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

// The text at `index` of an array, when there is one.
const std::string* text_at(const nlohmann::json& array, std::size_t index) {
    // The bounds check comes before the indexing because a const JSON array does not check its
    // index. The returned pointer refers into `array` and lives no longer than it.
    if (!array.is_array() || index >= array.size() || !array[index].is_string()) return nullptr;
    return &array[index].get_ref<const std::string&>();
}

// Nothing when the member is no probe node or names no country.
std::optional<CheckHostNode> probe_node_of(const std::string& name, const nlohmann::json& value) {
    if (name.find(kCheckHostNodeSuffix) == std::string::npos) return std::nullopt;
    // A null value that outlives the call, so `location` can refer to it without a copy; text_at
    // then finds nothing in it and the fallbacks below apply.
    static const nlohmann::json kNoLocation;
    const nlohmann::json& location =
        value.is_object() && value.contains("location") ? value.at("location") : kNoLocation;
    const std::string* code_text = text_at(location, 0);
    // A missing code becomes "zz" and so the country "ZZ", which keeps the node, whereas a code
    // that is present but blank drops it.
    const std::string code = code_text ? *code_text : std::string("zz");
    if (is_blank(code)) return std::nullopt;
    CheckHostNode node;
    node.node = name;
    node.country_code = to_upper_ascii(code);
    const std::string* country = text_at(location, 1);
    node.country_name = country ? *country : code;
    if (const std::string* city = text_at(location, 2)) node.city = *city;
    if (value.is_object() && value.contains("ip") && value.at("ip").is_string())
        node.ip = value.at("ip").get<std::string>();
    return node;
}

bool is_ok_status(const std::string& status) { return to_lower_ascii(status) == "ok"; }

// The caller must have checked that `sample` is a non-empty array starting with a string; get_ref
// throws on another type.
void count_sample(const nlohmann::json& sample, PingTally& tally) {
    ++tally.samples;
    const std::string& status = sample[0].get_ref<const std::string&>();
    if (!is_ok_status(status)) {
        // The first failing status is kept, while the address below is that of the last good
        // sample.
        if (tally.message.empty()) tally.message = status;
        return;
    }
    ++tally.ok_samples;
    if (sample.size() > 1 && sample[1].is_number()) tally.ok_round_trip_secs += sample[1].get<double>();
    if (const std::string* address = text_at(sample, 2)) tally.address = *address;
}

void set_message_once(PingTally& tally, std::string_view message) {
    if (tally.message.empty()) tally.message = std::string(message);
}

RegionProbeResult row_for(const CheckHostNode& node) {
    RegionProbeResult row;
    row.node = node.node;
    row.location = node.country_name + ", " + node.city;
    row.country_code = node.country_code;
    return row;
}

// For failures that belong to no single node. "ZZ" sorts after the other two-letter upper-case
// codes, so such a row comes after the countries' rows.
RegionProbeResult global_failure_row(std::string node, std::string location, std::string route, std::string message) {
    RegionProbeResult row;
    row.node = std::move(node);
    row.location = std::move(location);
    row.country_code = "ZZ";
    row.route = std::move(route);
    row.message = std::move(message);
    return row;
}

}  // namespace

// The map keeps one node per country and hands them out in order of country code. Within a country
// the smallest name wins, so the choice does not depend on the order of the list: of "de4" and
// "de1", "de1" stays.
std::vector<CheckHostNode> select_probe_nodes(const nlohmann::json& nodes) {
    std::map<std::string, CheckHostNode> by_country;
    for (const auto& [name, value] : nodes.items()) {
        std::optional<CheckHostNode> node = probe_node_of(name, value);
        if (!node) continue;
        // The node is passed as a copy, so it is still intact for the comparison and the move that
        // may follow when the country is already taken.
        auto [kept, inserted] = by_country.try_emplace(node->country_code, *node);
        if (!inserted && node->node < kept->second.node) kept->second = std::move(*node);
    }
    std::vector<CheckHostNode> chosen;
    chosen.reserve(by_country.size());
    for (auto& entry : by_country) chosen.push_back(std::move(entry.second));
    return chosen;
}

void describe_remote_ping_outcome(const nlohmann::json& value, PingTally& tally) {
    // Depth first in array order, with the arrays still being walked on a list of its own: the
    // answer comes from outside, so its nesting must not decide how deep this thread's stack goes.
    struct Walk {
        const nlohmann::json* array;
        std::size_t next;
    };
    // Each entry is an array with the index of its next element. The pointers refer into `value`,
    // which must stay unchanged during the walk.
    std::vector<Walk> open;
    const nlohmann::json* current = &value;
    while (true) {
        if (current->is_null()) {
            set_message_once(tally, "The remote node did not finish the ping check in time.");
        } else if (current->is_array() && !current->empty()) {
            const nlohmann::json& first = (*current)[0];
            // An array that starts with a string is one sample and is not entered; one that starts
            // with null is a failed ping; anything else is a list to walk. [[["OK", 0.04],
            // ["TIMEOUT", 3.0]]] opens two lists and counts two samples, one of them good.
            if (first.is_string()) count_sample(*current, tally);
            else if (first.is_null()) set_message_once(tally, "The remote node could not resolve or complete the ping.");
            else open.push_back({current, 0});
        }
        while (!open.empty() && open.back().next == open.back().array->size()) open.pop_back();
        if (open.empty()) return;
        // The index moves on before the element is visited, so the walk resumes at the next
        // sibling once a nested array is used up.
        current = &(*open.back().array)[open.back().next++];
    }
}

// A member that is present but null means the node has not answered yet, so it counts as
// unfinished just like a missing one.
bool has_finished_result(const nlohmann::json& payload, std::string_view node) {
    if (!payload.is_object()) return false;
    const auto member = payload.find(node);
    return member != payload.end() && !member->is_null();
}

RegionProbeResult judge_probe_node(const CheckHostNode& node, const nlohmann::json& payload) {
    PingTally tally;
    // Starting with the node's own name lets the route below tell whether a good sample reported
    // an address.
    tally.address = node.node;
    const auto member = payload.is_object() ? payload.find(node.node) : payload.end();
    if (payload.is_object() && member != payload.end()) {
        describe_remote_ping_outcome(*member, tally);
    } else {
        tally.message = "No result was returned by the remote node.";
    }
    RegionProbeResult row = row_for(node);
    row.reachable = tally.ok_samples > 0;
    // Round trips are summed in seconds and averaged over the good samples only: 0.04, 0.05 and
    // 0.06 give 50 ms. With a fourth sample that failed, the loss is 25 percent.
    if (row.reachable) row.latency_ms = tally.ok_round_trip_secs / tally.ok_samples * 1000.0;
    if (tally.samples > 0)
        row.packet_loss_percent = static_cast<double>(tally.samples - tally.ok_samples) / tally.samples * 100.0;
    row.route = tally.address != node.node ? node.node + " → " + tally.address : node.node + " • " + node.ip;
    // One good sample makes the node reachable, and the failures of its other samples then show
    // only as packet loss.
    if (!row.reachable) row.message = std::move(tally.message);
    return row;
}

// One row per node of the batch, all with the same message, so a failed request still accounts for
// each region it covered.
std::vector<RegionProbeResult> batch_failure_rows(std::span<const CheckHostNode> batch, const std::string& message) {
    std::vector<RegionProbeResult> rows;
    rows.reserve(batch.size());
    for (const CheckHostNode& node : batch) {
        RegionProbeResult row = row_for(node);
        row.route = node.node;
        row.message = message;
        rows.push_back(std::move(row));
    }
    return rows;
}

RegionProbeResult no_target_row() {
    return global_failure_row("target", "Public Target", "",
                              "No public host or IP could be derived for remote health checks.");
}

RegionProbeResult node_list_failed_row(const std::string& target) {
    return global_failure_row("check-host", "Check-Host", target, "Unable to load the remote country probe list.");
}

RegionProbeResult empty_node_list_row(const std::string& target) {
    return global_failure_row("check-host", "Check-Host", target, "The upstream country probe list was empty.");
}

void order_region_rows(std::vector<RegionProbeResult>& rows) {
    // The stable sort keeps rows with the same country and location in the order they came.
    std::stable_sort(rows.begin(), rows.end(), [](const RegionProbeResult& a, const RegionProbeResult& b) {
        if (a.country_code != b.country_code) return a.country_code < b.country_code;
        return a.location < b.location;
    });
}

}  // namespace castellavor
