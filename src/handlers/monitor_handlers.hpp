#pragma once

// The monitor builder's save and the monitor table's delete: both answer with a redirect to the
// form's page (default "/admin/monitors") carrying a flash code or the error text.

#include "app/app_context.hpp"
#include "http/http_message.hpp"
#include "handlers/monitor_form_reader.hpp"
#include "handlers/tunnel_monitor_services.hpp"

#include <string_view>

namespace castellavor {

inline constexpr std::string_view kCheckSaved = "check_saved";
inline constexpr std::string_view kCheckDeleted = "check_deleted";
// Saved or deleted, with the old tunnel being taken down in the background.
inline constexpr std::string_view kCheckSavedTunnelRemoving = "check_saved_tunnel_removing";
inline constexpr std::string_view kCheckDeletedTunnelRemoving = "check_deleted_tunnel_removing";
// An edit of a monitor that was deleted or renamed since the form was opened, or whose ID another
// monitor holds now: nothing is written.
inline constexpr std::string_view kMonitorEditGone = "monitor_edit_gone";
// A delete from a page drawn before its monitor was renamed away, whose ID another monitor holds
// now: nothing is deleted.
inline constexpr std::string_view kMonitorDeleteGone = "monitor_delete_gone";
// Saved, except the builder fields named after it (changed elsewhere too, that change kept).
inline constexpr std::string_view kMonitorKeptNewerValues = "monitor_kept_newer_values";
// Saved, but the stored secrets of the builder fields named after it stayed behind: they were given
// for the host the monitor pointed at before.
inline constexpr std::string_view kMonitorSecretsLeftBehind = "monitor_secrets_left_behind";
// Both of the above: the kept fields, ";" and the secrets' fields.
inline constexpr std::string_view kMonitorKeptNewerValuesSecretsLeftBehind = "monitor_kept_newer_values_secrets_left_behind";
// Saved, with the builder fields named after it written as their programs read them (status codes
// no server answers with left out, a test URL as curl reads it).
inline constexpr std::string_view kCheckSavedAsRead = "check_saved_as_read";
// A field the kind needs was left empty (the builder field's name follows).
inline constexpr std::string_view kMonitorFieldRequired = "monitor_field_required";

// POST /admin/checks/save: "check_saved" (or "check_saved_tunnel_removing", "check_saved_as_read:<fields>"),
// "missing_check_fields",
// "monitor_edit_gone", "monitor_kept_newer_values:<fields>", "monitor_secrets_left_behind:<fields>" (both:
// "monitor_kept_newer_values_secrets_left_behind:<fields>;<fields>") or a refusal. An edit names its row
// ("original_row_id", the row key it was drawn from, beside "original_check_id") and carries the
// values it was drawn with; it writes only what it changed (handlers/monitor_edit_merge.hpp). A tunnel the save replaces is taken down on a thread of
// its own (context.tunnel_removals shows it meanwhile), so the answer never waits for its hold.
HttpResponse handle_save_monitor(AppContext& context, const HttpRequest& request,
                                 const MonitorFormEnvironment& environment = {});

// POST /admin/checks/delete: "check_deleted" (also for an unknown id a script names),
// "check_deleted_tunnel_removing", "monitor_delete_gone" (the posted "row_id" names another row than
// the ID's), "delete_gone" (the posted "row_id" names a row no longer stored) or the error text; a
// tunnel is taken down in the background as for a save.
HttpResponse handle_delete_monitor(AppContext& context, const HttpRequest& request,
                                   const TunnelMonitorServices& tunnels = tunnel_monitor_services());

}  // namespace castellavor
