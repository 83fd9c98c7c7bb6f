#pragma once

#include "util/process.hpp"
#include "util/result.hpp"

#include <string>
#include <vector>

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

// Deletes, one by one, the rules of the chain whose comment is exactly `tag` (so "vtfwd-1" never
// takes "vtfwd-12"), reading them back with "-S" and deleting each by its own rule text.
// The rest of the chain is left as it is. A chain or tool that cannot be listed holds nothing of
// ours; the error is that of a delete the tool refused.
Status remove_tagged_rules(const std::string& tool, const std::string& table, const std::string& chain,
                           const std::string& tag, const ProcessRunner& runner = real_process_runner());

// One table's own chains as a refill puts them: declared (created, or emptied where they exist)
// and then holding exactly `rules`, argument lists "-A <chain> ..." without a "-t".
struct ChainRefill {
    std::string table;
    std::vector<std::string> chains;
    std::vector<ArgList> rules;
};

// Refills the chains in one run of "<tool>-restore --noflush": each table changes in a single
// commit, so a reader of the counters never sees a chain half refilled, a rebuild of many rules
// costs one program instead of one per rule, and the rest of each table stays as it is. A word
// that a restore script cannot carry as it is (blank, quote, backslash, "#") refuses the refill
// before anything runs. Any refused rule fails the whole refill, which then changes nothing. The
// error is "<tool>-restore: <its standard error>", or the reason of the refusal.
Status refill_chains(const std::string& tool, const std::vector<ChainRefill>& tables,
                     const ProcessRunner& runner = real_process_runner());

// What the tools answer when a rule goes in: undoes exactly the rules of `added` (argument lists
// that append with "-A") by running them with "-D" instead, last first; failures are passed over,
// since this only tidies up after a rule that could not be completed.
void withdraw_appended_rules(const std::string& tool, const std::vector<ArgList>& added,
                             const ProcessRunner& runner = real_process_runner());

}  // namespace castellavor
