#pragma once

// The monitor builder's save and the monitor table's delete: both answer with a redirect to the
// form's page (default "/admin/monitors") carrying a flash code or the error text.

#include "app/app_context.hpp"
#include "http/http_message.hpp"
#include "handlers/monitor_form_reader.hpp"
#include "handlers/tunnel_monitor_services.hpp"

namespace castellavor {

// POST /admin/checks/save: "check_saved", "missing_check_fields" or the error text.
HttpResponse handle_save_monitor(AppContext& context, const HttpRequest& request,
                                 const MonitorFormEnvironment& environment = {});

// POST /admin/checks/delete: "check_deleted" (also for an unknown id) or the error text.
HttpResponse handle_delete_monitor(AppContext& context, const HttpRequest& request,
                                   const TunnelMonitorServices& tunnels = tunnel_monitor_services());

}  // namespace castellavor
