/*
 * Limits outgoing traffic per interface and source port with tc, and keeps the stored rows in step
 * with what the kernel holds. Each row has a slot from which its class and filter handles are
 * computed, so a row can be replaced or removed later without asking tc for its names. The classes
 * hang under a top class in an htb root that is told apart from other disciplines. Rows whose
 * interface is absent wait, and a polling watch applies them once it appears. Where both locks are
 * held, the table lock is taken before the network control lock.
 */
#include "network_controls/speed_limits.hpp"

#include "network_controls/network_control_lock.hpp"
#include "storage/sql_runner.hpp"
#include "util/net.hpp"
#include "util/text.hpp"
#include "util/text_split.hpp"

#include <net/if.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

namespace castellavor {
namespace {

constexpr std::int64_t kDefaultClassMinor = 0x999;  // tc reads "default 999" as hexadecimal
constexpr const char* kRootHandle = "1:";

// A tc unit and the largest value the limits take in it: together 1000 gbit, the top class.
struct RateUnit {
    const char* name;
    std::uint64_t largest;
};

std::string interface_of(const SpeedLimitRule& rule) { return std::string(trim(rule.interface_name)); }

// Every accepted spelling means bits per second: "mbps", "mbit" and "mbit/s" all give the entry
// "mbit". The translation matters because tc itself reads "mbps" as megabytes per second, eight
// times as much.
std::optional<RateUnit> rate_unit_of(std::string_view unit) {
    static constexpr RateUnit kUnits[] = {{"kbit", 1'000'000'000}, {"mbit", 1'000'000}, {"gbit", 1'000}};
    const std::string lower = to_lower_ascii(trim(unit));
    for (const RateUnit& known : kUnits) {
        const std::string base = known.name;
        const std::string bytes_style = base.substr(0, 1) + "bps";
        if (lower == bytes_style || lower == base || lower == base + "/s") return known;
    }
    return std::nullopt;
}

Status run_tc(const ProcessRunner& runner, ArgList args) { return run_program_through(runner, "tc", std::move(args)); }

// The root discipline as "tc qdisc show ... root" prints it: its kind and handle.
struct RootShown {
    std::string kind;
    std::string handle;
    bool ours = false;  // htb 1: with default class 999, as the limits set it up
};

Result<RootShown> shown_root(const ProcessRunner& runner, const std::string& interface) {
    auto shown = run_program_capture_through(runner, "tc", {"qdisc", "show", "dev", interface, "root"});
    // An error that begins with "failed to execute " means tc could not be started and keeps its
    // text; the others are marked as coming from tc.
    if (!shown) return fail(shown.error().starts_with("failed to execute ") ? shown.error() : "tc: " + shown.error());
    const std::vector<std::string_view> lines = split_lines(*shown);
    const std::string_view line = lines.empty() ? std::string_view() : trim(lines.front());
    const std::vector<std::string_view> words = split_white_space(line);
    RootShown root;
    // For "qdisc htb 1: root refcnt 2 r2q 10 default 0x999" the kind is "htb" and the handle "1:".
    // With no output both stay empty, which ensure_root_discipline treats like the kernel's own
    // discipline.
    if (words.size() >= 3 && words[0] == "qdisc") {
        root.kind = std::string(words[1]);
        root.handle = std::string(words[2]);
    }
    root.ours = root.kind == "htb" && root.handle == kRootHandle && line.find(" default 0x999") != std::string_view::npos;
    return root;
}

// Puts our htb root on the interface when it has only the kernel's own discipline (handle 0:, or
// none shown); keeps ours; refuses to replace a discipline someone else set up.
Result<SpeedLimitRoot> ensure_root_discipline(const ProcessRunner& runner, const std::string& interface) {
    auto root = shown_root(runner, interface);
    if (!root) return fail(root.error());
    if (root->ours) return SpeedLimitRoot::found;
    if (!root->handle.empty() && root->handle != "0:")
        return fail("speed limit interface " + interface + " already has a queueing discipline of its own (" +
                    root->kind + " " + root->handle + "), which the node leaves in place");
    if (auto added = run_tc(runner, {"qdisc", "replace", "dev", interface, "root", "handle", kRootHandle, "htb",
                                     "default", "999"});
        !added)
        return fail(added.error());
    // Callers have to tell added from found: an added root is recorded, and deleting the last rule
    // of an interface takes down only a recorded one.
    return SpeedLimitRoot::added;
}

// Takes our root discipline (and with it the top class) off the interface; anything else there,
// or no interface at all, is left alone.
Status remove_root_discipline(const ProcessRunner& runner, const std::string& interface) {
    auto root = shown_root(runner, interface);
    if (!root || !root->ours) return ok();
    return run_tc(runner, {"qdisc", "del", "dev", interface, "root"});
}

// Gives a row stored without a slot the lowest free one.
Status ensure_slot(const std::string& database_path, SpeedLimitRule& rule) {
    // Zero stands for no slot. The claimed number is also written into the caller's rule, because
    // the handles are computed from it right afterwards.
    if (rule.tc_slot != 0) return ok();
    auto claimed = claim_speed_limit_slot(database_path, rule.id, kHighestSpeedLimitSlot);
    if (!claimed) return fail(claimed.error());
    if (*claimed == 0)
        return fail("no free traffic-control slot: delete a speed limit first (at most " +
                    std::to_string(kHighestSpeedLimitSlot) + ")");
    rule.tc_slot = *claimed;
    return ok();
}

constexpr std::string_view kWaitingPrefix = "waiting for interface ";

// Bumped whenever this process changes the table, so the interface watch reads it again.
std::atomic<std::uint64_t> g_speed_limits_generation{1};

void note_speed_limits_changed() { ++g_speed_limits_generation; }

// Applies one row and stores its outcome; the interface's root discipline is recorded when the
// application added it (or found it, when found ones are taken over).
Result<SpeedLimitApplied> apply_and_store(const std::string& database_path, SpeedLimitRule& rule,
                                          const ProcessRunner& runner, FoundRoots found_roots) {
    const Result<SpeedLimitApplied> applied = [&]() -> Result<SpeedLimitApplied> {
        if (auto checked = check_speed_limit_rule(rule); !checked) {
            // A row left out is not in force: what an earlier version put in for it stops shaping.
            (void)remove_speed_limit_rule(rule, runner);
            return fail(checked.error());
        }
        if (auto slot = ensure_slot(database_path, rule); !slot) return fail(slot.error());
        return apply_speed_limit_rule(rule, runner);
    }();
    if (applied && (applied->root == SpeedLimitRoot::added ||
                    (applied->root == SpeedLimitRoot::found && found_roots == FoundRoots::recorded)))
        (void)record_speed_limit_root(database_path, interface_of(rule));
    // Waiting is a successful result but not an applied one: the row is stored as not in force,
    // with the waiting text that the watch looks for.
    const bool in_force = applied && !applied->waiting();
    (void)update_speed_limit_status(database_path, rule.id, in_force, applied ? applied->status : applied.error());
    return applied;
}

}  // namespace

// The class number is the slot plus 100, which keeps it clear of the top class 1:1. Both handles
// are written in hexadecimal, as tc reads them: slot 1 gives class "1:65" and filter "800::1".
Result<SpeedLimitHandles> speed_limit_handles(std::uint16_t slot) {
    if (slot < 1 || slot > kHighestSpeedLimitSlot)
        return fail("speed limit slot " + std::to_string(slot) + " is out of range for traffic control (1 to " +
                    std::to_string(kHighestSpeedLimitSlot) + ")");
    std::int64_t minor = slot + 100;
    // No rule may land on the default class, or unmatched traffic would share its rate. Slot 2356
    // gives 2456, hex 998; slot 2357 would give 2457, hex 999, and moves on to 99a. Later slots
    // move by one as well, so no two slots meet.
    if (minor >= kDefaultClassMinor) ++minor;
    const auto hex = [](std::int64_t value) {
        char text[24];
        std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
        return std::string(text);
    };
    return SpeedLimitHandles{"1:" + hex(minor), "800::" + hex(slot)};
}

std::string speed_limit_rate_text(const SpeedLimitRule& rule) {
    const std::optional<RateUnit> unit = rate_unit_of(rule.rate_unit);
    return std::to_string(rule.rate_value) + (unit ? unit->name : to_lower_ascii(trim(rule.rate_unit)));
}

Status check_speed_limit_rule(const SpeedLimitRule& rule) {
    const std::string interface = interface_of(rule);
    if (interface.empty()) return fail("speed limit rule needs an interface name");
    if (!is_interface_name(interface)) return fail("speed limit interface name is not a valid interface name");
    const std::string protocol = to_lower_ascii(trim(rule.protocol));
    if (protocol != "tcp" && protocol != "udp") return fail("speed limit protocol must be tcp or udp");
    if (rule.port == 0) return fail("speed limit port must be from 1 to 65535");
    const std::optional<RateUnit> unit = rate_unit_of(rule.rate_unit);
    if (!unit) return fail("speed limit rate unit must be kbps, mbps or gbps");
    // The bound depends on the unit, so that no rule exceeds the 1000gbit top class: 1000 gbps
    // passes, 1001 gbps is refused.
    if (rule.rate_value < 1 || rule.rate_value > unit->largest)
        return fail("speed limit rate must be a whole number from 1 to " + std::to_string(unit->largest) + " " +
                    std::string(1, unit->name[0]) + "bps");
    return ok();
}

std::string speed_limit_waiting_text(const std::string& interface) { return std::string(kWaitingPrefix) + interface; }

// The state is read back from the status text, so that text has to come from
// speed_limit_waiting_text; with other wording the watch would overlook the row.
bool is_speed_limit_waiting(const SpeedLimitRule& rule) { return rule.last_status.starts_with(kWaitingPrefix); }

Result<SpeedLimitApplied> apply_speed_limit_rule(const SpeedLimitRule& rule, const ProcessRunner& runner) {
    if (auto checked = check_speed_limit_rule(rule); !checked) return fail(checked.error());
    auto handles = speed_limit_handles(rule.tc_slot);
    if (!handles) return fail(handles.error());
    const std::string interface = interface_of(rule);
    // Looked up in the caller's network namespace, as tc would.
    if (::if_nametoindex(interface.c_str()) == 0)
        return SpeedLimitApplied{speed_limit_waiting_text(interface), SpeedLimitRoot::none};
    const std::string rate = speed_limit_rate_text(rule);
    const std::string port = std::to_string(rule.port);
    const std::string ip_protocol = to_lower_ascii(trim(rule.protocol)) == "udp" ? "17" : "6";

    // Held from the look at the root to the last command, so that no other holder of this lock can
    // change the root in between.
    const auto lock = lock_network_controls();
    auto root = ensure_root_discipline(runner, interface);
    if (!root) return fail(root.error());
    // The order matters: the top class, the rule's class under it, then the filter that points to
    // that class. "replace" creates or changes, so a row can be applied again. Rate and ceil are
    // equal, so a class cannot borrow beyond its limit. The filter matches the source port, which
    // is the local port of traffic this host sends.
    const ArgList commands[] = {
        {"class", "replace", "dev", interface, "parent", kRootHandle, "classid", "1:1", "htb", "rate", "1000gbit",
         "ceil", "1000gbit"},
        {"class", "replace", "dev", interface, "parent", "1:1", "classid", handles->class_id, "htb", "rate", rate,
         "ceil", rate},
        {"filter", "replace", "dev", interface, "protocol", "ip", "parent", kRootHandle, "prio", "1", "handle",
         handles->filter_handle, "u32", "match", "ip", "protocol", ip_protocol, "0xff", "match", "ip", "sport", port,
         "0xffff", "flowid", handles->class_id},
    };
    for (const ArgList& command : commands)
        if (auto ran = run_tc(runner, command); !ran) return fail(ran.error());
    return SpeedLimitApplied{"applied egress speed limit of " + rate + " on " + interface + " port " + port, *root};
}

Status remove_speed_limit_rule(const SpeedLimitRule& rule, const ProcessRunner& runner) {
    const std::string interface = interface_of(rule);
    auto handles = speed_limit_handles(rule.tc_slot);
    // Such a rule was never installed; one an earlier version let in with a name the node now
    // refuses may have been.
    if (!is_kernel_interface_name(interface) || !handles) return ok();

    // The filter has to go before the class, because the kernel refuses to delete an htb class
    // that a filter still points to.
    const auto lock = lock_network_controls();
    // A filter that is missing is fine; the class check below tells whether anything is left.
    (void)run_tc(runner, {"filter", "del", "dev", interface, "parent", kRootHandle, "protocol", "ip", "prio", "1",
                          "handle", handles->filter_handle, "u32"});
    auto classes = run_program_capture_through(runner, "tc", {"class", "show", "dev", interface, "classid",
                                                              handles->class_id});
    if (!classes) {
        // tc itself could not run; otherwise the interface is gone, and its classes with it.
        if (classes.error().starts_with("failed to execute ")) return fail(classes.error());
        return ok();
    }
    // No output means the class was never there or is already gone, so removing the same rule
    // twice succeeds.
    if (is_blank(*classes)) return ok();
    return run_tc(runner, {"class", "del", "dev", interface, "classid", handles->class_id});
}

Result<ControlApplyReport> apply_stored_speed_limits(const std::string& database_path, const ProcessRunner& runner,
                                                     FoundRoots found_roots) {
    const auto table = lock_control_table(ControlTable::speed_limits);
    auto rules = list_speed_limits(database_path);
    if (!rules) return fail(rules.error());
    ControlApplyReport report;
    // A failing row is noted in the report and the loop goes on, so one bad row does not keep the
    // others from being applied.
    for (SpeedLimitRule& rule : *rules) {
        const Result<SpeedLimitApplied> applied = apply_and_store(database_path, rule, runner, found_roots);
        if (!applied) report.skip(rule.id, applied.error());
        else if (applied->waiting()) report.waiting.push_back(rule.id);
    }
    note_speed_limits_changed();
    return report;
}

// Stores the rule but runs no tc command. With the interface present, the limit takes effect when
// the stored rows are next applied; with it absent, the waiting status leaves the row to the
// watch.
Result<SpeedLimitSaved> save_speed_limit_rule(const std::string& database_path, const SpeedLimitRule& rule) {
    if (auto checked = check_speed_limit_rule(rule); !checked) return fail(checked.error());
    auto id = insert_speed_limit(database_path, rule, kHighestSpeedLimitSlot);
    if (!id) return fail(id.error());
    const std::string interface = interface_of(rule);
    const bool waiting = ::if_nametoindex(interface.c_str()) == 0;
    if (waiting) (void)update_speed_limit_status(database_path, *id, false, speed_limit_waiting_text(interface));
    note_speed_limits_changed();
    return SpeedLimitSaved{*id, waiting};
}

SpeedLimitInterfaceWatch::SpeedLimitInterfaceWatch(std::string database_path, ProcessRunner runner)
    : database_path_(std::move(database_path)), runner_(std::move(runner)) {}

void SpeedLimitInterfaceWatch::reload_rules() {
    // The counter is read before the table. A change that lands while the list is being read
    // leaves the remembered number behind the counter, so the next look reads again; the other
    // order could miss it.
    const std::uint64_t generation = g_speed_limits_generation.load();
    if (rules_loaded_ && generation == rules_generation_) return;
    auto rules = list_speed_limits(database_path_);
    if (!rules) return;  // tried again at the next look
    rules_ = std::move(*rules);
    rules_generation_ = generation;
    rules_loaded_ = true;
}

void SpeedLimitInterfaceWatch::look_once() {
    reload_rules();
    std::map<std::string, unsigned> indexes;
    for (const SpeedLimitRule& rule : rules_) {
        const std::string interface = interface_of(rule);
        if (is_interface_name(interface)) indexes.emplace(interface, ::if_nametoindex(interface.c_str()));
    }
    for (const auto& [interface, index] : indexes) follow_interface(interface, index);
    // Replaced only after the loop, because follow_interface compares with the previous look. On
    // the first look the map is still empty, so no interface counts as replaced.
    indexes_seen_ = std::move(indexes);
}

void SpeedLimitInterfaceWatch::follow_interface(const std::string& interface, unsigned index) {
    const auto seen = indexes_seen_.find(interface);
    // A new interface of the same name took the old one's place between two looks.
    const bool replaced = seen != indexes_seen_.end() && seen->second != 0 && index != 0 && seen->second != index;
    std::vector<SpeedLimitRule> due;
    for (const SpeedLimitRule& rule : rules_) {
        if (interface_of(rule) != interface) continue;
        // With the interface absent, applied rows are due to be marked waiting. With it present,
        // waiting rows are due, and applied ones only if the index changed, say from 4 to 9, since
        // their classes went with the old interface. A row that failed for another reason is not
        // due, so it is not tried again every second.
        if (index == 0 ? rule.applied : is_speed_limit_waiting(rule) || (rule.applied && replaced)) due.push_back(rule);
    }
    if (due.empty()) return;
    const auto table = lock_control_table(ControlTable::speed_limits);
    // A vanished interface needs only a new status, as its classes went with it. For one that is
    // present, a root found in place is not recorded as added by the limits.
    for (SpeedLimitRule& rule : due) {
        if (index == 0) (void)update_speed_limit_status(database_path_, rule.id, false, speed_limit_waiting_text(interface));
        else (void)apply_and_store(database_path_, rule, runner_, FoundRoots::left_unrecorded);
    }
    // Makes the next look read the statuses just stored; otherwise the cached rows would be due
    // again at each look.
    note_speed_limits_changed();
}

void watch_speed_limit_interfaces(const std::string& database_path) {
    SpeedLimitInterfaceWatch watch(database_path);
    for (;;) {
        watch.look_once();
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

Status delete_speed_limit_rule(const std::string& database_path, std::int64_t id, const ProcessRunner& runner) {
    const auto table = lock_control_table(ControlTable::speed_limits);
    auto rules = list_speed_limits(database_path);
    if (!rules) return fail(rules.error());
    const auto rule = std::ranges::find(*rules, id, &SpeedLimitRule::id);
    if (rule != rules->end()) {
        // The kernel's state goes first and the row last: if tc fails, the row and its slot are
        // still there and the deletion can be tried again.
        if (auto removed = remove_speed_limit_rule(*rule, runner); !removed) return removed;
        const std::string interface = interface_of(*rule);
        const bool last_on_interface = std::ranges::none_of(*rules, [&](const SpeedLimitRule& other) {
            return other.id != id && interface_of(other) == interface;
        });
        auto roots = list_speed_limit_roots(database_path);
        if (!roots) return fail(roots.error());
        if (last_on_interface && std::ranges::find(*roots, interface) != roots->end()) {
            const auto lock = lock_network_controls();
            if (auto removed = remove_root_discipline(runner, interface); !removed) return removed;
            // Forgotten only after the removal has reported no error, so a failed one leaves the
            // record for the next try.
            if (auto forgotten = forget_speed_limit_root(database_path, interface); !forgotten) return forgotten;
        }
    }
    auto deleted = execute_sql(database_path, "DELETE FROM speed_limits WHERE id = " + std::to_string(id) + ";");
    note_speed_limits_changed();
    return deleted;
}

}  // namespace castellavor
