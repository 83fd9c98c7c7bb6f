#pragma once

#include "network_controls/control_apply_report.hpp"
#include "storage/network_control_tables.hpp"
#include "util/process.hpp"
#include "util/result.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace castellavor {

// Makes sure the file ".engine.key" in the data directory exists: when nothing is at that path
// a new random key (48 lower-case hex digits and a line feed) is written there, mode 0600.
// Whatever already stands at the path is left untouched.
Status ensure_source_ip_engine_key(const std::string& data_dir);

// One rule's outcome, built locally or reported by the engine.
struct SourceIpRuleOutcome {
    std::int64_t id = 0;
    bool active = false;
    std::string message;

    bool operator==(const SourceIpRuleOutcome&) const = default;
};

// Where the engine and its key are looked for.
struct SourceIpEngineSetup {
    std::optional<std::string> program_dir;  // the running program's directory, when known
    std::string installed_engine;            // the engine's fixed install path
    std::optional<std::string> helper_override;  // VANTOREL_BPF_HELPER, when set
    std::string key_file;                    // ".engine.key" in the service's data directory
    // How long one engine run may take before it is stopped; the forms of this table wait for it.
    std::chrono::milliseconds time_limit = std::chrono::seconds(30);
};

// The real places: "vantorel-bpf" beside the running program, /opt/vantorel/bin/vantorel-bpf,
// VANTOREL_BPF_HELPER, and the key file that start-up creates in this data directory. The time
// limit is 30 s unless CASTELLAVOR_SOURCE_IP_ENGINE_TIME_LIMIT_MS holds a positive number of
// milliseconds up to ten minutes (tests set it).
SourceIpEngineSetup source_ip_engine_setup(const std::string& data_dir);

// The first candidate that exists, else a non-blank override taken as it is, else
// "source ip engine is not installed (missing vantorel-bpf)".
Result<std::string> find_source_ip_engine(const SourceIpEngineSetup& setup);

// The compact request: {"rules":[...every rule, as stored...],"version":1}, keys sorted.
std::string build_source_ip_engine_request(const std::vector<SourceIpRule>& rules);

// The outcomes of one engine reply: its elements when it is a non-empty array, else none.
// An unreadable reply gives the error "source ip engine returned invalid response".
Result<std::optional<std::vector<SourceIpRuleOutcome>>> parse_source_ip_engine_reply(const std::string& output);

// The checks a rule passes before it is stored and before it reaches the engine: a destination
// and a source that are each one IP address, a translate address that is empty or one, and an
// interface that is empty or a name an interface can have. The
// value is the rule's local outcome message ("applied source <s> for <d>", with " (translate to
// <t>)" and " [iface <i>]" when present); the error names the field ("source ip rule '<label>' ...").
Result<std::string> check_source_ip_rule(const SourceIpRule& rule);

// Finds the engine, checks the enabled IPv4 rules, runs the engine with "apply", the request on
// standard input and the token and key file in its environment, and returns the engine's
// per-rule outcomes, or the local ones when it reports none. A run that passes the setup's time
// limit is stopped and fails.
Result<std::vector<SourceIpRuleOutcome>> run_source_ip_engine(const std::vector<SourceIpRule>& rules,
                                                              const SourceIpEngineSetup& setup,
                                                              const ProcessRunner& runner = real_process_runner());

// Runs the engine on every row that passes its checks and stores each outcome as "active" or
// "disabled"; a row that fails them is left out of the request and keeps its error as its status.
// A failed engine run is a failure of the report, and every row the engine was given gets the
// run's error as its status. The error is the listing's.
Result<ControlApplyReport> apply_source_ip_rules(const std::string& database_path, const SourceIpEngineSetup& setup,
                                                 const ProcessRunner& runner = real_process_runner());

// Whether the engine run was stopped at its time limit.
bool source_ip_engine_timed_out(const Result<ControlApplyReport>& applied);

// apply_source_ip_rules for the service's start; when the engine is stopped at its time limit,
// a thread of its own tries again until the engine answers or fails otherwise: after a pause as
// long as the last try's limit, with twice that limit, up to a limit of ten minutes.
Result<ControlApplyReport> apply_source_ip_rules_at_start_up(const std::string& database_path,
                                                             const SourceIpEngineSetup& setup,
                                                             const ProcessRunner& runner = real_process_runner());

}  // namespace castellavor
