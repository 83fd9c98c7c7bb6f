#include "handlers/monitor_handlers.hpp"

#include "model/check_save_rules.hpp"
#include "model/check_secrets.hpp"
#include "model/check_value_readings.hpp"
#include "handlers/flash_notices.hpp"
#include "handlers/monitor_edit_merge.hpp"
#include "http/drawn_values.hpp"
#include "storage/checks_table.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <exception>
#include <iostream>
#include <nlohmann/json.hpp>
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

// The reader's refusals of a field left empty, as the notice beside that field.
std::string save_refusal(const std::string& error) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kMissingFields{
        {{"target is required", "target"}, {"host is required", "host"}, {"record name is required", "record_name"}}};
    for (const auto& [text, field] : kMissingFields)
        if (error == text) return std::string(kMonitorFieldRequired) + ":" + std::string(field);
    return error;
}

StoredCheck build_row(const MonitorEdit& edit, const std::optional<ExistingMonitor>& existing, uint64_t now) {
    StoredCheck row;
    row.check_id = check_id(edit.definition);
    row.label = edit.label;
    row.kind = std::string(check_kind_name(edit.definition));
    row.enabled = edit.enabled;
    row.public_visible = edit.public_visible;
    row.check_json = serialize_check_definition(edit.definition);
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
// that was deleted or renamed meanwhile, nor writes over a new monitor that took its ID.
Result<std::string> write_row(const std::string& db_path, const StoredCheck& row, const std::string& original_id,
                              std::optional<std::int64_t> row_key, bool renaming) {
    if (original_id.empty()) {
        Status inserted = insert_new_check(db_path, row);
        if (!inserted && inserted.error() == kCheckIdTaken) return check_id_taken_flash(row.check_id);
        if (!inserted) return fail(inserted.error());
    } else if (renaming) {
        Status renamed = rename_check(db_path, original_id, row, row_key);
        if (!renamed && renamed.error() == kCheckIdTaken) return check_id_taken_flash(row.check_id);
        if (!renamed && renamed.error() == kCheckGone) return std::string(kMonitorEditGone);
        if (!renamed) return fail(renamed.error());
    } else {
        auto updated = update_check(db_path, row, row_key);
        if (!updated) return fail(updated.error());
        if (!*updated) return std::string(kMonitorEditGone);
    }
    return std::string(kCheckSaved);
}

// The row key a post names (an edit's "original_row_id", a delete's "row_id"): none for a post
// that names none (a script's).
std::optional<std::int64_t> posted_row_key(const TextMap& form, std::string_view field) {
    const std::string text(trim(lookup_form_value(form, field)));
    std::uint64_t key = 0;
    if (!parse_unsigned_decimal(text, key) || key > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(key);
}

// The values the edit form was drawn with, read as a post is; none without them, or when they no
// longer read (the post then counts as a script's).
std::optional<DrawnMonitor> read_drawn_monitor(const TextMap& form, const MonitorFormEnvironment& environment) {
    std::optional<TextMap> fields = posted_drawn_values(form);
    if (!fields || fields->empty()) return std::nullopt;
    *fields = with_lf_line_ends(std::move(*fields));
    (*fields)["original_check_id"] = lookup_form_value(form, "original_check_id");
    auto monitor = read_monitor_form_fields(*fields, environment);
    if (!monitor) return std::nullopt;
    return DrawnMonitor{std::move(*fields), std::move(*monitor)};
}

// The edit as it is written: only what the page changed, the stored secrets kept for an unchanged
// server. A new monitor is all the post.
Result<MonitorEdit> edit_of(const std::optional<ExistingMonitor>& existing, const TextMap& form,
                            const MonitorForm& posted, const MonitorFormEnvironment& environment) {
    if (!existing) {
        MonitorEdit edit;
        edit.label = posted.label;
        edit.enabled = read_form_bool(form, "enabled", true);
        edit.public_visible = read_form_bool(form, "public_visible", true);
        edit.definition = posted.definition;
        edit.replaced = true;
        return edit;
    }
    auto edit = merge_monitor_edit(existing->row, existing->definition, form, posted,
                                   read_drawn_monitor(form, environment));
    if (!edit) return fail(edit.error());
    auto secrets_kept = keep_stored_secrets(existing->definition, edit->definition, &edit->secrets_left_behind);
    if (!secrets_kept) return fail(secrets_kept.error());
    edit->definition = std::move(*secrets_kept);
    return edit;
}

// The first value that cannot be saved: among those the post sets, and among those the monitor
// cycle would refuse to use (an edit that leaves such a value as drawn never answers "saved" for
// a monitor that stays refused). Another value stored before a check existed (a length, say) does
// not block an edit that leaves it alone, and neither does any value of a monitor saved disabled,
// which nothing uses.
std::optional<CheckSaveProblem> refused_value(const MonitorEdit& edit, const std::optional<ExistingMonitor>& existing) {
    const std::vector<CheckSaveProblem> refused_at_use =
        edit.enabled ? check_value_problems(edit.definition) : std::vector<CheckSaveProblem>{};
    for (CheckSaveProblem& problem : check_save_problems(edit.definition)) {
        const bool left_alone = existing && !edit.replaced &&
                                std::ranges::find(edit.changed_members, problem.field) == edit.changed_members.end();
        if (!left_alone || std::ranges::find(refused_at_use, problem) != refused_at_use.end()) return std::move(problem);
    }
    return std::nullopt;
}

// The builder fields of the secrets left behind that the saved monitor holds none of (a tunnel's
// defaults may have made a new key). Header values and a URL's login go whatever else is kept.
std::vector<std::string> cleared_secret_fields(const MonitorEdit& edit) {
    const nlohmann::ordered_json saved = nlohmann::ordered_json::parse(serialize_check_definition(edit.definition), nullptr, false);
    std::vector<std::string> fields;
    for (const std::string& member : edit.secrets_left_behind) {
        const auto value = saved.is_object() ? saved.find(member) : saved.end();
        const bool made_anew = is_secret_check_member(member) && value != saved.end() && value->is_string() &&
                               !is_blank(value->get<std::string>());
        if (!made_anew) fields.push_back(builder_field_of(check_kind(edit.definition), member));
    }
    return fields;
}

}  // namespace

HttpResponse handle_save_monitor(AppContext& context, const HttpRequest& request,
                                 const MonitorFormEnvironment& environment) {
    const uint64_t now = unix_now();
    const TextMap form = with_lf_line_ends(request.form);
    auto monitor = read_monitor_form_fields(form, environment);
    if (!monitor) return back_to_monitors(request, save_refusal(monitor.error()));

    const std::string original_id(trim(lookup_form_value(form, "original_check_id")));
    const std::optional<std::int64_t> row_key = posted_row_key(form, "original_row_id");
    auto existing = load_existing_monitor(context.db_path, original_id.empty() ? check_id(monitor->definition) : original_id);
    if (!existing) return back_to_monitors(request, existing.error());
    // A new monitor, or a rename, never takes over the ID of a monitor that is already stored;
    // an edit of a monitor deleted or renamed (in another tab), or of an ID a new monitor has
    // taken since, does not bring it back nor write over that monitor.
    if (original_id.empty() && *existing) return back_to_monitors(request, check_id_taken_flash(check_id(monitor->definition)));
    if (!original_id.empty() && (!*existing || (row_key && (*existing)->row.db_id != *row_key)))
        return back_to_monitors(request, kMonitorEditGone);

    auto merged = edit_of(*existing, form, *monitor, environment);
    if (!merged) return back_to_monitors(request, merged.error());
    MonitorEdit& edit = *merged;
    const std::string new_id = check_id(edit.definition);
    const bool renaming = !original_id.empty() && original_id != new_id;
    if (renaming) {
        auto taken = get_check(context.db_path, new_id);
        if (!taken) return back_to_monitors(request, taken.error());
        if (*taken) return back_to_monitors(request, check_id_taken_flash(new_id));
    }
    // The tunnel defaults after the stored keys went back: a fill would replace blank ones.
    monitor->definition = std::move(edit.definition);
    if (auto filled = fill_monitor_defaults(*monitor, environment); !filled) return back_to_monitors(request, filled.error());
    // A value whose program reads it one way only (an earlier version's, or typed so) is written in
    // that form, and the answer says so.
    CheckValuesAsRead as_read = check_values_as_read(monitor->definition);
    edit.definition = std::move(as_read.definition);
    if (auto problem = refused_value(edit, *existing))
        return back_to_monitors(request, std::string(problem->problem) + ":" +
                                             builder_field_of(check_kind(edit.definition), problem->field));

    const StoredCheck row = build_row(edit, *existing, now);
    const TunnelCheck* old_tunnel =
        *existing ? replaced_tunnel((*existing)->definition, edit.definition, renaming, *environment.tunnels) : nullptr;
    // On the board before the row is written: the cycle leaves the monitor alone, and the old
    // tunnel's hold ends, from now until the teardown is done.
    if (old_tunnel) context.tunnel_removals.begin(old_tunnel->id, new_id, edit.label, now);
    std::optional<std::int64_t> written_row;
    if (*existing) written_row = (*existing)->row.db_id;
    auto written = write_row(context.db_path, row, original_id, written_row, renaming);
    if (!written || *written != kCheckSaved) {
        if (old_tunnel) context.tunnel_removals.finish(old_tunnel->id, ok());
        return back_to_monitors(request, written ? *written : written.error());
    }
    if (old_tunnel) take_down_in_background(context, *old_tunnel, *environment.tunnels);
    // What the page changed went in, but not what another tab or script had changed too; and a
    // secret given for the server the monitor pointed at before did not follow it to the new one.
    // When both, one warning says both.
    const std::vector<std::string> cleared = cleared_secret_fields(edit);
    if (!edit.kept_fields.empty() && !cleared.empty())
        return back_to_monitors(request, grouped_flash(kMonitorKeptNewerValuesSecretsLeftBehind, {edit.kept_fields, cleared}));
    if (!edit.kept_fields.empty()) return back_to_monitors(request, grouped_flash(kMonitorKeptNewerValues, {edit.kept_fields}));
    if (!cleared.empty()) return back_to_monitors(request, grouped_flash(kMonitorSecretsLeftBehind, {cleared}));
    // A generated key is no use to the peer until the operator enters it there too; a teardown
    // under way shows in the list in any case.
    if (monitor->generated_lane_key) return back_to_monitors(request, "check_saved_tunnel_key_generated");
    if (!as_read.changed.empty()) {
        std::vector<std::string> fields;
        for (const CheckValueReading& reading : as_read.changed)
            fields.push_back(builder_field_of(check_kind(edit.definition), reading.field));
        return back_to_monitors(request, grouped_flash(kCheckSavedAsRead, {fields}));
    }
    return back_to_monitors(request, old_tunnel ? kCheckSavedTunnelRemoving : kCheckSaved);
}

HttpResponse handle_delete_monitor(AppContext& context, const HttpRequest& request,
                                   const TunnelMonitorServices& tunnels) {
    const std::string id(trim(lookup_form_value(request.form, "check_id")));
    auto row = get_check(context.db_path, id);
    if (!row) return back_to_monitors(request, row.error());
    // A page drawn before its monitor was renamed away never deletes the monitor that took the ID,
    // and one drawn before it was deleted is told so.
    const std::optional<std::int64_t> row_key = posted_row_key(request.form, "row_id");
    if (*row && row_key && (*row)->db_id != *row_key) return back_to_monitors(request, kMonitorDeleteGone);
    if (!*row && row_key) return back_to_monitors(request, kDeleteGone);
    std::optional<CheckDefinition> definition;
    if (*row)
        if (auto parsed = parse_check_definition((*row)->check_json)) definition = std::move(*parsed);
    const auto* tunnel = definition ? std::get_if<TunnelCheck>(&definition->payload) : nullptr;
    // Keyed by the definition's ID, as the cycle and the tunnel's hold know the monitor.
    if (tunnel) context.tunnel_removals.begin(tunnel->id, id, (*row)->label, unix_now());
    std::optional<std::int64_t> found_key;
    if (*row) found_key = (*row)->db_id;
    auto deleted = delete_check(context.db_path, id, found_key);
    // Not deleted: another request took the row away since it was read, with its own teardown.
    if (!deleted || !*deleted) {
        if (tunnel) context.tunnel_removals.finish(tunnel->id, ok());
        return back_to_monitors(request, deleted ? kCheckDeleted : deleted.error());
    }
    if (!tunnel) return back_to_monitors(request, kCheckDeleted);
    take_down_in_background(context, *tunnel, tunnels);
    return back_to_monitors(request, kCheckDeletedTunnelRemoving);
}

}  // namespace castellavor
