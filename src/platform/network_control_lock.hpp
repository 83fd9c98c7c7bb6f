#pragma once

#include <mutex>

namespace castellavor {

// Held around every firewall and traffic-control rebuild of the network controls (watchers,
// connection limit, speed limits, forwarding, source-address rules) and around the counter
// reading: two rebuilds that interleave their flushes and appends would leave a chain holding
// rules of both, rules missing, or a jump inserted twice. Recursive, so one rebuild may call
// another public operation that takes it too.
std::unique_lock<std::recursive_mutex> lock_network_controls();

}  // namespace castellavor
