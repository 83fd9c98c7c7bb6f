/*
 * Turns admin form posts into redirects: the socket and update handlers run their action at once
 * and put its success or its error text into the flash, while the plan form redirects without one.
 */
#include "handlers/small_admin_actions.hpp"

#include "app/self_update.hpp"
#include "handlers/flash_notices.hpp"
#include "storage/self_update_record.hpp"
#include "util/text.hpp"

namespace castellavor {
namespace {

constexpr std::string_view kSocketsPage = "/admin/sockets";

}  // namespace

HttpResponse handle_socket_control(const HttpRequest& request, const SocketInventorySources& sources) {
    const TextMap& form = request.form;
    const std::string action(trim(lookup_form_value(form, "action")));
    if (action.empty()) return redirect_with_flash(form, kSocketsPage, "socket action is required");
    const std::string unit(trim(lookup_form_value(form, "service_unit")));
    const std::string pid(trim(lookup_form_value(form, "pid")));
    // The action goes on trimmed but in its posted case; lower-casing happens only in the flash,
    // so an accepted "Restart" yields "socket_restart_requested".
    auto outcome = control_listed_socket_process(action, unit, pid, sources);
    if (!outcome) return redirect_with_flash(form, kSocketsPage, outcome.error());
    return redirect_with_flash(form, kSocketsPage, "socket_" + to_lower_ascii(action) + "_requested");
}

HttpResponse handle_socket_control(const HttpRequest& request) {
    return handle_socket_control(request, host_socket_sources());
}

HttpResponse handle_start_self_update(const ServiceRecord& service, const HttpRequest& request,
                                      const std::function<Status()>& start_update) {
    // An empty std::function tests false, so the default argument selects the real update, with
    // its record path taken from the service's data directory. A caller that passes a function
    // replaces that start entirely, and only the Status it returns shapes the flash.
    const Status started = start_update
                               ? start_update()
                               : start_self_update(host_self_update_layout(self_update_record_path(service.data_dir)));
    return redirect_with_flash(request.form, "/admin/panel-settings",
                               started ? "update_started" : "update_not_started:" + started.error());
}

HttpResponse handle_plan_form() { return redirect_response("/admin/panel-settings"); }

}  // namespace castellavor
