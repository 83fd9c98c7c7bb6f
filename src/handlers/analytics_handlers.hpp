#pragma once

#include "app/app_context.hpp"
#include "http/http_message.hpp"

#include <string>
#include <string_view>

namespace castellavor {

// GET /admin/monitors/history.json: 200 with the document, or 400 {"error": <load error>}, or 503
// {"error", "preparing": true, "prepared_percent"} while the span's history is still being read in.
HttpResponse handle_monitor_history_json(const AppContext& context, const HttpRequest& request);

// GET /admin/monitors/export.<format>: a monitor's history as a CSV, PDF or XLSX attachment
// named after the slug of its check id. 400 {"error": ...} for a load error or an unknown
// format, 500 for a failed XLSX build, 503 as the history endpoint while the span is prepared.
HttpResponse handle_monitor_export(const AppContext& context, const HttpRequest& request, std::string_view format,
                                   const std::string& xlsx_staging_parent);

// The same with the service's own staging directory.
HttpResponse handle_monitor_export(const AppContext& context, const HttpRequest& request, std::string_view format);

}  // namespace castellavor
