/*
 * Applies the stored network controls again, one kind after another. Each local helper turns its
 * loading and applying into a single Status, and reapply_network_controls writes a failure to the
 * given stream and carries on, so one failing control does not keep the later ones from being
 * applied.
 */
#include "platform/network_controls_startup.hpp"

#include "platform/port_forwarding.hpp"
#include "platform/speed_limits.hpp"
#include "platform/tcp_conn_limit.hpp"
#include "platform/traffic_watchers.hpp"

namespace castellavor {
namespace {

Status reapply_traffic_watchers(const std::string& database_path, const ProcessRunner& runner) {
    auto watchers = list_traffic_watchers(database_path);
    if (!watchers) return fail(watchers.error());
    return apply_traffic_watcher_rules(*watchers, runner);
}

// A single failing row is kept in that row only, as the panel's apply button does.
Status reapply_speed_limits(const std::string& database_path, const ProcessRunner& runner) {
    // The text of a successful apply is dropped, since only errors are reported here.
    auto applied = apply_stored_speed_limits(database_path, runner);
    if (!applied) return fail(applied.error());
    return ok();
}

Status reapply_tcp_conn_limit(const std::string& database_path, const ProcessRunner& runner) {
    auto limit = load_tcp_conn_limit(database_path);
    if (!limit) return fail(limit.error());
    auto applied = apply_tcp_conn_limit(*limit, runner);
    limit->last_status = applied ? *applied : applied.error();
    // Saved before the apply's error is returned, so the row records a failed apply too. If both
    // fail, the save's error is the one reported.
    if (auto saved = save_tcp_conn_limit(database_path, *limit); !saved) return saved;
    if (!applied) return fail(applied.error());
    return ok();
}

}  // namespace

void reapply_network_controls(const std::string& database_path, const SourceIpEngineSetup& engine,
                              std::ostream& errors, const ProcessRunner& runner) {
    const auto report = [&](const char* control, const Status& status) {
        // The line is joined into one string first, so it reaches the stream in a single write and
        // is flushed at once.
        if (!status) errors << (std::string(control) + " error: " + status.error() + "\n") << std::flush;
    };
    report("traffic watcher rules", reapply_traffic_watchers(database_path, runner));
    report("speed limits", reapply_speed_limits(database_path, runner));
    report("tcp conn limit", reapply_tcp_conn_limit(database_path, runner));
    report("source ip rules", apply_source_ip_rules(database_path, engine, runner));
    report("port forward rules", apply_port_forward_rules(database_path, runner));
}

}  // namespace castellavor
