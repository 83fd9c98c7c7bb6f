#pragma once

#include "network_controls/control_apply_report.hpp"
#include "storage/network_control_tables.hpp"
#include "util/process.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace castellavor {

// Slots 1 to 4095: a u32 filter node number has 12 bits. Rows reuse the slots of deleted rows,
// so however many limits were ever created, the live ones fit.
inline constexpr std::uint16_t kHighestSpeedLimitSlot = 0xfff;

// Where a limit lives under the interface's root discipline "1:" (htb, default class 999).
struct SpeedLimitHandles {
    std::string class_id;       // "1:<minor>", the minor in hexadecimal as tc reads it
    std::string filter_handle;  // "800::<node>", a fixed u32 node so re-applying replaces it
};

// The class minor is the slot plus 100, counted past tc's hexadecimal 999 of the default class
// so that no limit ever takes in unclassified traffic; the filter node is the slot. Slots
// outside 1 to 4095 are refused.
Result<SpeedLimitHandles> speed_limit_handles(std::uint16_t slot);

// The rate as tc takes it: the value followed by the unit, "kbps"/"kbit/s" and the like
// normalised to "kbit", "mbit" or "gbit".
std::string speed_limit_rate_text(const SpeedLimitRule& rule);

// The checks a limit passes before it is stored and before it is applied: an interface name the
// kernel could hold (it need not exist yet), protocol "tcp" or "udp", a port from 1 to 65535, a
// unit of kbps, mbps or gbps (or their kbit, kbit/s forms) and a whole rate from 1 up to 1000
// gbit. The error names the field.
Status check_speed_limit_rule(const SpeedLimitRule& rule);

// The status of a limit whose interface is not there: "waiting for interface <name>".
std::string speed_limit_waiting_text(const std::string& interface);
bool is_speed_limit_waiting(const SpeedLimitRule& rule);

// How an application found the interface's root discipline.
enum class SpeedLimitRoot {
    added,  // it had only the kernel's own, and ours went in
    found,  // ours (htb 1:, default class 999) was there already
    none,   // no interface yet: nothing was done
};

// What one application did: its status text and the root discipline.
struct SpeedLimitApplied {
    std::string status;
    SpeedLimitRoot root = SpeedLimitRoot::none;
    bool waiting() const { return root == SpeedLimitRoot::none; }
};

// Shapes the rule's IPv4 source port on its interface: makes sure the root discipline is ours
// (replacing only the kernel's default one, never a discipline someone else set up), then
// replaces the top class, the rule's class and its filter. The status is "applied egress speed
// limit of <rate> on <interface> port <port>"; without the interface it is the waiting text and
// nothing runs. The error is that of the checks or of the first failing command (earlier
// objects stay).
Result<SpeedLimitApplied> apply_speed_limit_rule(const SpeedLimitRule& rule,
                                                 const ProcessRunner& runner = real_process_runner());

// Takes the rule's filter and class off its interface so it stops shaping; a class or interface
// that is not there counts as removed. The root discipline and the top class stay.
Status remove_speed_limit_rule(const SpeedLimitRule& rule, const ProcessRunner& runner = real_process_runner());

// Whether an application takes over the node's root disciplines it finds but has not recorded:
// at start-up, those an earlier version of the node added (it kept no record of them).
enum class FoundRoots { left_unrecorded, recorded };

// Applies every stored row in list order, enabled or not; a row without a slot takes one first.
// A row that fails its checks or whose commands fail is left out and the others still apply; a
// row whose interface is not there waits for it (SpeedLimitInterfaceWatch applies it then).
// Each outcome is stored with update_speed_limit_status (a failed store is passed over), and an
// interface whose root discipline was added (or, with FoundRoots::recorded, found) is recorded.
// The error is the listing's.
Result<ControlApplyReport> apply_stored_speed_limits(const std::string& database_path,
                                                     const ProcessRunner& runner = real_process_runner(),
                                                     FoundRoots found_roots = FoundRoots::left_unrecorded);

// Stores a new limit that passed its checks, "pending" until the next application, or waiting
// when its interface is not there yet. The id, and whether it waits.
struct SpeedLimitSaved {
    std::int64_t id = 0;
    bool waiting = false;
};
Result<SpeedLimitSaved> save_speed_limit_rule(const std::string& database_path, const SpeedLimitRule& rule);

// Follows the interfaces the limits name, whose interface may come and go (a tunnel's): when one
// appears, the limits waiting for it are applied; when one goes, the limits that were in force on
// it wait for it again, and when it comes back (or another of the name replaces it) they are
// applied again. It reads the table again only after the limits changed in this process.
class SpeedLimitInterfaceWatch {
public:
    explicit SpeedLimitInterfaceWatch(std::string database_path, ProcessRunner runner = real_process_runner());
    // One look at every named interface, acting on what changed since the last one.
    void look_once();

private:
    void reload_rules();
    void follow_interface(const std::string& interface, unsigned index);

    std::string database_path_;
    ProcessRunner runner_;
    std::uint64_t rules_generation_ = 0;
    bool rules_loaded_ = false;
    std::vector<SpeedLimitRule> rules_;
    std::map<std::string, unsigned> indexes_seen_;  // interface -> its index at the last look (0: none)
};

// Looks once a second, for the life of the service (in the thread that calls it).
[[noreturn]] void watch_speed_limit_interfaces(const std::string& database_path);

// Removes the row's class and filter, and when it is the last limit of an interface whose root
// discipline the node added, that discipline too; then the row. When a removal fails the row is
// kept and the error returned, so the operator can see and retry it. An unknown id deletes nothing.
Status delete_speed_limit_rule(const std::string& database_path, std::int64_t id,
                               const ProcessRunner& runner = real_process_runner());

}  // namespace castellavor
