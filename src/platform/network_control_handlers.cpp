/*
 * Handles the admin posts that change traffic watchers, speed limits and the TCP connection limit.
 * A watcher post changes its table first and then rebuilds the rules from the whole table, while a
 * saved speed limit waits for a separate apply post. The connection limit works the other way
 * round: it is applied first and then stored together with the outcome. Every path ends in a
 * redirect to the same page, carrying either a success text or the error.
 */
#include "platform/network_control_handlers.hpp"

#include "platform/network_control_forms.hpp"
#include "platform/network_control_lock.hpp"
#include "platform/speed_limits.hpp"
#include "platform/tcp_conn_limit.hpp"
#include "platform/traffic_watchers.hpp"
#include "server/flash_notices.hpp"
#include "storage/network_control_tables.hpp"
#include "storage/sql_runner.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

namespace castellavor {
namespace {

constexpr std::string_view kControlsPage = "/admin/enterprise";

HttpResponse answer(const HttpRequest& request, std::string_view flash) {
    return redirect_with_flash(request.form, kControlsPage, flash);
}

// Listing and rebuilding under one hold, so a concurrent save cannot rebuild from an older list.
Status rebuild_watchers(const std::string& database_path, const ProcessRunner& runner) {
    const auto lock = lock_network_controls();
    auto watchers = list_traffic_watchers(database_path);
    if (!watchers) return fail(watchers.error());
    return apply_traffic_watcher_rules(*watchers, runner);
}

// Called once the table change is stored. A failed rebuild replaces the success code with its
// error text, but the row change stays, and the next rebuild takes it up again.
HttpResponse rebuilt(const AppContext& context, const HttpRequest& request, std::string_view success,
                     const ProcessRunner& runner) {
    auto applied = rebuild_watchers(context.db_path, runner);
    return answer(request, applied ? success : std::string_view(applied.error()));
}

// Texts pass through sql_quote and the port is written from a parsed integer, so a port sent as
// "70000" is stored as 0. A new watcher starts enabled, with its five counters at zero and one
// stamp for both times.
std::string watcher_insert_sql(const TextMap& form, std::uint64_t now) {
    const std::string stamp = std::to_string(now);
    return "INSERT INTO traffic_watchers (label, family, direction, protocol, source_ip, target_port, enabled, "
           "last_packets, last_bytes, total_packets, total_bytes, current_bps, created_at_unix, updated_at_unix) "
           "VALUES (" +
           sql_quote(read_form_text(form, "label")) + ", " + sql_quote(read_form_text(form, "family")) + ", " +
           sql_quote(read_form_text(form, "direction")) + ", " + sql_quote(read_form_text(form, "protocol")) + ", " +
           sql_quote(read_form_text(form, "source_ip")) + ", " +
           std::to_string(read_form_port(form, "target_port")) + ", 1, 0, 0, 0, 0, 0, " + stamp + ", " + stamp +
           ");";
}

// The row starts with enabled 1, applied 0 and status 'pending', because saving a limit runs no
// command.
std::string speed_limit_insert_sql(const TextMap& form, std::uint64_t now) {
    std::uint64_t rate = 0;
    // A rate that cannot be read is stored as 0 and does not stop the insert; the reset holds
    // whatever a failed parse left in the variable.
    if (!parse_unsigned_decimal(lookup_form_value(form, "rate_value"), rate)) rate = 0;
    const std::string stamp = std::to_string(now);
    return "INSERT INTO speed_limits (interface_name, protocol, port, rate_value, rate_unit, enabled, applied, "
           "last_status, created_at_unix, updated_at_unix) VALUES (" +
           sql_quote(read_form_text(form, "interface_name")) + ", " + sql_quote(read_form_text(form, "protocol")) +
           ", " + std::to_string(read_form_port(form, "port")) + ", " + std::to_string(rate) + ", " +
           sql_quote(read_form_text(form, "rate_unit")) + ", 1, 0, 'pending', " + stamp + ", " + stamp + ");";
}

// A limit field of the TCP form: only a readable value above 0 replaces the stored one.
template <class Unsigned>
Unsigned replaced_if_positive(const TextMap& form, std::string_view name, Unsigned stored) {
    Unsigned value = 0;
    // With 443 stored, "8080" gives 8080, while "0" and "abc" both keep 443, so the form cannot
    // set such a field to zero.
    if (!parse_unsigned_decimal(lookup_form_value(form, name), value) || value == 0) return stored;
    return value;
}

}  // namespace

HttpResponse handle_save_traffic_watcher(const AppContext& context, const HttpRequest& request,
                                         const ProcessRunner& runner) {
    // When the insert fails the handler answers at once, and the firewall rules are not touched.
    if (auto inserted = execute_sql(context.db_path, watcher_insert_sql(request.form, unix_now())); !inserted)
        return answer(request, inserted.error());
    return rebuilt(context, request, "watcher_saved", runner);
}

HttpResponse handle_delete_traffic_watcher(const AppContext& context, const HttpRequest& request,
                                           const ProcessRunner& runner) {
    // The id goes through an integer, so only a number reaches the statement; an absent or
    // unreadable field becomes 0.
    const std::int64_t id = read_form_id(request.form, "watcher_id");
    if (auto deleted = execute_sql(context.db_path, "DELETE FROM traffic_watchers WHERE id = " + std::to_string(id) + ";");
        !deleted)
        return answer(request, deleted.error());
    return rebuilt(context, request, "watcher_deleted", runner);
}

HttpResponse handle_save_speed_limit(const AppContext& context, const HttpRequest& request) {
    auto inserted = execute_sql(context.db_path, speed_limit_insert_sql(request.form, unix_now()));
    // Both branches are made views to give the conditional one type. The error text belongs to
    // inserted, which outlives the call.
    return answer(request, inserted ? std::string_view("speed_limit_saved") : std::string_view(inserted.error()));
}

HttpResponse handle_delete_speed_limit(const AppContext& context, const HttpRequest& request,
                                       const ProcessRunner& runner) {
    // The row is not deleted by a plain statement here, because the limit's class and filter must
    // leave the interface as well.
    auto deleted = delete_speed_limit_rule(context.db_path, read_form_id(request.form, "rule_id"), runner);
    return answer(request, deleted ? std::string_view("speed_limit_deleted") : std::string_view(deleted.error()));
}

HttpResponse handle_apply_speed_limits(const AppContext& context, const HttpRequest& request,
                                       const ProcessRunner& runner) {
    auto applied = apply_stored_speed_limits(context.db_path, runner);
    // On success the notice is the text the apply returns, not a fixed code as in the other speed
    // limit handlers.
    return answer(request, applied ? *applied : applied.error());
}

HttpResponse handle_save_tcp_conn_limit(const AppContext& context, const HttpRequest& request,
                                        const ProcessRunner& runner) {
    // Starts from the stored limit so that fields the form leaves out keep their values.
    auto stored = load_tcp_conn_limit(context.db_path);
    if (!stored) return answer(request, stored.error());
    TcpConnLimit limit = *stored;
    limit.enabled = read_form_bool(request.form, "enabled", limit.enabled);
    limit.target_port = replaced_if_positive(request.form, "target_port", limit.target_port);
    limit.limit_per_ip = replaced_if_positive(request.form, "limit_per_ip", limit.limit_per_ip);
    auto applied = apply_tcp_conn_limit(limit, runner);
    // Success and failure both end up as the status text, so after a failed apply the row holds
    // the new settings along with the reason.
    limit.last_status = applied ? *applied : applied.error();
    limit.updated_at_unix = unix_now();
    (void)save_tcp_conn_limit(context.db_path, limit);
    return answer(request, limit.last_status);
}

}  // namespace castellavor
