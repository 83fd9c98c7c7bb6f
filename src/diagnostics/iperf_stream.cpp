/*
 * Runs one iperf3 client and turns its output into live progress of one transfer in the job table.
 * Pieces of output go to feed, which cuts them into lines; handle_line sends interval, end and
 * error events to handlers that write the job. Once the process is over, conclude decides success
 * from the flags the reader gathered. An iperf3 that refuses to stream is run again for a single
 * report, whose end or error is rewritten as a stream event so that both modes share the handlers.
 */
#include "diagnostics/iperf_stream.hpp"

#include "diagnostics/diagnostics_commands.hpp"
#include "diagnostics/iperf_report.hpp"
#include "util/decimal_text.hpp"
#include "util/json_text.hpp"
#include "util/outside_json.hpp"
#include "util/process.hpp"
#include "util/saturating.hpp"
#include "util/text.hpp"
#include "util/text_split.hpp"

#include <algorithm>
#include <numeric>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

constexpr std::size_t kTextLineChars = 220;
// No event comes near this; a longer line would only grow memory until the time limit.
constexpr std::size_t kLongestLine = 1024 * 1024;
constexpr std::string_view kSummaryOnlyNotice =
    "this iperf3 cannot stream its results (no --json-stream): only the end summary is shown";

// A total of 0 is shown as no figure, the same as when iperf3 reported no retransmits.
std::optional<uint64_t> positive_or_none(uint64_t total) {
    return total > 0 ? std::optional<uint64_t>(total) : std::nullopt;
}

}  // namespace

IperfStreamReader::IperfStreamReader(DiagnosticsJobTable& jobs, std::string job_id, bool download)
    : jobs_(jobs), job_id_(std::move(job_id)), download_(download) {}

// A piece may end anywhere, so an unfinished line waits in pending_ for the next call. False asks
// for a stop: the bytes could not be read or handle_line met an error event.
bool IperfStreamReader::feed(std::string_view bytes) {
    pending_.append(bytes);
    std::size_t start = 0;
    bool go_on = true;
    // start moves past a line even when that line ended the loop, so the erase below drops it too.
    for (std::size_t end; go_on && (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string_view line(pending_.data() + start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!is_valid_utf8(line)) {
            read_failure_ = "failed to read iperf3 output: stream did not contain valid UTF-8";
            return false;
        }
        go_on = handle_line(trim(line));
    }
    pending_.erase(0, start);
    if (go_on && pending_.size() > kLongestLine) {
        read_failure_ = "failed to read iperf3 output: line longer than " + std::to_string(kLongestLine) + " bytes";
        return false;
    }
    return go_on;
}

// A last line without a newline would stay in pending_; the added one sends it down the usual
// path.
bool IperfStreamReader::finish() {
    if (pending_.empty()) return true;
    return feed("\n");
}

// Text that is no JSON is kept as output, while JSON of any shape sets json_seen_, which rules out
// the fallback in refused_json_stream. False is returned for an error alone; unknown events are
// passed over.
bool IperfStreamReader::handle_line(std::string_view line) {
    line = trim(line);
    if (line.empty()) return true;
    const auto parsed = parse_outside_json(line);
    if (!parsed) {
        lines_.push_back(truncate_chars(line, kTextLineChars));
        return true;
    }
    const nlohmann::json& value = *parsed;
    json_seen_ = true;
    if (!value.is_object() || value.empty()) return true;
    if (const nlohmann::json* error = iperf_member(&value, "error"); error && error->is_string()) {
        handle_error_event(error->get<std::string>());
        return false;
    }
    const nlohmann::json* event = iperf_member(&value, "event");
    if (!event || !event->is_string()) return true;
    if (*event == "interval") handle_interval(value);
    else if (*event == "end") handle_end(value);
    return true;
}

std::string IperfStreamReader::joined_output() const {
    std::string joined;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (i > 0) joined += '\n';
        joined += lines_[i];
    }
    return truncate_chars(joined, kRawOutputChars);
}

