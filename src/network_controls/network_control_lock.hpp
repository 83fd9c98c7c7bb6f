#pragma once

#include <mutex>

namespace castellavor {

// Held around the firewall and traffic-control commands of the network controls (rebuilds,
// single removals): two rebuilds that interleave their flushes and appends would leave a chain
// holding rules of both, rules missing, or a jump inserted twice. It is held only while such
// commands run: never across database work, and never across the source-address engine. The
// monitor cycle's counter reading does not take it (a refill changes a table in one commit), so
// no rebuild ever makes the cycle wait. Recursive, so one rebuild may call another public
// operation that takes it too.
std::unique_lock<std::recursive_mutex> lock_network_controls();

// The tables whose list, apply and status store must not interleave with another of the same
// table (an apply working from an older list would put back what a delete just removed).
enum class ControlTable { traffic_watchers, speed_limits, tcp_conn_limit, port_forwards, source_ip_rules };

// One lock per table, held across listing, applying and storing the outcome, and across a
// delete. The monitor cycle never takes these, so a slow apply of one table delays only the
// forms of that table.
std::unique_lock<std::mutex> lock_control_table(ControlTable table);

}  // namespace castellavor
