#pragma once

#include "app/app_context.hpp"
#include "backups/monitor_analytics.hpp"
#include "server/http_message.hpp"

#include <nlohmann/json.hpp>

namespace castellavor {

// The whole record as one JSON document: members of every object in byte order of their
// names, absent values as null.
nlohmann::json monitor_analytics_json(const MonitorAnalytics& analytics);

// GET /admin/monitors/history.json: 200 with the document, or 400 {"error": <load error>}.
HttpResponse handle_monitor_history_json(const AppContext& context, const HttpRequest& request);

}  // namespace castellavor
