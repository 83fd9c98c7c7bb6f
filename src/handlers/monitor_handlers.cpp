#include "handlers/monitor_handlers.hpp"

#include "model/check_save_rules.hpp"
#include "model/check_secrets.hpp"
#include "handlers/flash_notices.hpp"
#include "storage/checks_table.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

#include <exception>
#include <iostream>
#include <thread>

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

// The stored tunnel a save replaces and must take down: when the monitor is renamed (what runs
// under the old ID would otherwise stay on the host with nothing pointing at it), stops being a
// tunnel, or its tunnel settings change.
const TunnelCheck* replaced_tunnel(const CheckDefinition& old_definition, const CheckDefinition& new_definition,
                                   bool renaming, const TunnelMonitorServices& tunnels) {
    const auto* old_tunnel = std::get_if<TunnelCheck>(&old_definition.payload);
    if (!old_tunnel || renaming) return old_tunnel;
    const auto* new_tunnel = std::get_if<TunnelCheck>(&new_definition.payload);
    if (new_tunnel && tunnels.identity_json(*old_tunnel) == tunnels.identity_json(*new_tunnel)) return nullptr;
    return old_tunnel;
}

// Takes the tunnel down on a thread of its own, so that the request answers at once even while
// the tunnel is held (a TUN tunnel's hold lasts up to a minute, past a reverse proxy's patience).
// The board shows the removal, already begun by the caller, until the thread ends it.
void take_down_in_background(AppContext& context, const TunnelCheck& tunnel, const TunnelMonitorServices& tunnels) {
    auto work = [owner = context.shared_from_this(), tunnel, teardown = tunnels.teardown] {
        Status outcome = fail("tunnel teardown ended unexpectedly");
        try {
            outcome = teardown(*owner, tunnel);
        } catch (const std::exception& error) {
            outcome = fail(error.what());
        }
        if (!outcome) std::cerr << ("tunnel teardown error: " + tunnel.id + ": " + outcome.error() + "\n") << std::flush;
        owner->tunnel_removals.finish(tunnel.id, outcome);
    };
    try {
        std::thread(std::move(work)).detach();
    } catch (const std::system_error&) {
        work();  // no thread to be had: take it down before answering rather than leave it
    }
}

std::string check_id_taken_flash(const std::string& id) { return std::string(kCheckIdTakenNotice) + ":" + id; }

// The builder's field for a member of the definition, which the notice names and stands beside.
std::string form_field_of(const CheckDefinition& definition, const std::string& member) {
    if (member == "id") return "check_id";
    if (check_kind(definition) == CheckKind::dns && (member == "server" || member == "port")) return "dns_" + member;
    if (check_kind(definition) == CheckKind::udp && member == "payload") return "udp_payload";
    return member;
}

// A proxy monitor saved again under the same type and without a new link keeps what it stores
// in the sections the builder hides for that type.
Status keep_hidden_proxy_settings(const ExistingMonitor& existing, MonitorForm& monitor) {
    const auto* old_proxy = std::get_if<V2raySimulationCheck>(&existing.definition.payload);
    const auto* new_proxy = std::get_if<V2raySimulationCheck>(&monitor.definition.payload);
    if (!old_proxy || !new_proxy || old_proxy->proxy_type != new_proxy->proxy_type) return ok();
    if (new_proxy->profile_import && !is_blank(*new_proxy->profile_import)) return ok();
    auto kept = keep_stored_members(existing.definition, monitor.definition, monitor.unposted_members);
    if (!kept) return fail(kept.error());
    monitor.definition = std::move(*kept);
    return ok();
}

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

