#pragma once

#include "network_controls/control_apply_report.hpp"
#include "storage/network_control_tables.hpp"
#include "util/process.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace castellavor {

// One watcher's reading: what its rules counted since the last rebuild, and the rate against
// the bytes stored at the previous reading.
struct WatcherCounterEntry {
    std::uint64_t packets = 0;
    std::uint64_t bytes = 0;
    std::uint64_t rate = 0;  // bytes per second

    bool operator==(const WatcherCounterEntry&) const = default;
};

// By watcher id; an entry for every watcher read.
using WatcherCounters = std::map<std::int64_t, WatcherCounterEntry>;

// By rule tag ("vtwatch-<id>"): (packets, bytes), summed over the lines that carry the tag.
using WatchTagCounters = std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>;

// The checks a watcher passes before it is stored and before its rule goes in: family "ipv4",
// "ipv6" or "any", direction "input" or "output", protocol "tcp", "udp" or "any" (ASCII case
// ignored), a source that is empty, "*", an address or a network of the watcher's family, and
// a port from 1 to 65535. The error names the field.
Status check_traffic_watcher(const TrafficWatcher& watcher);

// The enabled watchers that get a rule in one family, in list order: family "ipv4" only in IPv4,
// "ipv6" only in IPv6, "any" in both, except that a source address keeps it to its own family.
std::vector<TrafficWatcher> select_watchers_for_family(const std::vector<TrafficWatcher>& watchers, bool is_ipv6);

// The argument lists of one watcher's counting rules: one rule, or for the protocol "any" a tcp
// and a udp rule under the same tag (the firewall takes a port match only with one of those).
std::vector<ArgList> build_watcher_rule_args(const TrafficWatcher& watcher);

// Rebuilds both counting chains of one family from watchers that passed their checks: hooks
// them, then refills them with every watcher's rules in one restore; a watcher whose rules the
// tool refuses is found and left out with the tool's reason while the others go in by the same
// restore. When the chains cannot be hooked or refilled at all, that is a failure of the family
// and its watchers are left out.
ControlApplyReport apply_traffic_watcher_chains(const std::string& tool, const std::vector<TrafficWatcher>& watchers,
                                                bool is_ipv6, const ProcessRunner& runner = real_process_runner());

// Checks every enabled watcher (one that fails is left out with its error), then rebuilds IPv4
// ("iptables") and IPv6 ("ip6tables") each on its own. The counters restart at zero.
ControlApplyReport apply_traffic_watcher_rules(const std::vector<TrafficWatcher>& watchers,
                                               const ProcessRunner& runner = real_process_runner());

// Lists the table, applies it and stores each row's status ("active", "disabled", or why it is
// left out). The error is the listing's.
Result<ControlApplyReport> rebuild_traffic_watchers(const std::string& database_path,
                                                    const ProcessRunner& runner = real_process_runner());

// Takes exactly the watcher's own rules out of both families' chains (the others keep counting),
// then its row. When a rule cannot be deleted the row stays and the error is returned.
Status delete_traffic_watcher(const std::string& database_path, std::int64_t id,
                              const ProcessRunner& runner = real_process_runner());

// The tagged counters in what "iptables-save -c" prints: a rule line's leading
// "[packets:bytes]", or else the words after its first "-c".
WatchTagCounters parse_watch_counters(std::string_view save_output);

// Runs the save tool ("iptables-save" or "ip6tables-save") with "-c" and parses its output.
Result<WatchTagCounters> read_iptables_watch_counters(const std::string& save_tool,
                                                      const ProcessRunner& runner = real_process_runner());

// Both families' counters for every watcher passed in (a family other than ipv4 or ipv6 sums
// the two); the rate is the growth over the stored total_bytes divided by `seconds` (1 for 0).
Result<WatcherCounters> read_traffic_watcher_counters(const std::vector<TrafficWatcher>& watchers,
                                                      std::uint64_t seconds,
                                                      const ProcessRunner& runner = real_process_runner());

// The monitor cycle's turn: lists the watchers (that error is returned), reads their counters
// and stores each entry. A failed reading stores nothing; a failed store is passed over. The
// chains are not rebuilt here, so the counters go on growing from one reading to the next.
Status refresh_traffic_watcher_counters(const std::string& database_path, std::uint64_t seconds,
                                        const ProcessRunner& runner = real_process_runner());

}  // namespace castellavor
