#pragma once

#include "network_controls/socket_inventory.hpp"
#include "storage/service_record.hpp"
#include "http/http_message.hpp"
#include "util/result.hpp"

#include <functional>

namespace castellavor {

// POST /admin/socket-control: the outcome of the action, success or refusal, as the flash of a
// redirect to the sockets page. The posted `is_protected` is not trusted: the inventory decides.
HttpResponse handle_socket_control(const HttpRequest& request, const SocketInventorySources& sources);
HttpResponse handle_socket_control(const HttpRequest& request);

// POST /admin/self-update: starts the update on its own thread and answers at once with
// "update_started", or with the reason it could not start. The update keeps its outcome in the
// service's data directory, where the panel-settings page reads it.
HttpResponse handle_start_self_update(const ServiceRecord& service, const HttpRequest& request,
                                      const std::function<Status()>& start_update = {});

// POST /admin/plan: back to the panel settings, nothing stored.
HttpResponse handle_plan_form();

}  // namespace castellavor
