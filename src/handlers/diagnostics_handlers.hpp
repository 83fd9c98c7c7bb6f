#pragma once

// The panel's two speed-diagnostics routes: POST /admin/monitors/tunnel-diagnostics/start starts
// a job; GET /admin/monitors/tunnel-diagnostics.json answers a job's state, or runs a quick test
// of a tunnel monitor inside the request. The router has checked the admin session. A request
// that names its page's language ("lang") gets the node's error sentences in it; others get them
// as the node writes them.

#include "app/app_context.hpp"
#include "diagnostics/diagnostics_job.hpp"
#include "http/http_message.hpp"
#include "model/ui_language.hpp"

#include <cstdint>
#include <string_view>

namespace castellavor {

// 200 with the new job, or 400 {"error": text}.
HttpResponse handle_start_tunnel_diagnostics(AppContext& context, const HttpRequest& request, UiLanguage language);

// With job_id: the job (400 when unknown or pruned at `now`); else with check_id: the quick test;
// else 400 "check_id is required".
HttpResponse handle_tunnel_diagnostics_status(AppContext& context, const HttpRequest& request, UiLanguage language,
                                              uint64_t now);

}  // namespace castellavor
