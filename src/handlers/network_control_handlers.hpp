#pragma once

#include "app/app_context.hpp"
#include "util/process.hpp"
#include "http/http_message.hpp"

namespace castellavor {

// The admin form posts of the network controls page ("/admin/enterprise"). The router checks the
// session; each handler answers with redirect_with_flash: a flash code on success, else the
// error text. A save checks its entry with the checks that applying it uses and stores nothing
// when they fail; rows already stored that fail them are left out of an apply, each with its
// error on its own row.

// Stores a watcher that passes its checks, then rebuilds every watcher chain; the flash is the
// new watcher's own outcome. A delete takes only that watcher's rules away.
HttpResponse handle_save_traffic_watcher(const AppContext& context, const HttpRequest& request,
                                         const ProcessRunner& runner = real_process_runner());
HttpResponse handle_delete_traffic_watcher(const AppContext& context, const HttpRequest& request,
                                           const ProcessRunner& runner = real_process_runner());

// Stores a limit that passes its checks with status "pending" and the lowest free
// traffic-control slot; nothing runs until the limits are applied.
HttpResponse handle_save_speed_limit(const AppContext& context, const HttpRequest& request);
// Removes the limit's class and filter from its interface (and the root discipline the node
// added, with the interface's last limit), then the row.
HttpResponse handle_delete_speed_limit(const AppContext& context, const HttpRequest& request,
                                       const ProcessRunner& runner = real_process_runner());
HttpResponse handle_apply_speed_limits(const AppContext& context, const HttpRequest& request,
                                       const ProcessRunner& runner = real_process_runner());

// Changes the stored limit with the fields given (an absent or blank field keeps its value),
// refuses a result that fails its checks, else applies it and stores the outcome text.
HttpResponse handle_save_tcp_conn_limit(const AppContext& context, const HttpRequest& request,
                                        const ProcessRunner& runner = real_process_runner());

}  // namespace castellavor
