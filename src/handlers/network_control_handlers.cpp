/*
 * Answers the network controls page's posts: each handler reads the form into a rule, has it
 * checked and stored or removed, and redirects back with one flash. Traffic watchers take effect
 * as soon as they are saved, while speed limits are stored first and applied by a separate post.
 * The TCP connection limit is a single stored setting that is merged with the post, checked,
 * applied and written back under a table lock. Commands run through the runner passed in, so a
 * caller can substitute its own.
 */
#include "handlers/network_control_handlers.hpp"

#include "handlers/network_control_forms.hpp"
#include "network_controls/network_control_lock.hpp"
#include "network_controls/speed_limits.hpp"
#include "network_controls/tcp_conn_limit.hpp"
#include "network_controls/traffic_watchers.hpp"
#include "handlers/flash_notices.hpp"
#include "http/drawn_values.hpp"
#include "storage/network_control_tables.hpp"
#include "util/clock.hpp"
#include "util/net.hpp"
#include "util/text.hpp"

namespace castellavor {
namespace {

constexpr std::string_view kControlsPage = "/admin/enterprise";

HttpResponse back_to_network_controls(const HttpRequest& request, std::string_view flash) {
    return redirect_with_flash(request.form, kControlsPage, flash);
}

// Copies the fields without judging them: an unreadable port arrives as 0 and a missing text as
// empty, so the result must go through check_traffic_watcher before it is stored.
TrafficWatcher watcher_from(const TextMap& form) {
    TrafficWatcher watcher;
    watcher.label = read_form_text(form, "label");
    watcher.family = read_form_text(form, "family");
    watcher.direction = read_form_text(form, "direction");
    watcher.protocol = read_form_text(form, "protocol");
    watcher.source_ip = read_form_text(form, "source_ip");
    watcher.target_port = read_form_port(form, "target_port");
    watcher.enabled = true;
    return watcher;
}

SpeedLimitRule speed_limit_from(const TextMap& form) {
    SpeedLimitRule rule;
    rule.interface_name = read_form_text(form, "interface_name");
    rule.protocol = read_form_text(form, "protocol");
    rule.port = read_form_port(form, "port");
    // An unreadable or too large number reads as 0, which the checks refuse.
    if (!parse_unsigned_decimal(read_form_text(form, "rate_value"), rule.rate_value)) rule.rate_value = 0;
    rule.rate_unit = read_form_text(form, "rate_unit");
    rule.enabled = true;
    return rule;
}

// A number field of the TCP form: absent or blank keeps the stored value; one that cannot be
// read becomes 0, which the checks refuse with the field's name.
template <class Unsigned>
Unsigned given_or_stored(const TextMap& form, std::string_view name, Unsigned stored) {
    auto given = read_form_given_number<Unsigned>(form, name);
    // Two layers are unwrapped here: the outer result fails on unreadable text, the inner optional
    // is empty for a blank field. With 20 stored, "" gives 20, "35" gives 35 and "abc" gives 0.
    if (!given) return 0;
    return given->value_or(stored);
}

}  // namespace

HttpResponse handle_save_traffic_watcher(const AppContext& context, const HttpRequest& request,
                                         const ProcessRunner& runner) {
    TrafficWatcher watcher = watcher_from(request.form);
    // The check comes before the insert, so a refused entry leaves no row and no rebuild is
    // started.
    if (auto checked = check_traffic_watcher(watcher); !checked) return back_to_network_controls(request, checked.error());
    // Stored as the firewall lists it, so the row shows the network the rule counts.
    if (auto canonical = canonical_address_or_network(watcher.source_ip)) watcher.source_ip = *canonical;
    // The insert must precede the rebuild, which reads its watchers from the database; the new
    // row's ID then picks this watcher's outcome out of the report for the whole table.
    auto id = insert_traffic_watcher(context.db_path, watcher);
    if (!id) return back_to_network_controls(request, id.error());
    constexpr std::string_view kSaved = "watcher_saved";
    const std::string flash = flash_for_row(rebuild_traffic_watchers(context.db_path, runner), *id, kSaved);
    // The row stays stored either way: what the firewall refused is a partial outcome, not a refusal.
    return back_to_network_controls(request, flash == kSaved ? flash : "watcher_saved_not_applied:" + flash);
}

HttpResponse handle_delete_traffic_watcher(const AppContext& context, const HttpRequest& request,
                                           const ProcessRunner& runner) {
    const std::int64_t id = read_form_id(request.form, "watcher_id");
    // An ID that cannot be read arrives here as 0. When this lookup gives a refusal, its text
    // becomes the flash and the delete, with its firewall work, is not started.
    if (auto gone = gone_row_refusal(context.db_path, "traffic_watchers", id)) return back_to_network_controls(request, *gone);
    auto deleted = delete_traffic_watcher(context.db_path, id, runner);
    return back_to_network_controls(request, deleted ? std::string_view("watcher_deleted") : std::string_view(deleted.error()));
}

// Takes no process runner, unlike the other saves, because storing a limit runs no command here.
// The flash tells a limit that was saved as waiting from one that was simply saved.
HttpResponse handle_save_speed_limit(const AppContext& context, const HttpRequest& request) {
    auto saved = save_speed_limit_rule(context.db_path, speed_limit_from(request.form));
    if (!saved) return back_to_network_controls(request, saved.error());
    return back_to_network_controls(request, saved->waiting ? "speed_limit_saved_waiting" : "speed_limit_saved");
}

HttpResponse handle_delete_speed_limit(const AppContext& context, const HttpRequest& request,
                                       const ProcessRunner& runner) {
    const std::int64_t id = read_form_id(request.form, "rule_id");
    // The row is looked up before the delete, since deleting a limit also works on the interface
    // through the runner and not just on the table.
    if (auto gone = gone_row_refusal(context.db_path, "speed_limits", id)) return back_to_network_controls(request, *gone);
    auto deleted = delete_speed_limit_rule(context.db_path, id, runner);
    return back_to_network_controls(request, deleted ? std::string_view("speed_limit_deleted") : std::string_view(deleted.error()));
}

HttpResponse handle_apply_speed_limits(const AppContext& context, const HttpRequest& request,
                                       const ProcessRunner& runner) {
    const auto applied = apply_stored_speed_limits(context.db_path, runner);
    // The waiting flash is used only when the apply itself succeeded, its report is clean and at
    // least one limit waits. In other cases flash_for_table decides, so a failure or a skipped row
    // is not hidden behind "waiting". The result is tested first because a failed one holds no
    // report to read.
    const bool only_waiting = applied && applied->clean() && !applied->waiting.empty();
    return back_to_network_controls(request, only_waiting ? std::string("speed_limits_waiting")
                                                          : flash_for_table(applied, "speed_limits_applied",
                                                                            "speed_limits_skipped"));
}

HttpResponse handle_save_tcp_conn_limit(const AppContext& context, const HttpRequest& request,
                                        const ProcessRunner& runner) {
    // Held until the handler returns, so loading, merging, applying and saving form one step for
    // whoever takes the same lock. Without it, two posts could both start from the same stored
    // limit and the later save would drop the earlier change.
    const auto table = lock_control_table(ControlTable::tcp_conn_limit);
    auto stored = load_tcp_conn_limit(context.db_path);
    if (!stored) return back_to_network_controls(request, stored.error());
    // Only what the posting page changed (http/drawn_values.hpp): another page's change stays.
    DrawnPost post(request.form);
    // Starting from a copy of the stored limit keeps the fields that the form does not set; the
    // three choices below then replace only their own fields.
    TcpConnLimit limit = *stored;
    limit.enabled = post.choose("enabled", stored->enabled,
                                [&](const TextMap& form) { return read_form_bool(form, "enabled", stored->enabled); });
    limit.target_port = post.choose("target_port", stored->target_port, [&](const TextMap& form) {
        return given_or_stored(form, "target_port", stored->target_port);
    }, "port");
    limit.limit_per_ip = post.choose("limit_per_ip", stored->limit_per_ip, [&](const TextMap& form) {
        return given_or_stored(form, "limit_per_ip", stored->limit_per_ip);
    });
    // The merged limit is checked, not the posted fields alone, because stored and posted values
    // can end up side by side. An unreadable number, turned into 0 above, is refused here before a
    // command runs.
    if (auto checked = check_tcp_conn_limit(limit); !checked) return back_to_network_controls(request, checked.error());
    auto applied = apply_tcp_conn_limit(limit, runner);
    // The outcome text is kept for success and failure alike, and the save below runs in both
    // cases. After a failed apply the stored row therefore holds the requested values together
    // with the error, not the previous limit.
    limit.last_status = applied ? *applied : applied.error();
    limit.updated_at_unix = unix_now();
    (void)save_tcp_conn_limit(context.db_path, limit);
    // The flash holds one message, so the order ranks them: a failed apply first, then the fields
    // whose newer stored value was kept, then the plain success code. That code depends on the
    // merged enabled flag, so switching the limit off reports "cleared".
    if (!applied) return back_to_network_controls(request, applied.error());
    if (!post.kept().empty()) return back_to_network_controls(request, kept_values_flash(post.kept()));
    return back_to_network_controls(request, limit.enabled ? "tcp_conn_limit_applied" : "tcp_conn_limit_cleared");
}

}  // namespace castellavor