// Picks the reader's side of the job. With raise_elapsed the interval count also goes to the job's
// elapsed seconds, which both directions share.
void IperfStreamReader::update(const std::function<void(DiagnosticsTransfer&)>& change, bool raise_elapsed) {
    (void)update_diagnostics_job(jobs_, job_id_, [&](TunnelDiagnosticsJob& job) {
        change(download_ ? job.download : job.upload);
        if (raise_elapsed) raise_elapsed_seconds(job, interval_count_);
    });
}

void IperfStreamReader::fail_transfer(const std::string& message, bool raise_elapsed) {
    const std::string raw = joined_output();
    update(
        [&](DiagnosticsTransfer& transfer) {
            transfer.phase = "error";
            transfer.error = message;
            transfer.raw_output = raw;
        },
        raise_elapsed);
}

void IperfStreamReader::show_output() {
    const std::string raw = joined_output();
    update([&](DiagnosticsTransfer& transfer) { transfer.raw_output = raw; }, false);
}

// The flag keeps conclude from replacing this message with one taken from stderr.
void IperfStreamReader::handle_error_event(const std::string& text) {
    error_event_seen_ = true;
    fail_transfer("iperf3 " + std::string(direction_word(download_)) + " test failed: " + text, true);
}

// A plain mean, not weighted by interval length: samples 80 and 90 give 85. No samples give 0
// instead of a division by zero.
double IperfStreamReader::average() const {
    if (samples_.empty()) return 0.0;
    return std::accumulate(samples_.begin(), samples_.end(), 0.0) / static_cast<double>(samples_.size());
}

double IperfStreamReader::peak() const {
    double peak = 0.0;
    for (double sample : samples_) peak = std::max(peak, sample);
    return peak;
}

// An event without seconds, bytes or rate is dropped whole, so it neither counts as a second nor
// shifts the average. Retransmits are optional.
void IperfStreamReader::handle_interval(const nlohmann::json& event) {
    const nlohmann::json* sum = iperf_member(iperf_member(&event, "data"), "sum");
    const auto seconds = iperf_number(iperf_member(sum, "seconds"));
    const auto bytes = iperf_count(iperf_member(sum, "bytes"));
    const auto bits_per_second = iperf_number(iperf_member(sum, "bits_per_second"));
    if (!seconds || !bytes || !bits_per_second) return;
    const auto retransmits = iperf_count(iperf_member(sum, "retransmits"));

    interval_count_ = saturating_add(interval_count_, 1);
    const double current = *bits_per_second / 1e6;
    samples_.push_back(current);
    total_bytes_ = saturating_add(total_bytes_, *bytes);
    if (retransmits) total_retransmits_ = saturating_add(total_retransmits_, *retransmits);

    std::string line = "second " + std::to_string(interval_count_) + "/" + std::to_string(kDiagnosticsTotalSeconds) +
                       ": " + std::string(direction_label(download_)) + " " + format_fixed(current, 1) + " Mbps over " +
                       format_fixed(*seconds, 1) + "s";
    if (retransmits) line += " | retransmits: " + std::to_string(*retransmits);
    lines_.push_back(std::move(line));

    publish("running", current, peak());
}

// Totals, samples and lines must be up to date before the call, since they are read here. The
// caller passes top because the end summary may exceed every sample.
void IperfStreamReader::publish(const char* phase, double current, double top) {
    const double avg = average();
    const std::string raw = joined_output();
    update(
        [&](DiagnosticsTransfer& transfer) {
            transfer.phase = phase;
            transfer.current_mbps = current;
            transfer.avg_mbps = avg;
            transfer.peak_mbps = top;
            transfer.bytes = total_bytes_;
            transfer.retransmits = positive_or_none(total_retransmits_);
            transfer.completed_seconds = interval_count_;
            transfer.raw_output = raw;
        },
        true);
}

