#pragma once

#include "storage/network_control_tables.hpp"
#include "util/process.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <string>

namespace castellavor {

// Where a limit lives under the interface's root discipline "1:" (htb, default class 999).
struct SpeedLimitHandles {
    std::string class_id;       // "1:<minor>", the minor in hexadecimal as tc reads it
    std::string filter_handle;  // "800::<node>", a fixed u32 node so re-applying replaces it
};

// The class minor is the id plus 100, counted past tc's hexadecimal 999 of the default class so
// that no limit ever takes in unclassified traffic; the filter node is the id. Ids outside
// 1 to 4095 (the u32 node range) are refused.
Result<SpeedLimitHandles> speed_limit_handles(std::int64_t id);

// The rate as tc takes it: the value followed by the unit, "kbps"/"kbit/s" and the like
// normalised to "kbit", "mbit" or "gbit"; another unit is kept, lower-cased.
std::string speed_limit_rate_text(const SpeedLimitRule& rule);

// Shapes the rule's IPv4 source port on its interface: replaces the root discipline, the top
// class, the rule's class and its filter. The value is "applied egress speed limit of <rate> on
// <interface> port <port>", the error the first failing command's (earlier objects stay).
Result<std::string> apply_speed_limit_rule(const SpeedLimitRule& rule,
                                           const ProcessRunner& runner = real_process_runner());

// Takes the rule's filter and class off its interface so it stops shaping; a class or interface
// that is not there counts as removed. The root discipline and the top class stay.
Status remove_speed_limit_rule(const SpeedLimitRule& rule, const ProcessRunner& runner = real_process_runner());

// Applies every stored row in list order, enabled or not, and records each outcome with
// update_speed_limit_status (a failed store is passed over). The value is the flash:
// "speed_limits_applied" when every row worked, else the error of the last failing row; the
// error is the listing's.
Result<std::string> apply_stored_speed_limits(const std::string& database_path,
                                              const ProcessRunner& runner = real_process_runner());

// Removes the row's traffic-control objects, then the row. When the removal fails the row is
// kept and the error returned, so the operator can see and retry it. An unknown id deletes nothing.
Status delete_speed_limit_rule(const std::string& database_path, std::int64_t id,
                               const ProcessRunner& runner = real_process_runner());

}  // namespace castellavor