// Writes the row: a new monitor never takes over an ID in use, an edit never brings back a row
// that was deleted or renamed meanwhile.
Result<std::string> write_row(const std::string& db_path, const StoredCheck& row, const std::string& original_id,
                              bool renaming) {
    if (original_id.empty()) {
        Status inserted = insert_new_check(db_path, row);
        if (!inserted && inserted.error() == kCheckIdTaken) return check_id_taken_flash(row.check_id);
        if (!inserted) return fail(inserted.error());
    } else if (renaming) {
        Status renamed = rename_check(db_path, original_id, row);
        if (!renamed && renamed.error() == kCheckIdTaken) return check_id_taken_flash(row.check_id);
        if (!renamed && renamed.error() == kCheckGone) return std::string(kMonitorEditGone);
        if (!renamed) return fail(renamed.error());
    } else {
        auto updated = update_check(db_path, row);
        if (!updated) return fail(updated.error());
        if (!*updated) return std::string(kMonitorEditGone);
    }
    return std::string(kCheckSaved);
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
    // A new monitor, or a rename, never takes over the ID of a monitor that is already stored;
    // an edit of a monitor deleted or renamed (in another tab) does not bring it back.
    if (original_id.empty() && *existing) return back_to_monitors(request, check_id_taken_flash(new_id));
    if (!original_id.empty() && !*existing) return back_to_monitors(request, kMonitorEditGone);
    if (renaming) {
        auto taken = get_check(context.db_path, new_id);
        if (!taken) return back_to_monitors(request, taken.error());
        if (*taken) return back_to_monitors(request, check_id_taken_flash(new_id));
    }

    // What the edit form leaves out goes back first: the proxy settings of sections hidden for the
    // type (before the secrets, while a link in the post is still one the operator pasted), then
    // the stored secrets (a tunnel's defaults would otherwise replace keys left blank with new ones).
    if (*existing) {
        if (auto kept = keep_hidden_proxy_settings(**existing, *monitor); !kept)
            return back_to_monitors(request, kept.error());
        auto merged = keep_stored_secrets((*existing)->definition, monitor->definition, monitor->blank_header_names);
        if (!merged) return back_to_monitors(request, merged.error());
        monitor->definition = std::move(*merged);
    }
    if (auto filled = fill_monitor_defaults(*monitor, environment); !filled) return back_to_monitors(request, filled.error());
    if (auto problem = check_save_problem(monitor->definition))
        return back_to_monitors(request,
                                std::string(problem->problem) + ":" + form_field_of(monitor->definition, problem->field));

    const StoredCheck row = build_row(*monitor, request, *existing, now);
    const TunnelCheck* old_tunnel =
        *existing ? replaced_tunnel((*existing)->definition, monitor->definition, renaming, *environment.tunnels) : nullptr;
    // On the board before the row is written: the cycle leaves the monitor alone, and the old
    // tunnel's hold ends, from now until the teardown is done.
    if (old_tunnel) context.tunnel_removals.begin(old_tunnel->id, new_id, monitor->label, now);
    auto written = write_row(context.db_path, row, original_id, renaming);
    if (!written || *written != kCheckSaved) {
        if (old_tunnel) context.tunnel_removals.finish(old_tunnel->id, ok());
        return back_to_monitors(request, written ? *written : written.error());
    }
    if (old_tunnel) take_down_in_background(context, *old_tunnel, *environment.tunnels);
    // A generated key is no use to the peer until the operator enters it there too; a teardown
    // under way shows in the list in any case.
    if (monitor->generated_icmp_tunnel_key) return back_to_monitors(request, "check_saved_tunnel_key_generated");
    return back_to_monitors(request, old_tunnel ? kCheckSavedTunnelRemoving : kCheckSaved);
}

HttpResponse handle_delete_monitor(AppContext& context, const HttpRequest& request,
                                   const TunnelMonitorServices& tunnels) {
    const std::string id(trim(lookup_form_value(request.form, "check_id")));
    auto row = get_check(context.db_path, id);
    if (!row) return back_to_monitors(request, row.error());
    std::optional<CheckDefinition> definition;
    if (*row)
        if (auto parsed = parse_check_definition((*row)->check_json)) definition = std::move(*parsed);
    const auto* tunnel = definition ? std::get_if<TunnelCheck>(&definition->payload) : nullptr;
    // Keyed by the definition's ID, as the cycle and the tunnel's hold know the monitor.
    if (tunnel) context.tunnel_removals.begin(tunnel->id, id, (*row)->label, unix_now());
    if (auto deleted = delete_check(context.db_path, id); !deleted) {
        if (tunnel) context.tunnel_removals.finish(tunnel->id, ok());
        return back_to_monitors(request, deleted.error());
    }
    if (!tunnel) return back_to_monitors(request, kCheckDeleted);
    take_down_in_background(context, *tunnel, tunnels);
    return back_to_monitors(request, kCheckDeletedTunnelRemoving);
}

}  // namespace castellavor
