#pragma once

// One direction of a diagnostics job: an iperf3 client whose JSON event stream is read while the
// test runs, keeping the job's transfer record for that direction up to date.

#include "diagnostics/diagnostics_job.hpp"
#include "diagnostics/iperf_summary.hpp"
#include "model/tunnel_check.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace castellavor {

// Reads iperf3's output and writes what it learns into one transfer of one job. Every write is
// one short step under the table's lock; a job that is gone or a poisoned lock skips it.
class IperfStreamReader {
public:
    IperfStreamReader(DiagnosticsJobTable& jobs, std::string job_id, bool download);

    // Takes output as it arrives and handles each complete line. False when the run must end:
    // an error event was handled, or the output cannot be read (see read_failure).
    bool feed(std::string_view bytes);
    // The last line when the output ended without a line feed.
    bool finish();
    // One trimmed line: not JSON is kept as text, an error event fails the transfer (false),
    // interval and end events update it.
    bool handle_line(std::string_view line);

    // Set by feed for invalid text or an over-long line: "failed to read iperf3 output: <cause>".
    const std::optional<std::string>& read_failure() const { return read_failure_; }
    bool end_seen() const { return end_seen_; }
    bool error_event_seen() const { return error_event_seen_; }
    bool json_seen() const { return json_seen_; }
    // When iperf3 cannot stream: the end event is followed by a summary line of its own.
    void set_summary_only(bool summary_only) { summary_only_ = summary_only; }

    void add_output_line(std::string line) { lines_.push_back(std::move(line)); }
    const std::vector<std::string>& output_lines() const { return lines_; }
    // The output lines joined by line feeds, at most 900 characters.
    std::string joined_output() const;

    // Fails the transfer: phase "error", the message, the joined output; elapsed raised when asked.
    void fail_transfer(const std::string& message, bool raise_elapsed);
    // Sets the transfer's raw output to the joined output, phase unchanged.
    void show_output();

private:
    void handle_error_event(const std::string& text);
    void handle_interval(const nlohmann::json& event);
    void handle_end(const nlohmann::json& event);
    void update(const std::function<void(DiagnosticsTransfer&)>& change, bool raise_elapsed);
    // Writes the figures so far (the average over the samples), the totals and the output.
    void publish(const char* phase, double current, double top);
    double average() const;
    double peak() const;

    DiagnosticsJobTable& jobs_;
    std::string job_id_;
    bool download_;
    std::string pending_;
    std::optional<std::string> read_failure_;
    uint64_t interval_count_ = 0;
    std::vector<double> samples_;
    uint64_t total_bytes_ = 0;
    uint64_t total_retransmits_ = 0;
    std::vector<std::string> lines_;
    bool end_seen_ = false;
    bool error_event_seen_ = false;
    bool json_seen_ = false;
    bool summary_only_ = false;
};

// Runs one direction and returns true when iperf3's end event was read and the run did not fail.
// An iperf3 that refuses "--json-stream" is run again in its one-report mode, and only its end
// summary is shown (said in the output). The run is killed when `time_limit` passes.
bool run_iperf_stream(DiagnosticsJobTable& jobs, const std::string& job_id, const TunnelCheck& tunnel,
                      const std::optional<std::string>& bind_address, bool download,
                      std::chrono::milliseconds time_limit = kIperfRunTimeLimit);

}  // namespace castellavor
