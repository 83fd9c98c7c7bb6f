#pragma once

#include "network_controls/control_apply_report.hpp"
#include "storage/network_control_tables.hpp"
#include "util/process.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <string>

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

// The checks a limit passes before it is stored and before it is applied: an interface name
// that exists on this host, protocol "tcp" or "udp", a port from 1 to 65535, a unit of kbps,
// mbps or gbps (or their kbit, kbit/s forms) and a whole rate from 1 up to 1000 gbit. The
// error names the field.
Status check_speed_limit_rule(const SpeedLimitRule& rule);

// What one application did: its status text, and whether it put the root discipline on the
// interface (the interface had only the kernel's own) rather than finding ours in place.
struct SpeedLimitApplied {
    std::string status;
    bool added_root = false;
};

// Shapes the rule's IPv4 source port on its interface: makes sure the root discipline is ours
// (replacing only the kernel's default one, never a discipline someone else set up), then
// replaces the top class, the rule's class and its filter. The status is "applied egress speed
// limit of <rate> on <interface> port <port>", the error that of the checks or of the first
// failing command (earlier objects stay).
Result<SpeedLimitApplied> apply_speed_limit_rule(const SpeedLimitRule& rule,
                                                 const ProcessRunner& runner = real_process_runner());

// Takes the rule's filter and class off its interface so it stops shaping; a class or interface
// that is not there counts as removed. The root discipline and the top class stay.
Status remove_speed_limit_rule(const SpeedLimitRule& rule, const ProcessRunner& runner = real_process_runner());

// Applies every stored row in list order, enabled or not; a row without a slot takes one first.
// A row that fails its checks or whose commands fail is left out and the others still apply.
// Each outcome is stored with update_speed_limit_status (a failed store is passed over), and an
// interface whose root discipline was added is recorded. The error is the listing's.
Result<ControlApplyReport> apply_stored_speed_limits(const std::string& database_path,
                                                     const ProcessRunner& runner = real_process_runner());

// Removes the row's class and filter, and when it is the last limit of an interface whose root
// discipline the node added, that discipline too; then the row. When a removal fails the row is
// kept and the error returned, so the operator can see and retry it. An unknown id deletes nothing.
Status delete_speed_limit_rule(const std::string& database_path, std::int64_t id,
                               const ProcessRunner& runner = real_process_runner());

}  // namespace castellavor
