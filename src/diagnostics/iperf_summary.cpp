/*
 * Runs one iperf3 client to its end and turns its JSON report into optional figures, a display
 * text and an optional error. run_iperf_once builds the arguments, waits under the time limit and
 * sorts the outcome: not started, timed out, bad status, unreadable JSON, an error named in the
 * report, or success. The figures are read on success alone, and iperf_run_summary_json writes
 * either outcome in the same shape.
 */
#include "diagnostics/iperf_summary.hpp"

#include "diagnostics/diagnostics_commands.hpp"
#include "diagnostics/diagnostics_job.hpp"
#include "diagnostics/iperf_report.hpp"
#include "util/decimal_text.hpp"
#include "util/outside_json.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

#include <nlohmann/json.hpp>

namespace castellavor {
namespace {


// The first of the two objects whose member reads; none when neither does.
template <class Read>
auto first_read(const nlohmann::json* summary, const nlohmann::json* sent, const char* name, Read read) {
    // The choice is made for each figure by presence, not by size: a rate of 0 in the summary is
    // kept, while an absent one is looked up in sent.
    auto value = read(iperf_member(summary, name));
    return value ? value : read(iperf_member(sent, name));
}

IperfRunSummary failed(std::string error, std::string raw_output = "") {
    IperfRunSummary summary;
    summary.error = std::move(error);
    summary.raw_output = std::move(raw_output);
    return summary;
}

}  // namespace

IperfRunSummary read_iperf_end_summary(const nlohmann::json& report) {
    const nlohmann::json* end = iperf_member(&report, "end");
    const nlohmann::json* summary = nullptr;
    // Each round assigns summary before testing it, so it ends as null when none of the three
    // objects is present. That null, like the one for a missing "end", goes on into the later
    // lookups, so the iperf_ helpers have to accept null.
    for (const char* name : {"sum_received", "sum", "sum_sent"})
        if ((summary = iperf_member(end, name))) break;
    const nlohmann::json* sent = iperf_member(end, "sum_sent");

    IperfRunSummary result;
    // Bits to decimal megabits: 943718400 becomes 943.7184, printed later as 943.7.
    if (auto rate = first_read(summary, sent, "bits_per_second", iperf_number)) result.mbps = *rate / 1e6;
    result.bytes = first_read(summary, sent, "bytes", iperf_count);
    result.seconds = first_read(summary, sent, "seconds", iperf_number);
    result.retransmits = iperf_count(iperf_member(sent, "retransmits"));
    return result;
}

std::string iperf_summary_line(bool download, const std::optional<double>& mbps, const std::optional<double>& seconds,
                               const std::optional<uint64_t>& retransmits) {
    std::string line(direction_label(download));
    line += " " + (mbps ? format_fixed(*mbps, 1) + " Mbps" : std::string("-"));
    // A measured ten seconds reads "10.0s" and the assumed one "10s", so the two can be told apart
    // in the text.
    line += " over " + (seconds ? format_fixed(*seconds, 1) : std::string("10")) + "s";
    if (retransmits) line += " | retransmits: " + std::to_string(*retransmits);
    return line;
}

std::string iperf_time_limit_error(bool download, std::chrono::milliseconds limit) {
    // Rounded up, so the text does not understate the limit: 1500 ms gives 2, and 200 ms gives 1
    // instead of 0.
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(limit).count();
    return "iperf3 " + std::string(direction_word(download)) + " test did not finish within " +
           std::to_string(seconds) + " seconds";
}

IperfRunSummary run_iperf_once(const TunnelCheck& tunnel, const std::optional<std::string>& bind_address,
                               bool download, std::chrono::milliseconds time_limit) {
    if (!tunnel.inner_probe || is_blank(*tunnel.inner_probe))
        return failed("this tunnel monitor does not have an inner probe target");
    const ArgList args = iperf_client_args(*tunnel.inner_probe, tunnel.ip_version, bind_address, download, false);
    auto run = run_process_watched(ProcessRequest{"iperf3", args, std::string(), {}}, nullptr,
                                   WatchLimits{time_limit, kStderrKept});
    if (!run) return failed("failed to run iperf3: " + start_failure_cause("iperf3", run.error()));

    const std::string combined = run->combined_output();
    const std::string raw = truncate_chars(combined, kRawOutputChars);
    const std::string failure_prefix = "iperf3 " + std::string(direction_word(download)) + " test failed: ";
    // Tested ahead of the exit status, as a run killed at the limit would otherwise be described
    // as an ordinary test failure without the limit in its message.
    if (run->timed_out) return failed(iperf_time_limit_error(download, time_limit), raw);
    if (!run->succeeded())
        return failed(failure_prefix + truncate_chars(first_nonblank_line_or_text(combined), kErrorLineChars), raw);

    // Standard output alone is parsed, since a warning on standard error mixed into the combined
    // text would make it invalid JSON.
    auto parsed = parse_outside_json(run->stdout_text());
    if (!parsed) return failed("failed to parse iperf3 output: " + parsed.error(), raw);
    const nlohmann::json& report = *parsed;
    // iperf3 can end a failed client run with status 0, its report naming the error.
    if (const nlohmann::json* error = iperf_member(&report, "error"); error && error->is_string())
        return failed(failure_prefix + truncate_chars(error->get<std::string>(), kErrorLineChars), raw);

    IperfRunSummary summary = read_iperf_end_summary(report);
    // On success the raw output is this one line in place of the JSON report; failures after the
    // start carry iperf3's own output, cut to kRawOutputChars.
    summary.raw_output = iperf_summary_line(download, summary.mbps, summary.seconds, summary.retransmits);
    return summary;
}

nlohmann::json iperf_run_summary_json(const IperfRunSummary& summary) {
    // An absent count becomes JSON null, which keeps all six keys in the object and keeps "not
    // measured" apart from a measured 0.
    auto count_or_null = [](const std::optional<uint64_t>& value) {
        return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
    };
    return {
        {"bytes", count_or_null(summary.bytes)},
        {"error", summary.error ? nlohmann::json(*summary.error) : nlohmann::json(nullptr)},
        {"mbps", json_float_or_null(summary.mbps)},
        {"raw_output", summary.raw_output},
        {"retransmits", count_or_null(summary.retransmits)},
        {"seconds", json_float_or_null(summary.seconds)},
    };
}

}  // namespace castellavor
