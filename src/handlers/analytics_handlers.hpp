#pragma once

#include "app/app_context.hpp"
#include "http/http_message.hpp"
#include "model/ui_language.hpp"
#include "storage/settings.hpp"

#include <string>
#include <string_view>

namespace castellavor {

// GET /admin/monitors/history.json: 200 with the document, or 400 {"error": <load error>}, or 503
// {"error", "preparing": true, "prepared_percent"} while the span's history is still being read in.
// The stored messages in `language`, as the monitors table shows them.
HttpResponse handle_monitor_history_json(const AppContext& context, const HttpRequest& request,
                                         UiLanguage language = UiLanguage::English);

// GET /admin/monitors/export.<format>: a monitor's history as a CSV, PDF or XLSX attachment
// named after the slug of its check id. 400 {"error": ...} for a load error or an unknown
// format, 500 for a failed XLSX build. While the span is prepared, 503 with a page in the
// request's language that says so (the link opens it in a tab of its own) and tries again.
HttpResponse handle_monitor_export(const AppContext& context, const AppSettings& settings, UiLanguage language,
                                   const HttpRequest& request, std::string_view format,
                                   const std::string& xlsx_staging_parent);

// The same with the service's own staging directory.
HttpResponse handle_monitor_export(const AppContext& context, const AppSettings& settings, UiLanguage language,
                                   const HttpRequest& request, std::string_view format);

}  // namespace castellavor
