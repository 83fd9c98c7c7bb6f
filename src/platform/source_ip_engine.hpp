#pragma once

#include "storage/network_control_tables.hpp"
#include "util/process.hpp"
#include "util/result.hpp"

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
};

// The real places: "vantorel-bpf" beside the running program, /opt/vantorel/bin/vantorel-bpf,
// VANTOREL_BPF_HELPER, and the key file that start-up creates in this data directory.
SourceIpEngineSetup source_ip_engine_setup(const std::string& data_dir);

// The first candidate that exists, else a non-blank override taken as it is, else
// "source ip engine is not installed (missing vantorel-bpf)".
Result<std::string> find_source_ip_engine(const SourceIpEngineSetup& setup);

// The compact request: {"rules":[...every rule, as stored...],"version":1}, keys sorted.
std::string build_source_ip_engine_request(const std::vector<SourceIpRule>& rules);

// The outcomes of one engine reply: its elements when it is a non-empty array, else none.
// An unreadable reply gives the error "source ip engine returned invalid response".
Result<std::optional<std::vector<SourceIpRuleOutcome>>> parse_source_ip_engine_reply(const std::string& output);

// Finds the engine, checks the enabled IPv4 rules, runs the engine with "apply", the request on
// standard input and the token and key file in its environment, and returns the engine's
// per-rule outcomes, or the local ones when it reports none.
Result<std::vector<SourceIpRuleOutcome>> run_source_ip_engine(const std::vector<SourceIpRule>& rules,
                                                              const SourceIpEngineSetup& setup,
                                                              const ProcessRunner& runner = real_process_runner());

// Runs the engine on the whole table and stores every outcome as "active" or "disabled".
// A failed run writes no status.
Status apply_source_ip_rules(const std::string& database_path, const SourceIpEngineSetup& setup,
                             const ProcessRunner& runner = real_process_runner());

}  // namespace castellavor
