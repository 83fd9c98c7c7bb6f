#pragma once

#include "util/result.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace castellavor {

// Row records of the network-control tables, fields in column order. The member initialisers
// are the fall-backs a reader takes for a missing or mistyped value.

// A packet and byte counter on a port. `enabled` is on for any value but 0.
struct TrafficWatcher {
    std::int64_t id = 0;
    std::string label;
    std::string family;
    std::string direction;
    std::string protocol;
    std::string source_ip;
    std::uint16_t target_port = 0;
    bool enabled = false;
    std::uint64_t last_packets = 0;
    std::uint64_t last_bytes = 0;
    std::uint64_t total_packets = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t current_bps = 0;
    std::uint64_t created_at_unix = 0;
    std::uint64_t updated_at_unix = 0;
    std::string last_status;  // "active", "disabled", or why the watcher is not counting

    bool operator==(const TrafficWatcher&) const = default;
};

// An egress rate limit. `enabled` and `applied` are on for any value but 0.
struct SpeedLimitRule {
    std::int64_t id = 0;
    std::string interface_name;
    std::string protocol;
    std::uint16_t port = 0;
    std::uint64_t rate_value = 0;
    std::string rate_unit;
    bool enabled = false;
    bool applied = false;
    std::string last_status;
    std::uint64_t created_at_unix = 0;
    std::uint64_t updated_at_unix = 0;
    // Which of the interface's traffic-control classes and filters is the rule's; 0 until one
    // is taken. Kept with the row, so a delete removes exactly what the rule installed.
    std::uint16_t tc_slot = 0;

    bool operator==(const SpeedLimitRule&) const = default;
};

// The single row (id 1) of the per-source TCP connection limit. `enabled` is on for any value but 0.
struct TcpConnLimit {
    std::int64_t id = 1;
    bool enabled = false;
    std::uint16_t target_port = 443;
    std::uint32_t limit_per_ip = 150;
    std::string last_status = "not_applied";
    std::uint64_t updated_at_unix = 0;

    bool operator==(const TcpConnLimit&) const = default;
};

// A port-forwarding rule. `enabled` is on for any value but 0.
struct PortForwardRule {
    std::int64_t id = 0;
    std::string label;
    std::string family = "ipv4";
    std::string protocol = "tcp";
    std::string interface_name;
    std::string source_ip;
    std::uint16_t listen_port = 0;
    std::string target_host;
    std::uint16_t target_port = 0;
    bool enabled = false;
    std::string last_status = "pending";
    std::uint64_t created_at_unix = 0;
    std::uint64_t updated_at_unix = 0;

    bool operator==(const PortForwardRule&) const = default;
};

// A source-address rule. `enabled` is on only for exactly 1.
struct SourceIpRule {
    std::int64_t id = 0;
    std::string label;
    std::string family = "ipv4";
    std::string protocol = "all";
    std::uint16_t match_port = 0;
    std::string interface_name;
    std::string destination_ip;
    std::string source_ip;
    std::string translate_ip;
    bool enabled = false;
    std::string last_status;
    std::uint64_t created_at_unix = 0;
    std::uint64_t updated_at_unix = 0;

    bool operator==(const SourceIpRule&) const = default;
};

// The lists hold every row, newest first (created_at_unix, then id, descending).
Result<std::vector<TrafficWatcher>> list_traffic_watchers(const std::string& database_path);
Result<std::vector<SpeedLimitRule>> list_speed_limits(const std::string& database_path);
Result<std::vector<PortForwardRule>> list_port_forward_rules(const std::string& database_path);
Result<std::vector<SourceIpRule>> list_source_ip_rules(const std::string& database_path);

// Inserts a new row from the record (its id, counters, status and times are not used: counters
// start at 0, the status is empty, both times are now); the value is the new row's id.
Result<std::int64_t> insert_traffic_watcher(const std::string& database_path, const TrafficWatcher& watcher);
Result<std::int64_t> insert_port_forward_rule(const std::string& database_path, const PortForwardRule& rule);
Result<std::int64_t> insert_source_ip_rule(const std::string& database_path, const SourceIpRule& rule);

// The same for a speed limit, which also takes the lowest traffic-control slot from 1 to
// `highest_slot` that no other row holds, in the same statement; when every slot is held the
// error is "no free traffic-control slot: delete a speed limit first (at most <highest_slot>)".
Result<std::int64_t> insert_speed_limit(const std::string& database_path, const SpeedLimitRule& rule,
                                        std::uint16_t highest_slot);

// Gives a row that holds no slot yet (one stored by an earlier version) the lowest free one; the
// value is the row's slot afterwards, 0 when the row is gone or every slot is held.
Result<std::uint16_t> claim_speed_limit_slot(const std::string& database_path, std::int64_t id,
                                             std::uint16_t highest_slot);

// Interfaces whose root queueing discipline the speed limits added (as opposed to one found in
// place), so that removing the last limit of an interface takes away only what the node put there.
Result<std::vector<std::string>> list_speed_limit_roots(const std::string& database_path);
Status record_speed_limit_root(const std::string& database_path, const std::string& interface_name);
Status forget_speed_limit_root(const std::string& database_path, const std::string& interface_name);

// Stores the outcome of a rebuild for many watchers at once, as one transaction.
Status update_traffic_watcher_statuses(const std::string& database_path,
                                       const std::vector<std::pair<std::int64_t, std::string>>& statuses);

// Stores a watcher's counters read from the firewall: packets and bytes go into both the last
// and the total columns, the rate into current_bps; stamps updated_at_unix.
Status update_traffic_watcher_counters(const std::string& database_path, std::int64_t id, std::uint64_t packets,
                                       std::uint64_t bytes, std::uint64_t rate);

// Records the outcome of applying a rule; stamps updated_at_unix.
Status update_speed_limit_status(const std::string& database_path, std::int64_t id, bool applied,
                                 const std::string& last_status);
Status update_source_ip_rule_status(const std::string& database_path, std::int64_t id,
                                    const std::string& last_status);

// Row 1, or the fall-back record when the row is missing.
Result<TcpConnLimit> load_tcp_conn_limit(const std::string& database_path);

// Writes every field into row 1 (creating it when missing); the record's id is not used.
Status save_tcp_conn_limit(const std::string& database_path, const TcpConnLimit& limit);

}  // namespace castellavor
