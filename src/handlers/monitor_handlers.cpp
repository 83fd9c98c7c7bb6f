#include "handlers/monitor_handlers.hpp"

#include "model/check_save_rules.hpp"
#include "model/check_secrets.hpp"
#include "handlers/flash_notices.hpp"
#include "storage/checks_table.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

namespace castellavor {
namespace {

constexpr std::string_view kMonitorsPage = "/admin/monitors";
constexpr std::string_view kCheckIdTakenNotice = "check_id_taken";

HttpResponse back_to_monitors(const HttpRequest& request, std::string_view flash) {
    return redirect_with_flash(request.form, kMonitorsPage, flash);
}

// The stored monitor the save replaces, with its definition read.
struct ExistingMonitor {
    StoredCheck row;
    CheckDefinition definition;
};

Result<std::optional<ExistingMonitor>> load_existing_monitor(const std::string& db_path, const std::string& key) {
    auto row = get_check(db_path, key);
    // A failed lookup is no "new monitor": saving one would drop the stored secrets, the folder
    // and the creation time.
    if (!row) return fail(row.error());
    if (!*row) return std::optional<ExistingMonitor>();
    auto definition = parse_check_definition((*row)->check_json);
    if (!definition) return fail("failed to parse stored monitor " + (*row)->check_id + ": " + definition.error());
    return std::optional<ExistingMonitor>(ExistingMonitor{std::move(**row), std::move(*definition)});
}

// The old tunnel has to go when the monitor stops being a tunnel or its tunnel settings change.
Status take_down_replaced_tunnel(AppContext& context, const CheckDefinition& old_definition,
                                 const CheckDefinition& new_definition, const TunnelMonitorServices& tunnels) {
    const auto* old_tunnel = std::get_if<TunnelCheck>(&old_definition.payload);
    if (!old_tunnel) return ok();
    const auto* new_tunnel = std::get_if<TunnelCheck>(&new_definition.payload);
    if (new_tunnel && tunnels.identity_json(*old_tunnel) == tunnels.identity_json(*new_tunnel)) return ok();
    return tunnels.teardown(context, *old_tunnel);
}

Status take_down_tunnel(AppContext& context, const CheckDefinition& definition, const TunnelMonitorServices& tunnels) {
    const auto* tunnel = std::get_if<TunnelCheck>(&definition.payload);
    return tunnel ? tunnels.teardown(context, *tunnel) : ok();
}

std::string check_id_taken_flash(const std::string& id) { return std::string(kCheckIdTakenNotice) + ":" + id; }

StoredCheck build_row(const MonitorForm& monitor, const HttpRequest& request,
                      const std::optional<ExistingMonitor>& existing, uint64_t now) {
    StoredCheck row;
    row.check_id = check_id(monitor.definition);
    row.label = monitor.label;
    row.kind = std::string(check_kind_name(monitor.definition));
    row.enabled = read_form_bool(request.form, "enabled", true);
    row.public_visible = read_form_bool(request.form, "public_visible", true);
    row.check_json = serialize_check_definition(monitor.definition);
    row.created_at_unix = now;
    row.updated_at_unix = now;
    if (existing) {
        row.display_group = existing->row.display_group;
        row.group_logo_url = existing->row.group_logo_url;
        row.group_logo_shape = existing->row.group_logo_shape;
        row.created_at_unix = existing->row.created_at_unix;
    }
    return row;
}

}  // namespace

HttpResponse handle_save_monitor(AppContext& context, const HttpRequest& request,
                                 const MonitorFormEnvironment& environment) {
    const uint64_t now = unix_now();
    auto monitor = read_monitor_form_fields(request.form, environment);
    if (!monitor) return back_to_monitors(request, monitor.error());

    const std::string original_id(trim(lookup_form_value(request.form, "original_check_id")));
    const std::string new_id = check_id(monitor->definition);
    const bool renaming = !original_id.empty() && original_id != new_id;
    auto existing = load_existing_monitor(context.db_path, original_id.empty() ? new_id : original_id);
    if (!existing) return back_to_monitors(request, existing.error());
    // A new monitor, or a rename, never takes over the ID of a monitor that is already stored.
    if (original_id.empty() && *existing) return back_to_monitors(request, check_id_taken_flash(new_id));
    if (renaming) {
        auto taken = get_check(context.db_path, new_id);
        if (!taken) return back_to_monitors(request, taken.error());
        if (*taken) return back_to_monitors(request, check_id_taken_flash(new_id));
    }

    // The stored secrets go back first: a tunnel's defaults would otherwise replace keys the
    // edit form left blank with new ones.
    if (*existing) {
        auto merged = keep_stored_secrets((*existing)->definition, monitor->definition, monitor->blank_header_names);
        if (!merged) return back_to_monitors(request, merged.error());
        monitor->definition = std::move(*merged);
    }
    if (auto filled = fill_monitor_defaults(*monitor, environment); !filled) return back_to_monitors(request, filled.error());
    if (auto problem = check_save_problem(monitor->definition))
        return back_to_monitors(request, std::string(problem->problem) + ":" + problem->field);

    const StoredCheck row = build_row(*monitor, request, *existing, now);
    if (*existing) {
        // A rename takes the old ID's tunnel down as a delete would: what runs under the old ID
        // would otherwise be left on the host with nothing pointing at it.
        auto down = renaming ? take_down_tunnel(context, (*existing)->definition, *environment.tunnels)
                             : take_down_replaced_tunnel(context, (*existing)->definition, monitor->definition,
                                                         *environment.tunnels);
        if (!down) return back_to_monitors(request, down.error());
    }
    Status saved = !*existing ? insert_new_check(context.db_path, row)
                   : renaming ? rename_check(context.db_path, original_id, row)
                              : upsert_check(context.db_path, row);
    if (!saved && saved.error() == kCheckIdTaken) return back_to_monitors(request, check_id_taken_flash(new_id));
    if (!saved) return back_to_monitors(request, saved.error());
    // A generated key is no use to the peer until the operator enters it there too.
    return back_to_monitors(request,
                            monitor->generated_icmp_tunnel_key ? "check_saved_tunnel_key_generated" : "check_saved");
}

HttpResponse handle_delete_monitor(AppContext& context, const HttpRequest& request,
                                   const TunnelMonitorServices& tunnels) {
    const std::string id(trim(lookup_form_value(request.form, "check_id")));
    auto row = get_check(context.db_path, id);
    if (!row) return back_to_monitors(request, row.error());
    std::optional<CheckDefinition> definition;
    if (*row)
        if (auto parsed = parse_check_definition((*row)->check_json)) definition = std::move(*parsed);
    if (auto deleted = delete_check(context.db_path, id); !deleted) return back_to_monitors(request, deleted.error());
    if (definition)
        if (auto down = take_down_tunnel(context, *definition, tunnels); !down) return back_to_monitors(request, down.error());
    return back_to_monitors(request, "check_deleted");
}

}  // namespace castellavor
