#pragma once

#include "network_controls/control_apply_report.hpp"
#include "util/process.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <map>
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

// One rule of a refill, an argument list "-A <chain> ..." without a "-t", and the stored row it
// belongs to (0 for a rule of no row).
struct RefillRule {
    std::int64_t row = 0;
    ArgList args;
};

// One table's own chains as a refill puts them: declared (created, or emptied where they exist)
// and then holding exactly `rules`.
struct ChainRefill {
    std::string table;
    std::vector<std::string> chains;
    std::vector<RefillRule> rules;
};

// The rows a refill left out, each with the reason the tool gave.
using RefusedRows = std::map<std::int64_t, std::string>;

// Refills the chains in one run of "<tool>-restore --noflush": each table changes in a single
// commit, so a chain is never seen emptied or half refilled (a reader of the counters included),
// a rebuild of many rules costs one program instead of one per rule, and the rest of each table
// stays as it is. A word that a restore script cannot carry plainly goes in quoted.
// When the tool refuses a rule of a row, that row is found (from the line the tool names, else by
// halving the rows in trial restores into scratch chains that nothing jumps to, so the kernel's
// own checks run too) and the refill runs again without it: the other rows still go in whole, at
// the same pace. The value is the rows left out with the tool's reason ("iptables refused the
// rule: ..."); the error, that of a restore that cannot run (or runs past two minutes), of a
// refusal that belongs to no row, or of refusals of more than 16 rows (the tool then refuses what
// all rows share): a table refused so is left as it was.
Result<RefusedRows> refill_chains(const std::string& tool, const std::vector<ChainRefill>& tables,
                                  const ProcessRunner& runner = real_process_runner());

// What remove_leftover_chains did: the chains it removed, each as "<tool> <table> <chain>", and
// the tables it could not clear, each with the tool's words.
struct LeftoverChains {
    std::vector<std::string> removed;
    std::vector<std::string> failures;
};

// Removes, in the tables of the node's own chains, the scratch chains of a refill that was killed
// midway and the chains of earlier versions of the node that it no longer uses, each with every
// jump to it, in one restore per table. One node serves a network namespace, so such a chain there
// is this node's; nothing else in the tables changes. For the start, before any rebuild.
LeftoverChains remove_leftover_chains(const std::string& tool, const ProcessRunner& runner = real_process_runner());

// An own chain and the built-in chain that jumps to it; an empty table is the tool's default one
// (no "-t" in its commands).
struct ChainHook {
    std::string table;
    std::string chain;
    std::string parent;
};

// One family's rebuild of a control: hooks the chains, then refills them. A row the tool refuses
// is left out with its reason; when a chain cannot be hooked or refilled at all, that is a failure
// of the family and every row of the refill is left out with it.
ControlApplyReport hook_and_refill(const std::string& tool, const std::vector<ChainHook>& hooks,
                                   const std::vector<ChainRefill>& tables,
                                   const ProcessRunner& runner = real_process_runner());

}  // namespace castellavor
