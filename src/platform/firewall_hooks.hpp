#pragma once

#include "util/process.hpp"
#include "util/result.hpp"

#include <string>

namespace castellavor {

// The own chains; each built-in parent reaches one through a single jump at its head.
inline constexpr const char* kGuardChain = "CASTELLAVOR_GUARD";
inline constexpr const char* kStatsInChain = "CASTELLAVOR_STATS_IN";
inline constexpr const char* kStatsOutChain = "CASTELLAVOR_STATS_OUT";
inline constexpr const char* kForwardPreChain = "CASTELLAVOR_FWD_PRE";
inline constexpr const char* kForwardOutChain = "CASTELLAVOR_FWD_OUT";
inline constexpr const char* kForwardPostChain = "CASTELLAVOR_FWD_POST";
inline constexpr const char* kForwardAllowChain = "CASTELLAVOR_FWD_ALLOW";

// Makes sure the chain exists in the tool's default table and that `parent` jumps to it: creates
// the chain (failure ignored), checks for the jump, and only when the check fails inserts the
// jump as rule 1 of the parent. The error is the insert's, as run_program words it. The tool is
// "iptables" or "ip6tables".
Status ensure_filter_chain_hook(const std::string& tool, const std::string& chain, const std::string& parent,
                                const ProcessRunner& runner = real_process_runner());

// The same with "-t <table>" in front of every command.
Status ensure_table_chain_hook(const std::string& tool, const std::string& table, const std::string& chain,
                               const std::string& parent, const ProcessRunner& runner = real_process_runner());

// CASTELLAVOR_GUARD under INPUT.
Status ensure_guard_chain_hook(const std::string& tool, const ProcessRunner& runner = real_process_runner());

}  // namespace castellavor
