/*
 * Counts traffic per watcher with firewall rules that carry the row id in a comment tag, and reads
 * those counters back. A rebuild lists the table, checks the enabled rows, refills the input and
 * output counting chains of both families and stores a status for each row. The refresh works in
 * the other direction: it runs the save tools, sums the counters by tag and stores packets, bytes
 * and a rate. The tag is the only link between a row and its rules, so building, parsing and
 * deleting all share one prefix.
 */
#include "network_controls/traffic_watchers.hpp"

#include "network_controls/firewall_hooks.hpp"
#include "network_controls/network_control_lock.hpp"
#include "storage/sql_runner.hpp"
#include "util/net.hpp"
#include "util/text.hpp"
#include "util/text_split.hpp"

#include <cctype>

namespace castellavor {
namespace {

constexpr std::string_view kWatchTagPrefix = "vtwatch-";

std::string watch_tag(std::int64_t id) { return std::string(kWatchTagPrefix) + std::to_string(id); }

// Whatever is not "output" is handled as input; check_traffic_watcher refuses other words before a
// rebuild gets this far.
bool is_output(const TrafficWatcher& watcher) { return to_lower_ascii(trim(watcher.direction)) == "output"; }

// The source to match, or empty for any ("" and "*").
std::string source_of(const TrafficWatcher& watcher) {
    const std::string source(trim(watcher.source_ip));
    return source == "*" ? std::string() : source;
}

// A word that does not parse counts as 0, so one odd line adds nothing to its tag and the rest of
// the reading stands.
std::uint64_t counter_word(std::string_view word) {
    std::uint64_t value = 0;
    return parse_unsigned_decimal(word, value) ? value : 0;
}

// "[12:3456] -A ..." as iptables-save -c prints a rule line.
std::optional<std::pair<std::uint64_t, std::uint64_t>> bracket_counters(std::string_view line) {
    // For "[12:3456] -A" the closing bracket is at 8, the inside is "12:3456" and its colon at 2
    // splits it into 12 packets and 3456 bytes. A line without this shape yields nothing, which
    // lets the caller fall back to option_counters.
    line = trim_start(line);
    if (!line.starts_with('[')) return std::nullopt;
    const std::size_t close = line.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view inside = line.substr(1, close - 1);
    const std::size_t colon = inside.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return std::pair{counter_word(inside.substr(0, colon)), counter_word(inside.substr(colon + 1))};
}

// "-A ... -c 12 3456 ..." as iptables-restore reads counters.
std::pair<std::uint64_t, std::uint64_t> option_counters(std::string_view line) {
    const std::vector<std::string_view> words = split_white_space(line);
    // The bound makes sure two words follow the "-c". It adds to i because size() - 2 would wrap
    // around on a line of fewer than two words.
    for (std::size_t i = 0; i + 2 < words.size(); ++i)
        if (words[i] == "-c") return {counter_word(words[i + 1]), counter_word(words[i + 2])};
    return {0, 0};
}

}  // namespace

Status check_traffic_watcher(const TrafficWatcher& watcher) {
    // The fields are trimmed and lowercased here only for the comparison; the row keeps its own
    // spelling. Code that reads them later has to normalise them again, as the rule builder does,
    // so that " TCP " ends up as "tcp".
    const std::string family = to_lower_ascii(trim(watcher.family));
    if (family != "ipv4" && family != "ipv6" && family != "any")
        return fail("traffic watcher family must be ipv4, ipv6 or any");
    const std::string direction = to_lower_ascii(trim(watcher.direction));
    if (direction != "input" && direction != "output") return fail("traffic watcher direction must be input or output");
    const std::string protocol = to_lower_ascii(trim(watcher.protocol));
    if (protocol != "tcp" && protocol != "udp" && protocol != "any")
        return fail("traffic watcher protocol must be tcp, udp or any");
    const std::string source = source_of(watcher);
    if (!source.empty()) {
        const std::optional<IpFamily> source_family = address_or_network_family(source);
        if (!source_family)
            return fail("traffic watcher source IP must be an address, a network such as 198.51.100.0/24, or * for any");
        // Family "any" accepts a source of either kind; select_watchers_for_family then keeps the
        // watcher to the source's family.
        if ((family == "ipv4" && *source_family != IpFamily::v4) || (family == "ipv6" && *source_family != IpFamily::v6))
            return fail("traffic watcher source IP does not match family " + family);
    }
    if (watcher.target_port == 0) return fail("traffic watcher port must be from 1 to 65535");
    return ok();
}

std::vector<TrafficWatcher> select_watchers_for_family(const std::vector<TrafficWatcher>& watchers, bool is_ipv6) {
    const IpFamily wanted = is_ipv6 ? IpFamily::v6 : IpFamily::v4;
    std::vector<TrafficWatcher> selected;
    for (const TrafficWatcher& watcher : watchers) {
        if (!watcher.enabled) continue;
        const std::string family = to_lower_ascii(trim(watcher.family));
        if ((family == "ipv4" && is_ipv6) || (family == "ipv6" && !is_ipv6)) continue;
        // A source address belongs to one family: the other family's firewall would refuse it.
        const std::optional<IpFamily> source_family = address_or_network_family(source_of(watcher));
        if (source_family && *source_family != wanted) continue;
        selected.push_back(watcher);
    }
    return selected;
}

// The watched port is the destination of incoming packets and the source of outgoing ones, hence
// "--dport" in the input chain and "--sport" in the output chain. RETURN hands the packet back to
// the chain that called, so counting decides nothing about its fate. It also ends the walk through
// this chain: a packet is counted by the first rule it matches, which makes the order of the
// watchers matter.
std::vector<ArgList> build_watcher_rule_args(const TrafficWatcher& watcher) {
    const bool output = is_output(watcher);
    const auto rule = [&](const std::string& protocol) {
        ArgList args{"-A", output ? kStatsOutChain : kStatsInChain};
        const std::string source = source_of(watcher);
        if (!source.empty()) args.insert(args.end(), {"-s", source});
        args.insert(args.end(), {"-p", protocol, output ? "--sport" : "--dport", std::to_string(watcher.target_port),
                                 "-m", "comment", "--comment", watch_tag(watcher.id), "-j", "RETURN"});
        return args;
    };
    const std::string protocol = to_lower_ascii(trim(watcher.protocol));
    // Both rules carry the same tag, so parse_watch_counters adds them up: 10 tcp and 5 udp
    // packets read as 15.
    if (protocol == "any") return {rule("tcp"), rule("udp")};
    return {rule(protocol)};
}

ControlApplyReport apply_traffic_watcher_chains(const std::string& tool, const std::vector<TrafficWatcher>& watchers,
                                                bool is_ipv6, const ProcessRunner& runner) {
    // apply_traffic_watcher_rules already holds this lock when it calls here, so the lock has to
    // let the same thread take it again.
    const auto lock = lock_network_controls();
    const std::vector<TrafficWatcher> selected = select_watchers_for_family(watchers, is_ipv6);
    ChainRefill refill{"filter", {kStatsInChain, kStatsOutChain}, {}};
    for (const TrafficWatcher& watcher : selected)
        for (ArgList& rule : build_watcher_rule_args(watcher)) refill.rules.push_back({watcher.id, std::move(rule)});
    // Without its chains the family counts nothing: every watcher of it is left out.
    return hook_and_refill(tool, {{"", kStatsInChain, "INPUT"}, {"", kStatsOutChain, "OUTPUT"}}, {refill}, runner);
}

ControlApplyReport apply_traffic_watcher_rules(const std::vector<TrafficWatcher>& watchers,
                                               const ProcessRunner& runner) {
    ControlApplyReport report;
    std::vector<TrafficWatcher> valid;
    for (const TrafficWatcher& watcher : watchers) {
        // Disabled rows enter neither the valid list nor the report, which is why
        // rebuild_traffic_watchers works out their status from the row itself.
        if (!watcher.enabled) continue;
        if (auto checked = check_traffic_watcher(watcher); !checked) report.skip(watcher.id, checked.error());
        else valid.push_back(watcher);
    }
    // Held across both families, so that another holder of the lock cannot come in between the
    // IPv4 and the IPv6 rebuild.
    const auto lock = lock_network_controls();
    report.merge(apply_traffic_watcher_chains("iptables", valid, false, runner));
    report.merge(apply_traffic_watcher_chains("ip6tables", valid, true, runner));
    return report;
}

Result<ControlApplyReport> rebuild_traffic_watchers(const std::string& database_path, const ProcessRunner& runner) {
    // Held from the listing until the statuses are stored. Without it a delete could run in
    // between, and the refill would put back the rules of a row that is gone. The network control
    // lock is taken after this one; code that needs both must keep that order or risk a deadlock.
    const auto table = lock_control_table(ControlTable::traffic_watchers);
    auto watchers = list_traffic_watchers(database_path);
    if (!watchers) return fail(watchers.error());
    ControlApplyReport report = apply_traffic_watcher_rules(*watchers, runner);
    std::vector<std::pair<std::int64_t, std::string>> statuses;
    for (const TrafficWatcher& watcher : *watchers) {
        // A null reason means the report left nothing out for this id. The disabled state is
        // tested first, so it wins over a reason.
        const std::string* reason = report.reason_for(watcher.id);
        statuses.emplace_back(watcher.id, !watcher.enabled ? "disabled" : reason ? *reason : "active");
    }
    (void)update_traffic_watcher_statuses(database_path, statuses);
    return report;
}

Status delete_traffic_watcher(const std::string& database_path, std::int64_t id, const ProcessRunner& runner) {
    const auto table = lock_control_table(ControlTable::traffic_watchers);
    // Only the id is known here, not the row's family or direction, so both tools and both chains
    // are searched. The rules go before the row: if the row went first and a removal failed,
    // nothing would be left to retry from.
    for (const char* tool : {"iptables", "ip6tables"})
        for (const char* chain : {kStatsInChain, kStatsOutChain})
            if (auto removed = remove_tagged_rules(tool, "filter", chain, watch_tag(id), runner); !removed)
                return removed;
    return execute_sql(database_path, "DELETE FROM traffic_watchers WHERE id = " + std::to_string(id) + ";");
}

WatchTagCounters parse_watch_counters(std::string_view save_output) {
    WatchTagCounters counters;
    for (std::string_view line : split_lines(save_output)) {
        const std::size_t at = line.find(kWatchTagPrefix);
        if (at == std::string_view::npos) continue;
        // The tag ends with its digits: the tools print the comment with or without quotes.
        std::size_t end = at + kWatchTagPrefix.size();
        while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) ++end;
        // Taking all the digits keeps "vtwatch-1" apart from "vtwatch-12".
        const std::string tag(line.substr(at, end - at));
        const auto [packets, bytes] = bracket_counters(line).value_or(option_counters(line));
        // A tag seen for the first time starts at zero packets and bytes, so the first line is
        // added like the later ones.
        auto& sum = counters[tag];
        sum.first += packets;
        sum.second += bytes;
    }
    return counters;
}

