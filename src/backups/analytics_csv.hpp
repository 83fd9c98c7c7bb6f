#pragma once

#include "backups/monitor_analytics.hpp"

#include <string>

namespace castellavor {

// The points as CSV: a header line, then one line per point; every line ends with "\n", the
// message and endpoint are always quoted (an absent endpoint as ""), absent latency is empty.
std::string render_analytics_csv(const MonitorAnalytics& analytics);

}  // namespace castellavor