void IperfStreamReader::handle_end(const nlohmann::json& event) {
    end_seen_ = true;
    const nlohmann::json* data = iperf_member(&event, "data");
    if (!data) return;
    // A download is measured by what arrived, an upload by what was sent. The other sum is used
    // when the preferred one is absent.
    const char* preferred = download_ ? "sum_received" : "sum_sent";
    const char* other = download_ ? "sum_sent" : "sum_received";
    const nlohmann::json* summary = iperf_member(data, preferred);
    if (!summary) summary = iperf_member(data, other);
    const auto bits_per_second = iperf_number(iperf_member(summary, "bits_per_second"));
    const auto bytes = iperf_count(iperf_member(summary, "bytes"));
    if (!bits_per_second || !bytes) return;
    auto retransmits = iperf_count(iperf_member(summary, "retransmits"));
    // Retransmits are counted by the sender, so a received summary may lack them.
    if (!retransmits) retransmits = iperf_count(iperf_member(iperf_member(data, "sum_sent"), "retransmits"));

    const double final_mbps = *bits_per_second / 1e6;
    // The summary replaces the running sum and is not added to it: after intervals of 1200 bytes,
    // an end of 1250 gives 1250, while an end of 0 keeps 1200.
    if (*bytes != 0) total_bytes_ = *bytes;
    if (retransmits) total_retransmits_ = *retransmits;
    // Without intervals, as in the one-report mode, this makes the average the final rate instead
    // of 0.
    if (samples_.empty()) samples_.push_back(final_mbps);
    interval_count_ = std::max(interval_count_, kDiagnosticsTotalSeconds);
    if (summary_only_)
        lines_.push_back(iperf_summary_line(download_, final_mbps, iperf_number(iperf_member(summary, "seconds")), retransmits));

    // With samples 80 and 90 and a final rate of 92, the peak becomes 92 while the average stays
    // 85.
    publish("completed", final_mbps, std::max(peak(), final_mbps));
}

namespace {

// The inner probe is dereferenced unchecked; run_iperf_stream rejects a missing or blank one
// before either mode gets here.
Result<ProcessOutcome> run_iperf_client(const TunnelCheck& tunnel, const std::optional<std::string>& bind_address,
                                        bool download, bool streaming, std::chrono::milliseconds time_limit,
                                        const std::function<bool(std::string_view)>& on_stdout) {
    return run_process_watched(
        ProcessRequest{"iperf3", iperf_client_args(*tunnel.inner_probe, tunnel.ip_version, bind_address, download, streaming),
                       std::nullopt, {}},
        on_stdout, WatchLimits{time_limit, kStderrKept});
}

// iperf3 before 3.17 stops at the unknown option before it writes anything.
bool refused_json_stream(const ProcessOutcome& run, const IperfStreamReader& reader) {
    // All four conditions are needed, so that a failed connection or a run that had begun to
    // stream is reported as it is and not tried again.
    return !run.succeeded() && !run.timed_out && !reader.json_seen() &&
           run.stderr_bytes.find("json-stream") != std::string::npos;
}

// How a finished run ends the transfer, once its output has been read.
bool conclude(IperfStreamReader& reader, const ProcessOutcome& run, bool download, std::chrono::milliseconds limit) {
    // A run the reader stopped has its verdict already, so its leftover bytes are not read.
    if (!run.stopped) reader.finish();
    if (reader.read_failure()) {
        reader.fail_transfer(*reader.read_failure(), false);
        return false;
    }
    if (reader.error_event_seen()) return false;
    // Tested before the time limit and the exit status: a run that delivered its summary counts as
    // done even if the process then hung or failed.
    if (reader.end_seen()) return true;
    if (run.timed_out) {
        reader.fail_transfer(iperf_time_limit_error(download, limit), true);
        return false;
    }
    if (!run.succeeded()) {
        std::string message = run.stderr_trimmed();
        // Some builds of a tool complain on stdout, so the last line kept there is the next best
        // cause when stderr is empty.
        if (message.empty() && !reader.output_lines().empty()) message = reader.output_lines().back();
        if (message.empty()) message = "iperf3 exited before producing interval data";
        reader.fail_transfer(message, true);
    }
    return false;
}

void start_failure(DiagnosticsJobTable& jobs, const std::string& job_id, bool download, const std::string& error) {
    // The message also replaces the raw output, including the notice the one-report mode has just
    // shown.
    const std::string message = "failed to run iperf3: " + start_failure_cause("iperf3", error);
    (void)update_diagnostics_job(jobs, job_id, [&](TunnelDiagnosticsJob& job) {
        DiagnosticsTransfer& transfer = download ? job.download : job.upload;
        transfer.phase = "error";
        transfer.error = message;
        transfer.raw_output = message;
    });
}

// The one-report mode: the whole report at the end, of which the end summary is shown.
bool run_summary_only(IperfStreamReader& reader, DiagnosticsJobTable& jobs, const std::string& job_id,
                      const TunnelCheck& tunnel, const std::optional<std::string>& bind_address, bool download,
                      std::chrono::milliseconds time_limit) {
    reader.add_output_line(std::string(kSummaryOnlyNotice));
    reader.show_output();
    reader.set_summary_only(true);
    std::string report_text;
    // The report is one JSON value spread over many lines, which feed would take apart line by
    // line, so it is gathered whole first.
    auto run = run_iperf_client(tunnel, bind_address, download, false, time_limit, [&](std::string_view piece) {
        report_text.append(piece);
        return true;
    });
    if (!run) {
        start_failure(jobs, job_id, download, run.error());
        return false;
    }
    if (!run->timed_out) {
        const auto parsed = parse_outside_json(report_text);
        const nlohmann::json report = parsed ? *parsed : nlohmann::json();
        if (report.is_object()) {
            // The report's end is what the stream's end event carries.
            if (const nlohmann::json* error = iperf_member(&report, "error"); error && error->is_string())
                reader.handle_line(json_compact(nlohmann::json{{"error", *error}}));
            else if (const nlohmann::json* end = iperf_member(&report, "end"))
                reader.handle_line(json_compact(nlohmann::json{{"event", "end"}, {"data", *end}}));
        } else {
            // Text that is no JSON object still reaches the output lines, where conclude can find
            // a cause.
            reader.feed(report_text);
        }
    }
    return conclude(reader, *run, download, time_limit);
}

}  // namespace

