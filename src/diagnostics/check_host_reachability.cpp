#include "diagnostics/check_host_reachability.hpp"

#include "diagnostics/check_host_judging.hpp"
#include "probes/curl_output.hpp"
#include "util/outside_json.hpp"
#include "util/process.hpp"
#include "util/service_urls.hpp"
#include "util/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <span>
#include <thread>
#include <utility>

namespace castellavor {
namespace {

// The node list of the whole service is a few dozen KiB; nothing it answers comes near this.
constexpr std::size_t kCheckHostAnswerLimit = 2 * 1024 * 1024;

// The operator-facing texts of one kind of request's failures.
struct RequestFailureTexts {
    std::string_view start_prefix;
    std::string_view status;
    std::string_view parse_prefix;
    std::string_view answer;  // what the answer is called when it is too large
};

constexpr RequestFailureTexts kNodeListFailure{"", "", "", ""};  // folded into one row; texts unused
constexpr RequestFailureTexts kPingFailure{"failed to start Check-Host ping request: ",
                                           "Check-Host ping request failed",
                                           "failed to parse Check-Host request id: ", "Check-Host ping answer"};
constexpr RequestFailureTexts kResultFailure{"failed to fetch Check-Host results: ",
                                             "Check-Host result request failed",
                                             "failed to parse Check-Host result payload: ",
                                             "Check-Host result payload"};

// One request by curl, its URL and query in `config`; the body read as JSON, or the failure's
// text. No redirect is followed: an answer must come from the service itself, never from wherever
// a redirect points (a listener of this host's loopback, say), so a redirect fails the request.
Result<nlohmann::json> fetch_json(const CheckHostOptions& options, std::string config,
                                  const RequestFailureTexts& texts) {
    auto run = run_curl_capped(
        curl_process_request({"-fsSL", "--max-redirs", "0", "--max-time", "20", "-H", "Accept: application/json"},
                             std::move(config), options.curl_program),
        kCheckHostAnswerLimit);
    if (!run) return fail(std::string(texts.start_prefix) + start_failure_cause(options.curl_program, run.error()));
    if (run->too_large) return fail(answer_too_large_text(texts.answer, kCheckHostAnswerLimit));
    if (!run->outcome.succeeded()) return fail(std::string(texts.status));
    auto payload = parse_outside_json(run->outcome.stdout_bytes);
    if (!payload) return fail(std::string(texts.parse_prefix) + payload.error());
    return payload;
}

Result<std::string> request_ping(const CheckHostOptions& options, const std::string& target,
                                 std::span<const CheckHostNode> batch) {
    // "get": the query goes in the URL.
    std::string config = "get\n" + curl_config_line("url", service_url(OutsideService::CheckHost, "/check-ping"));
    config += curl_config_line("data-urlencode", "host=" + target);
    for (const CheckHostNode& node : batch) config += curl_config_line("data-urlencode", "node=" + node.node);
    auto reply = fetch_json(options, std::move(config), kPingFailure);
    if (!reply) return fail(reply.error());
    const auto id = reply->is_object() ? reply->find("request_id") : reply->end();
    if (!reply->is_object() || id == reply->end() || !id->is_string() || is_blank(id->get_ref<const std::string&>()))
        return fail("Check-Host returned an empty request id");
    std::string request_id(trim(id->get_ref<const std::string&>()));
    // The id becomes part of the next URL: nothing that could change its path or query.
    if (!is_safe_request_id(request_id)) return fail("Check-Host returned an invalid request id");
    return request_id;
}

bool all_finished(const nlohmann::json& payload, std::span<const CheckHostNode> batch) {
    return std::all_of(batch.begin(), batch.end(),
                       [&](const CheckHostNode& node) { return has_finished_result(payload, node.node); });
}

// The payload of the last fetch: when every node finished, or at the fetch limit.
Result<nlohmann::json> poll_results(const CheckHostOptions& options, const std::string& request_id,
                                    std::span<const CheckHostNode> batch) {
    const std::string config =
        curl_config_line("url", service_url(OutsideService::CheckHost, "/check-result/" + request_id));
    for (int fetch = 1;; ++fetch) {
        auto payload = fetch_json(options, config, kResultFailure);
        if (!payload || fetch == kCheckHostResultFetches || all_finished(*payload, batch)) return payload;
        std::this_thread::sleep_for(options.poll_pause);
    }
}

std::vector<RegionProbeResult> probe_batch(const CheckHostOptions& options, const std::string& target,
                                           std::span<const CheckHostNode> batch) {
    auto request_id = request_ping(options, target, batch);
    if (!request_id) return batch_failure_rows(batch, request_id.error());
    auto payload = poll_results(options, *request_id, batch);
    if (!payload) return batch_failure_rows(batch, payload.error());
    std::vector<RegionProbeResult> rows;
    rows.reserve(batch.size());
    for (const CheckHostNode& node : batch) rows.push_back(judge_probe_node(node, *payload));
    return rows;
}

}  // namespace

bool is_safe_request_id(std::string_view id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

std::vector<RegionProbeResult> check_remote_reachability(const AppSettings& settings, const CheckHostOptions& options) {
    const std::optional<std::string> target = choose_probe_target(settings, options.public_address);
    if (!target) return {no_target_row()};
    auto listing = fetch_json(options, curl_config_line("url", service_url(OutsideService::CheckHost, "/nodes/hosts")),
                              kNodeListFailure);
    if (!listing || !listing->is_object() || !listing->contains("nodes") || !listing->at("nodes").is_object())
        return {node_list_failed_row(*target)};
    const std::vector<CheckHostNode> nodes = select_probe_nodes(listing->at("nodes"));
    if (nodes.empty()) return {empty_node_list_row(*target)};

    std::vector<RegionProbeResult> rows;
    rows.reserve(nodes.size());
    const std::span<const CheckHostNode> all(nodes);
    for (std::size_t first = 0; first < all.size(); first += kCheckHostBatchSize) {
        const auto batch = all.subspan(first, std::min(kCheckHostBatchSize, all.size() - first));
        std::vector<RegionProbeResult> batch_rows = probe_batch(options, *target, batch);
        std::move(batch_rows.begin(), batch_rows.end(), std::back_inserter(rows));
    }
    order_region_rows(rows);
    return rows;
}

}  // namespace castellavor
