#pragma once

#include "backups/monitor_analytics.hpp"
#include <nlohmann/json_fwd.hpp>

#include <nlohmann/json_fwd.hpp>

namespace castellavor {

// The whole record as one JSON document: members of every object in byte order of their
// names, absent values as null.
nlohmann::json monitor_analytics_json(const MonitorAnalytics& analytics);


}  // namespace castellavor
