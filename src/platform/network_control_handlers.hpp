#pragma once

#include "app/app_context.hpp"
#include "util/process.hpp"
#include "server/http_message.hpp"

namespace castellavor {

// The admin form posts of the network controls page ("/admin/enterprise"). The router checks the
// session; each handler answers with redirect_with_flash: a flash code on success, else the
// error text. Rebuilds hold lock_network_controls() so that two posts cannot interleave theirs.

// Stores a watcher as given, then rebuilds every watcher chain.
HttpResponse handle_save_traffic_watcher(const AppContext& context, const HttpRequest& request,
                                         const ProcessRunner& runner = real_process_runner());
HttpResponse handle_delete_traffic_watcher(const AppContext& context, const HttpRequest& request,
                                           const ProcessRunner& runner = real_process_runner());

// Stores a limit with status "pending"; nothing runs until the limits are applied.
HttpResponse handle_save_speed_limit(const AppContext& context, const HttpRequest& request);
// Removes the limit's class and filter from its interface, then the row.
HttpResponse handle_delete_speed_limit(const AppContext& context, const HttpRequest& request,
                                       const ProcessRunner& runner = real_process_runner());
HttpResponse handle_apply_speed_limits(const AppContext& context, const HttpRequest& request,
                                       const ProcessRunner& runner = real_process_runner());

// Changes the stored limit with the fields given, applies it and stores the outcome text.
HttpResponse handle_save_tcp_conn_limit(const AppContext& context, const HttpRequest& request,
                                        const ProcessRunner& runner = real_process_runner());

}  // namespace castellavor