// True when an end event was read. The call blocks until iperf3 is over, and a second run in the
// one-report mode gets the full time_limit again.
bool run_iperf_stream(DiagnosticsJobTable& jobs, const std::string& job_id, const TunnelCheck& tunnel,
                      const std::optional<std::string>& bind_address, bool download,
                      std::chrono::milliseconds time_limit) {
    auto on_transfer = [&](const std::function<void(DiagnosticsTransfer&)>& change) {
        (void)update_diagnostics_job(jobs, job_id, [&](TunnelDiagnosticsJob& job) {
            change(download ? job.download : job.upload);
        });
    };
    if (!tunnel.inner_probe || is_blank(*tunnel.inner_probe)) {
        on_transfer([](DiagnosticsTransfer& transfer) {
            transfer.phase = "error";
            transfer.error = "this tunnel monitor does not have an inner probe target";
        });
        return false;
    }
    // Set before the process starts, so a watcher of the job sees the transfer running with rates
    // of 0 until the first interval arrives.
    on_transfer([](DiagnosticsTransfer& transfer) {
        transfer.phase = "running";
        transfer.raw_output.clear();
        transfer.error.reset();
        transfer.current_mbps = transfer.avg_mbps = transfer.peak_mbps = 0.0;
    });

    IperfStreamReader reader(jobs, job_id, download);
    auto run = run_iperf_client(tunnel, bind_address, download, true, time_limit,
                                [&reader](std::string_view piece) { return reader.feed(piece); });
    if (!run) {
        start_failure(jobs, job_id, download, run.error());
        return false;
    }
    // Must come before conclude, which would record the refused option as the transfer's error.
    if (refused_json_stream(*run, reader))
        return run_summary_only(reader, jobs, job_id, tunnel, bind_address, download, time_limit);
    return conclude(reader, *run, download, time_limit);
}

}  // namespace castellavor
