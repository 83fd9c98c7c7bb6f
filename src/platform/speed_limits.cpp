/*
 * Shapes outgoing traffic per source port by running tc. Applying a rule puts an htb root, a
 * shared top class, a class holding the rate and a u32 filter on its interface; removing one takes
 * off the last two. Class and filter names come from the rule id alone, so removal finds what an
 * earlier application made without any stored state. Applying stored rows and deleting a row wrap
 * these two steps around the speed_limits table, and tc state is changed under the network control
 * lock.
 */
#include "platform/speed_limits.hpp"

#include "platform/network_control_lock.hpp"
#include "storage/sql_runner.hpp"
#include "util/text.hpp"

#include <cstdio>

namespace castellavor {
namespace {

constexpr std::int64_t kHighestLimitId = 0xfff;        // u32 filter nodes are 12 bits
constexpr std::int64_t kDefaultClassMinor = 0x999;     // tc reads "default 999" as hexadecimal
constexpr const char* kRootHandle = "1:";

std::string interface_of(const SpeedLimitRule& rule) { return std::string(trim(rule.interface_name)); }

// tc reads "kbps" as kilobytes per second, eight times "kbit", while here the "bps" units are
// taken as bits: " Mbps " and "mbit/s" both become "mbit".
std::string normalized_unit(std::string_view unit) {
    const std::string lower = to_lower_ascii(trim(unit));
    for (const char* prefix : {"k", "m", "g"}) {
        const std::string base = std::string(prefix) + "bit";
        if (lower == std::string(prefix) + "bps" || lower == base || lower == base + "/s") return base;
    }
    return lower;
}

Status run_tc(const ProcessRunner& runner, ArgList args) { return run_program_through(runner, "tc", std::move(args)); }

// The kernel refuses to "replace" an htb root with an htb root ("Change operation not supported"),
// so from the second application on the replace fails; the discipline already in place is just
// as wanted, so that refusal is no failure.
Status ensure_root_discipline(const ProcessRunner& runner, const std::string& interface) {
    auto replaced = run_tc(runner, {"qdisc", "replace", "dev", interface, "root", "handle", kRootHandle, "htb",
                                    "default", "999"});
    if (replaced) return replaced;
    // A refused replace counts as success only when the discipline in place is htb with handle 1:
    // and default class 0x999. Otherwise the classes and filter would build on a different root,
    // so the error of the replace is returned, even if the show failed too.
    auto shown = run_program_capture_through(runner, "tc", {"qdisc", "show", "dev", interface, "root"});
    if (shown && trim(*shown).starts_with("qdisc htb 1: root ") && shown->find(" default 0x999 ") != std::string::npos)
        return ok();
    return replaced;
}

}  // namespace

Result<SpeedLimitHandles> speed_limit_handles(std::int64_t id) {
    if (id < 1 || id > kHighestLimitId)
        return fail("speed limit rule id " + std::to_string(id) + " is out of range for traffic control (1 to " +
                    std::to_string(kHighestLimitId) + ")");
    // Id 2356 gives 2456 (0x998). Id 2357 would give 2457 (0x999), so it and all later ids move up
    // one, from 0x99a onwards, which keeps the minors distinct. Id 1 becomes "1:65" with filter
    // "800::1".
    std::int64_t minor = id + 100;
    if (minor >= kDefaultClassMinor) ++minor;
    const auto hex = [](std::int64_t value) {
        char text[24];
        std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
        return std::string(text);
    };
    return SpeedLimitHandles{"1:" + hex(minor), "800::" + hex(id)};
}

std::string speed_limit_rate_text(const SpeedLimitRule& rule) {
    return std::to_string(rule.rate_value) + normalized_unit(rule.rate_unit);
}

Result<std::string> apply_speed_limit_rule(const SpeedLimitRule& rule, const ProcessRunner& runner) {
    const std::string interface = interface_of(rule);
    if (interface.empty()) return fail("speed limit rule needs an interface name");
    // tc takes no "--"; a name that reads as an option is refused instead.
    if (interface.starts_with('-')) return fail("speed limit rule has an invalid interface name");
    auto handles = speed_limit_handles(rule.id);
    if (!handles) return fail(handles.error());
    const std::string rate = speed_limit_rate_text(rule);
    const std::string port = std::to_string(rule.port);
    const std::string ip_protocol = to_lower_ascii(rule.protocol) == "udp" ? "17" : "6";

    const auto lock = lock_network_controls();
    if (auto root = ensure_root_discipline(runner, interface); !root) return fail(root.error());
    // Order matters: the rule's class needs its parent 1:1, and the filter's flowid names the
    // rule's class. The top class gets 1000gbit so that the rule's own rate is what limits. The
    // port is matched as source port because it is the local end of outgoing traffic.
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
    return "applied egress speed limit of " + rate + " on " + interface + " port " + port;
}

Status remove_speed_limit_rule(const SpeedLimitRule& rule, const ProcessRunner& runner) {
    const std::string interface = interface_of(rule);
    auto handles = speed_limit_handles(rule.id);
    // Such a rule was never installed.
    if (interface.empty() || interface.starts_with('-') || !handles) return ok();

    // The filter goes before the class because the kernel refuses to delete a class that a filter
    // still points to.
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
    // Blank output from a successful show means the class does not exist, so a repeated removal
    // ends here.
    if (is_blank(*classes)) return ok();
    return run_tc(runner, {"class", "del", "dev", interface, "classid", handles->class_id});
}

Result<std::string> apply_stored_speed_limits(const std::string& database_path, const ProcessRunner& runner) {
    auto rules = list_speed_limits(database_path);
    if (!rules) return fail(rules.error());
    // apply_speed_limit_rule takes this lock again while it is held here, so it has to be
    // re-entrant. Holding it across the loop keeps other holders out between rows.
    const auto lock = lock_network_controls();
    std::string flash = "speed_limits_applied";
    for (const SpeedLimitRule& rule : *rules) {
        auto applied = apply_speed_limit_rule(rule, runner);
        // A later success does not reset this: with rows failing, working and failing, the flash
        // is the third row's error.
        if (!applied) flash = applied.error();
        (void)update_speed_limit_status(database_path, rule.id, applied.has_value(),
                                        applied ? *applied : applied.error());
    }
    return flash;
}

Status delete_speed_limit_rule(const std::string& database_path, std::int64_t id, const ProcessRunner& runner) {
    auto rules = list_speed_limits(database_path);
    if (!rules) return fail(rules.error());
    const auto lock = lock_network_controls();
    // The stored row supplies the interface name, so the tc objects have to go first; once the row
    // is deleted, nothing here would tell where they are.
    for (const SpeedLimitRule& rule : *rules)
        if (rule.id == id)
            if (auto removed = remove_speed_limit_rule(rule, runner); !removed) return removed;
    return execute_sql(database_path, "DELETE FROM speed_limits WHERE id = " + std::to_string(id) + ";");
}

}  // namespace castellavor
