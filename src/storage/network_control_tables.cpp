/*
 * Builds SQL text for the traffic watcher, speed limit, port forward, source address and
 * connection limit tables and hands it to the sqlite3 runner. Reads go from a query through one
 * reader per record type, which turns a row into its struct by column name. Inserts take label,
 * address and port fields from the caller but set timestamps and first status here, and return the
 * new row's id. Functions share no state in memory: what must hold between two steps, such as a
 * new id or a free slot, is kept by putting both in one script or one statement. Values are
 * spliced into the text, so strings pass through sql_quote and flags through sql_flag.
 */
#include "storage/network_control_tables.hpp"

#include "storage/row_reader.hpp"
#include "storage/sql_runner.hpp"
#include "util/clock.hpp"

#include <nlohmann/json.hpp>

namespace castellavor {
namespace {


// Turns one row of traffic_watchers into a struct. The fallback given for a column is the default
// of the same struct member, so defaults are declared once, in the struct, and changing one there
// changes it here too. Columns are looked up by name, which lets the list query use SELECT *
// whatever the column order; renaming a column means changing its string here as well.
TrafficWatcher read_traffic_watcher(const SqlRow& row) {
    const TrafficWatcher fallback;
    return TrafficWatcher{
        .id = row_int64(row, "id", fallback.id),
        .label = row_text(row, "label", fallback.label),
        .family = row_text(row, "family", fallback.family),
        .direction = row_text(row, "direction", fallback.direction),
        .protocol = row_text(row, "protocol", fallback.protocol),
        .source_ip = row_text(row, "source_ip", fallback.source_ip),
        .target_port = row_uint16(row, "target_port", fallback.target_port),
        .enabled = row_flag_nonzero(row, "enabled"),
        .last_packets = row_uint64(row, "last_packets", fallback.last_packets),
        .last_bytes = row_uint64(row, "last_bytes", fallback.last_bytes),
        .total_packets = row_uint64(row, "total_packets", fallback.total_packets),
        .total_bytes = row_uint64(row, "total_bytes", fallback.total_bytes),
        .current_bps = row_uint64(row, "current_bps", fallback.current_bps),
        .created_at_unix = row_uint64(row, "created_at_unix", fallback.created_at_unix),
        .updated_at_unix = row_uint64(row, "updated_at_unix", fallback.updated_at_unix),
        .last_status = row_text(row, "last_status", fallback.last_status),
    };
}

// The row's tc_slot is carried along with the rule: 0 stands for a rule that holds no slot yet,
// the state claim_speed_limit_slot looks for.
SpeedLimitRule read_speed_limit(const SqlRow& row) {
    const SpeedLimitRule fallback;
    return SpeedLimitRule{
        .id = row_int64(row, "id", fallback.id),
        .interface_name = row_text(row, "interface_name", fallback.interface_name),
        .protocol = row_text(row, "protocol", fallback.protocol),
        .port = row_uint16(row, "port", fallback.port),
        .rate_value = row_uint64(row, "rate_value", fallback.rate_value),
        .rate_unit = row_text(row, "rate_unit", fallback.rate_unit),
        .enabled = row_flag_nonzero(row, "enabled"),
        .applied = row_flag_nonzero(row, "applied"),
        .last_status = row_text(row, "last_status", fallback.last_status),
        .created_at_unix = row_uint64(row, "created_at_unix", fallback.created_at_unix),
        .updated_at_unix = row_uint64(row, "updated_at_unix", fallback.updated_at_unix),
        .tc_slot = row_uint16(row, "tc_slot", fallback.tc_slot),
    };
}

// Reads just the six columns that load_tcp_conn_limit selects; a further field needs adding to
// that query, to this reader and to save_tcp_conn_limit.
TcpConnLimit read_tcp_conn_limit(const SqlRow& row) {
    const TcpConnLimit fallback;
    return TcpConnLimit{
        .id = row_int64(row, "id", fallback.id),
        .enabled = row_flag_nonzero(row, "enabled"),
        .target_port = row_uint16(row, "target_port", fallback.target_port),
        .limit_per_ip = row_uint32(row, "limit_per_ip", fallback.limit_per_ip),
        .last_status = row_text(row, "last_status", fallback.last_status),
        .updated_at_unix = row_uint64(row, "updated_at_unix", fallback.updated_at_unix),
    };
}

// Both ports are read as 16-bit values: listen_port and target_port are separate columns and
// neither is derived from the other here.
PortForwardRule read_port_forward_rule(const SqlRow& row) {
    const PortForwardRule fallback;
    return PortForwardRule{
        .id = row_int64(row, "id", fallback.id),
        .label = row_text(row, "label", fallback.label),
        .family = row_text(row, "family", fallback.family),
        .protocol = row_text(row, "protocol", fallback.protocol),
        .interface_name = row_text(row, "interface_name", fallback.interface_name),
        .source_ip = row_text(row, "source_ip", fallback.source_ip),
        .listen_port = row_uint16(row, "listen_port", fallback.listen_port),
        .target_host = row_text(row, "target_host", fallback.target_host),
        .target_port = row_uint16(row, "target_port", fallback.target_port),
        .enabled = row_flag_nonzero(row, "enabled"),
        .last_status = row_text(row, "last_status", fallback.last_status),
        .created_at_unix = row_uint64(row, "created_at_unix", fallback.created_at_unix),
        .updated_at_unix = row_uint64(row, "updated_at_unix", fallback.updated_at_unix),
    };
}

// The enabled flag goes through row_flag_one here, while the other readers in this file use
// row_flag_nonzero, so do not merge the readers without looking at how the two treat a stored
// value.
SourceIpRule read_source_ip_rule(const SqlRow& row) {
    const SourceIpRule fallback;
    return SourceIpRule{
        .id = row_int64(row, "id", fallback.id),
        .label = row_text(row, "label", fallback.label),
        .family = row_text(row, "family", fallback.family),
        .protocol = row_text(row, "protocol", fallback.protocol),
        .match_port = row_uint16(row, "match_port", fallback.match_port),
        .interface_name = row_text(row, "interface_name", fallback.interface_name),
        .destination_ip = row_text(row, "destination_ip", fallback.destination_ip),
        .source_ip = row_text(row, "source_ip", fallback.source_ip),
        .translate_ip = row_text(row, "translate_ip", fallback.translate_ip),
        .enabled = row_flag_one(row, "enabled"),
        .last_status = row_text(row, "last_status", fallback.last_status),
        .created_at_unix = row_uint64(row, "created_at_unix", fallback.created_at_unix),
        .updated_at_unix = row_uint64(row, "updated_at_unix", fallback.updated_at_unix),
    };
}

// Runs an INSERT and reads back the new row's id from the same sqlite3 session.
Result<std::int64_t> inserted_id(const std::string& database_path, const std::string& insert) {
    // last_insert_rowid() belongs to the connection, so asking for it in a second run would not
    // give this insert's id. The insert text has to end with its own semicolon, because the SELECT
    // is simply appended after it.
    auto rows = query_sql_rows(database_path, insert + "\nSELECT last_insert_rowid() AS id;");
    if (!rows) return fail(rows.error());
    // The SELECT gives exactly one row when the script ran as meant; any other count is reported
    // as a failure instead of returning a made-up id.
    if (rows->size() != 1) return fail("the new row's id could not be read");
    return row_int64(rows->front(), "id");
}

// The lowest slot from 1 to `highest` that no row holds: 1, or one past a held slot.
std::string free_slot_sql(std::uint16_t highest) {
    // The lowest free slot is either 1 or directly follows a held one, so these candidates are
    // enough. With slots 1, 2 and 4 held they are 1, 2, 3 and 5, and removing the held ones leaves
    // 3 as the minimum. With 1 and 2 held and a highest of 2, nothing is left and MIN gives NULL,
    // which both users of this text must test for. Rows with slot 0 add no candidate, so any
    // number of them may exist.
    return "(SELECT MIN(candidate) FROM (SELECT 1 AS candidate UNION SELECT tc_slot + 1 FROM speed_limits"
           " WHERE tc_slot > 0) WHERE candidate <= " +
           std::to_string(highest) + " AND candidate NOT IN (SELECT tc_slot FROM speed_limits))";
}

// Worded for the person saving a limit: deleting one frees its slot, since a slot counts as held
// only while a row carries it.
std::string no_free_slot(std::uint16_t highest) {
    return "no free traffic-control slot: delete a speed limit first (at most " + std::to_string(highest) + ")";
}

}  // namespace

// Newest first; times are whole seconds, so the id decides between rows created within the same
// one and keeps their order stable.
Result<std::vector<TrafficWatcher>> list_traffic_watchers(const std::string& database_path) {
    return query_records(database_path, "SELECT * FROM traffic_watchers ORDER BY created_at_unix DESC, id DESC;",
                         read_traffic_watcher);
}

Result<std::vector<SpeedLimitRule>> list_speed_limits(const std::string& database_path) {
    return query_records(database_path, "SELECT * FROM speed_limits ORDER BY created_at_unix DESC, id DESC;",
                         read_speed_limit);
}

Result<std::vector<PortForwardRule>> list_port_forward_rules(const std::string& database_path) {
    return query_records(database_path, "SELECT * FROM port_forward_rules ORDER BY created_at_unix DESC, id DESC;",
                         read_port_forward_rule);
}

Result<std::vector<SourceIpRule>> list_source_ip_rules(const std::string& database_path) {
    return query_records(database_path, "SELECT * FROM source_ip_rules ORDER BY created_at_unix DESC, id DESC;",
                         read_source_ip_rule);
}

// Uses only the descriptive fields and the enabled flag of the watcher passed in. Its id,
// counters, rate, times and status are ignored: the counters and rate start at 0, the status is
// empty, and both times are the same moment.
Result<std::int64_t> insert_traffic_watcher(const std::string& database_path, const TrafficWatcher& watcher) {
    const std::string now = std::to_string(unix_now());
    return inserted_id(database_path,
                       "INSERT INTO traffic_watchers (label, family, direction, protocol, source_ip, target_port, "
                       "enabled, last_packets, last_bytes, total_packets, total_bytes, current_bps, created_at_unix, "
                       "updated_at_unix, last_status) VALUES (" +
                           sql_quote(watcher.label) + ", " + sql_quote(watcher.family) + ", " +
                           sql_quote(watcher.direction) + ", " + sql_quote(watcher.protocol) + ", " +
                           sql_quote(watcher.source_ip) + ", " + std::to_string(watcher.target_port) + ", " +
                           sql_flag(watcher.enabled) + ", 0, 0, 0, 0, 0, " + now + ", " + now + ", '');");
}

// The status stored is 'pending' whatever rule.last_status holds, so a new row does not claim an
// outcome before one has been recorded for it.
Result<std::int64_t> insert_port_forward_rule(const std::string& database_path, const PortForwardRule& rule) {
    const std::string now = std::to_string(unix_now());
    return inserted_id(database_path,
                       "INSERT INTO port_forward_rules (label, family, protocol, interface_name, source_ip, "
                       "listen_port, target_host, target_port, enabled, last_status, created_at_unix, "
                       "updated_at_unix) VALUES (" +
                           sql_quote(rule.label) + ", " + sql_quote(rule.family) + ", " + sql_quote(rule.protocol) +
                           ", " + sql_quote(rule.interface_name) + ", " + sql_quote(rule.source_ip) + ", " +
                           std::to_string(rule.listen_port) + ", " + sql_quote(rule.target_host) + ", " +
                           std::to_string(rule.target_port) + ", " + sql_flag(rule.enabled) + ", 'pending', " + now +
                           ", " + now + ");");
}

// Like a new port forward, the row starts as 'pending' with equal creation and update times;
// update_source_ip_rule_status later replaces the status and moves only the update time.
Result<std::int64_t> insert_source_ip_rule(const std::string& database_path, const SourceIpRule& rule) {
    const std::string now = std::to_string(unix_now());
    return inserted_id(database_path,
                       "INSERT INTO source_ip_rules (label, family, protocol, match_port, interface_name, "
                       "destination_ip, source_ip, translate_ip, enabled, last_status, created_at_unix, "
                       "updated_at_unix) VALUES (" +
                           sql_quote(rule.label) + ", " + sql_quote(rule.family) + ", " + sql_quote(rule.protocol) +
                           ", " + std::to_string(rule.match_port) + ", " + sql_quote(rule.interface_name) + ", " +
                           sql_quote(rule.destination_ip) + ", " + sql_quote(rule.source_ip) + ", " +
                           sql_quote(rule.translate_ip) + ", " + sql_flag(rule.enabled) + ", 'pending', " + now +
                           ", " + now + ");");
}

// Stores a limit together with a slot from 1 to highest_slot, or stores nothing and fails when
// none is free. The slot, id, applied flag and status of the rule passed in are ignored. The
// insert selects from a one-row subquery holding the free slot, and the IS NOT NULL test empties
// that subquery when there is none, so no row is left behind without a slot.
Result<std::int64_t> insert_speed_limit(const std::string& database_path, const SpeedLimitRule& rule,
                                        std::uint16_t highest_slot) {
    const std::string now = std::to_string(unix_now());
    // One statement, so two saves at once cannot take the same slot.
    auto rows = query_sql_rows(
        database_path,
        "INSERT INTO speed_limits (interface_name, protocol, port, rate_value, rate_unit, enabled, applied, "
        "last_status, created_at_unix, updated_at_unix, tc_slot) SELECT " +
            sql_quote(rule.interface_name) + ", " + sql_quote(rule.protocol) + ", " + std::to_string(rule.port) +
            ", " + std::to_string(rule.rate_value) + ", " + sql_quote(rule.rate_unit) + ", " +
            sql_flag(rule.enabled) + ", 0, 'pending', " + now + ", " + now + ", slot FROM (SELECT " +
            free_slot_sql(highest_slot) +
            " AS slot) WHERE slot IS NOT NULL;\n"
            "SELECT changes() AS inserted, last_insert_rowid() AS id;");
    if (!rows) return fail(rows.error());
    if (rows->size() != 1) return fail("the new row's id could not be read");
    // Finding no free slot is not an SQL error: the insert succeeds with no rows and changes()
    // gives 0. This has to be tested before the id is used, because last_insert_rowid() says
    // nothing about an insert that added no row.
    if (row_int64(rows->front(), "inserted") != 1) return fail(no_free_slot(highest_slot));
    return row_int64(rows->front(), "id");
}

// Gives a stored limit a slot if it has none and returns the slot it then holds. A row with a slot
// above 0 is left alone, so calling this again returns the same number. When no slot is free, the
// IS NOT NULL condition stops the update from writing NULL and the row stays at 0.
Result<std::uint16_t> claim_speed_limit_slot(const std::string& database_path, std::int64_t id,
                                             std::uint16_t highest_slot) {
    const std::string row = std::to_string(id);
    auto rows = query_sql_rows(database_path,
                               "UPDATE speed_limits SET tc_slot = " + free_slot_sql(highest_slot) + " WHERE id = " +
                                   row + " AND tc_slot = 0 AND " + free_slot_sql(highest_slot) +
                                   " IS NOT NULL;\nSELECT tc_slot FROM speed_limits WHERE id = " + row + ";");
    if (!rows) return fail(rows.error());
    // No row has this id. The caller gets 0, the same value as for a row that found no free slot,
    // so 0 means only that there is no slot to use.
    if (rows->empty()) return std::uint16_t{0};
    return row_uint16(rows->front(), "tc_slot");
}

// The names come from speed_limit_roots, not from the limits themselves, so an interface stays
// listed after its last limit is deleted, until forget_speed_limit_root removes it.
Result<std::vector<std::string>> list_speed_limit_roots(const std::string& database_path) {
    auto rows = query_sql_rows(database_path, "SELECT interface_name FROM speed_limit_roots ORDER BY interface_name;");
    if (!rows) return fail(rows.error());
    std::vector<std::string> names;
    for (const SqlRow& row : *rows) names.push_back(row_text(row, "interface_name"));
    return names;
}

// OR IGNORE skips a row that would break a uniqueness constraint and still succeeds, so the row
// already there keeps its first creation time.
Status record_speed_limit_root(const std::string& database_path, const std::string& interface_name) {
    return execute_sql(database_path, "INSERT OR IGNORE INTO speed_limit_roots (interface_name, created_at_unix) "
                                      "VALUES (" +
                                          sql_quote(interface_name) + ", " + std::to_string(unix_now()) + ");");
}

// A name that is not recorded matches no row, which SQL does not treat as an error, so forgetting
// twice is harmless.
Status forget_speed_limit_root(const std::string& database_path, const std::string& interface_name) {
    return execute_sql(database_path,
                       "DELETE FROM speed_limit_roots WHERE interface_name = " + sql_quote(interface_name) + ";");
}

Status update_traffic_watcher_statuses(const std::string& database_path,
                                       const std::vector<std::pair<std::int64_t, std::string>>& statuses) {
    // With nothing to write, no sqlite3 run is started and no write lock is taken.
    if (statuses.empty()) return ok();
    // One transaction covers the whole list, so readers do not see half of the new statuses, and
    // there is one commit instead of one per watcher. IMMEDIATE takes the write lock at the start
    // rather than at the first update.
    std::string script = "BEGIN IMMEDIATE;\n";
    // Only last_status changes; updated_at_unix is left to update_traffic_watcher_counters. An id
    // that no longer exists updates nothing and does not stop the others.
    for (const auto& [id, status] : statuses)
        script += "UPDATE traffic_watchers SET last_status = " + sql_quote(status) + " WHERE id = " +
                  std::to_string(id) + ";\n";
    return execute_sql(database_path, script + "COMMIT;");
}

// The figures replace the stored ones and are not added to them: passing 500 packets and later 800
// leaves 800, not 1300. The last and total columns get the same value, so the caller has to pass
// complete readings rather than differences.
Status update_traffic_watcher_counters(const std::string& database_path, std::int64_t id, std::uint64_t packets,
                                       std::uint64_t bytes, std::uint64_t rate) {
    const std::string packets_text = std::to_string(packets);
    const std::string bytes_text = std::to_string(bytes);
    return execute_sql(database_path,
                       "UPDATE traffic_watchers SET last_packets = " + packets_text + ", last_bytes = " + bytes_text +
                           ", total_packets = " + packets_text + ", total_bytes = " + bytes_text +
                           ", current_bps = " + std::to_string(rate) +
                           ", updated_at_unix = " + std::to_string(unix_now()) + " WHERE id = " + std::to_string(id) +
                           ";");
}

// Records the outcome of applying or removing a limit. The slot is not touched, so a limit that is
// not applied still holds its slot.
Status update_speed_limit_status(const std::string& database_path, std::int64_t id, bool applied,
                                 const std::string& last_status) {
    return execute_sql(database_path, "UPDATE speed_limits SET applied = " + sql_flag(applied) +
                                          ", last_status = " + sql_quote(last_status) +
                                          ", updated_at_unix = " + std::to_string(unix_now()) +
                                          " WHERE id = " + std::to_string(id) + ";");
}

Status update_source_ip_rule_status(const std::string& database_path, std::int64_t id,
                                    const std::string& last_status) {
    return execute_sql(database_path, "UPDATE source_ip_rules SET last_status = " + sql_quote(last_status) +
                                          ", updated_at_unix = " + std::to_string(unix_now()) +
                                          " WHERE id = " + std::to_string(id) + ";");
}

// The table is used as a single record under id 1. Before the first save there is no such row, and
// the struct's defaults are returned as a success, so callers need no separate case for a missing
// setting.
Result<TcpConnLimit> load_tcp_conn_limit(const std::string& database_path) {
    auto rows = query_records(database_path,
                              "SELECT id, enabled, target_port, limit_per_ip, last_status, updated_at_unix "
                              "FROM tcp_conn_limit WHERE id = 1 LIMIT 1;",
                              read_tcp_conn_limit);
    if (!rows) return fail(rows.error());
    if (rows->empty()) return TcpConnLimit{};
    return std::move(rows->front());
}

// Writes the record load_tcp_conn_limit reads: the id is fixed at 1 and limit.id is ignored, so a
// first save inserts the row and later ones overwrite its columns. The update time is taken from
// the struct, unlike in the other writers here, which read the clock themselves, so the caller has
// to set it.
Status save_tcp_conn_limit(const std::string& database_path, const TcpConnLimit& limit) {
    return execute_sql(
        database_path,
        "INSERT INTO tcp_conn_limit (id, enabled, target_port, limit_per_ip, last_status, updated_at_unix)\n"
        "    VALUES (1, " +
            sql_flag(limit.enabled) + ", " + std::to_string(limit.target_port) + ", " +
            std::to_string(limit.limit_per_ip) + ", " + sql_quote(limit.last_status) + ", " +
            std::to_string(limit.updated_at_unix) +
            ")\n"
            "    ON CONFLICT(id) DO UPDATE SET enabled = excluded.enabled, target_port = excluded.target_port,\n"
            "    limit_per_ip = excluded.limit_per_ip, last_status = excluded.last_status,\n"
            "    updated_at_unix = excluded.updated_at_unix;");
}

}  // namespace castellavor