Result<WatchTagCounters> read_iptables_watch_counters(const std::string& save_tool, const ProcessRunner& runner) {
    auto output = run_program_capture_through(runner, save_tool, {"-c"});
    if (!output) return fail(output.error());
    return parse_watch_counters(*output);
}

Result<WatcherCounters> read_traffic_watcher_counters(const std::vector<TrafficWatcher>& watchers,
                                                      std::uint64_t seconds, const ProcessRunner& runner) {
    // Without the rebuilds' lock: a refill changes the table in one commit, so a reading sees the
    // chains before or after it, and the monitor cycle never waits for a rebuild of the controls.
    auto ipv4 = read_iptables_watch_counters("iptables-save", runner);
    // One unreadable family fails the whole reading. Going on without it would pass off its
    // counters as zero, and the refresh would store those over the real totals.
    if (!ipv4) return fail(ipv4.error());
    auto ipv6 = read_iptables_watch_counters("ip6tables-save", runner);
    if (!ipv6) return fail(ipv6.error());
    const std::uint64_t divisor = seconds == 0 ? 1 : seconds;

    WatcherCounters counters;
    for (const TrafficWatcher& watcher : watchers) {
        const std::string tag = watch_tag(watcher.id);
        // A tag absent from the output, as for a disabled watcher or one left out of the rebuild,
        // reads as zero.
        const auto pair_of = [&](const WatchTagCounters& map) {
            const auto found = map.find(tag);
            return found == map.end() ? std::pair<std::uint64_t, std::uint64_t>{0, 0} : found->second;
        };
        const std::string family = to_lower_ascii(trim(watcher.family));
        std::pair<std::uint64_t, std::uint64_t> total{0, 0};
        if (family != "ipv6") total = pair_of(*ipv4);
        if (family != "ipv4") {
            const auto v6 = pair_of(*ipv6);
            total.first += v6.first;
            total.second += v6.second;
        }
        // A rebuild restarts the counters, so the total can be below the stored bytes; the
        // unsigned subtraction would then wrap to a huge number. With 10000 stored, a total of
        // 40000 after 60 seconds gives a rate of 500, and a total of 2000 gives 0.
        const std::uint64_t grown = total.second > watcher.total_bytes ? total.second - watcher.total_bytes : 0;
        counters[watcher.id] = WatcherCounterEntry{total.first, total.second, grown / divisor};
    }
    return counters;
}

Status refresh_traffic_watcher_counters(const std::string& database_path, std::uint64_t seconds,
                                        const ProcessRunner& runner) {
    auto watchers = list_traffic_watchers(database_path);
    if (!watchers) return fail(watchers.error());
    // With no watchers the save tools are not run at all.
    if (watchers->empty()) return ok();
    auto reading = read_traffic_watcher_counters(*watchers, seconds, runner);
    // The failure is not passed on, so the stored counters keep their last values and the caller
    // goes on as after a normal turn.
    if (!reading) return ok();
    for (const TrafficWatcher& watcher : *watchers) {
        const auto entry = reading->find(watcher.id);
        if (entry == reading->end()) continue;
        (void)update_traffic_watcher_counters(database_path, watcher.id, entry->second.packets, entry->second.bytes,
                                              entry->second.rate);
    }
    return ok();
}

}  // namespace castellavor
