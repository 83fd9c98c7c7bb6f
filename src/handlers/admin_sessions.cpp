/*
 * Stores admin sessions and the networks of past sign-ins in the database and answers questions
 * about both. A session's raw token is hashed before it reaches SQL or memory, so rows, lookups
 * and deletions meet only on the digest. has_valid_admin_session asks the database and, on
 * success, fills context.valid_sessions, which has_remembered_admin_session reads without a query.
 * Network writes add and prune in one transaction, and the read applies the same age and count
 * limits.
 */
#include "handlers/admin_sessions.hpp"

#include "storage/row_reader.hpp"
#include "storage/sql_runner.hpp"
#include "util/clock.hpp"
#include "util/digest.hpp"

namespace castellavor {
namespace {

// A JSON integer that fits a signed 64-bit value.
bool is_int64(const SqlRow& row, std::string_view column) {
    if (!row.is_object()) return false;
    const auto member = row.find(column);
    if (member == row.end()) return false;
    // is_number_integer is also true for unsigned values, so the upper bound has to be tested
    // first: 9223372036854775807 passes, 9223372036854775808 does not.
    if (member->is_number_unsigned()) return member->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX);
    return member->is_number_integer();
}

// Records a right sign-in of the network, keeping only what the password checks keep.
std::string signed_in_network_sql(const std::string& network, uint64_t at_unix) {
    const uint64_t lifetime = static_cast<uint64_t>(kProvenClientLifetime.count());
    // The subtraction is unsigned, so a clock smaller than the lifetime would wrap to a huge
    // cut-off and the DELETE would clear the table; 0 makes the age test match nothing instead.
    const std::string oldest_kept = std::to_string(at_unix > lifetime ? at_unix - lifetime : 0);
    // The insert runs before the prune so that the new row is ranked with the others. MAX keeps
    // the later time: a stored 500 stays 500 when 400 arrives. Rows with equal times are ranked by
    // network name, which makes the cut at the limit repeatable.
    return "INSERT INTO admin_sign_in_networks (network, signed_in_at_unix) VALUES (" + sql_quote(network) + ", " +
           std::to_string(at_unix) +
           ")\n"
           "    ON CONFLICT (network) DO UPDATE\n"
           "    SET signed_in_at_unix = MAX(signed_in_at_unix, excluded.signed_in_at_unix);\n"
           "DELETE FROM admin_sign_in_networks WHERE signed_in_at_unix < " +
           oldest_kept +
           "\n    OR network NOT IN (SELECT network FROM admin_sign_in_networks\n"
           "                       ORDER BY signed_in_at_unix DESC, network LIMIT " +
           std::to_string(kProvenClientsKept) + ");";
}

}  // namespace

// Unsalted on purpose of lookup: the same token must give the same digest each time, or the WHERE
// clauses below would find no row.
std::string admin_session_token_digest(std::string_view token) { return sha256_hex(token); }

// The expiry is an absolute Unix time, not a duration, because admin_session_is_active compares it
// directly with the clock.
Status insert_admin_session(const std::string& db_path, std::string_view token, int64_t user_id,
                            uint64_t expires_at_unix, uint64_t created_at_unix) {
    return execute_sql(db_path, "INSERT INTO admin_sessions (token, user_id, expires_at_unix, created_at_unix)\n"
                                "             VALUES (" +
                                    sql_quote(admin_session_token_digest(token)) + ", " + std::to_string(user_id) +
                                    ", " + std::to_string(expires_at_unix) + ", " + std::to_string(created_at_unix) +
                                    ");");
}

Result<bool> admin_session_is_active(const std::string& db_path, std::string_view token, uint64_t now_unix) {
    const std::string digest = admin_session_token_digest(token);
    // Expired rows are only filtered out here, not deleted. With an expiry of 1000 the session is
    // active at 1000 and no longer at 1001.
    auto rows = query_sql_rows(db_path, "SELECT token, user_id FROM admin_sessions\n"
                                        "             WHERE token = " +
                                            sql_quote(digest) + " AND expires_at_unix >= " + std::to_string(now_unix) +
                                            "\n             LIMIT 1;");
    if (!rows) return fail(rows.error());
    if (rows->empty()) return false;
    const SqlRow& row = rows->front();
    // The row must also carry an integer user_id; a null or text value there counts as no session.
    return constant_time_equals(row_text(row, "token"), digest) && is_int64(row, "user_id");
}

Status delete_admin_session(const std::string& db_path, std::string_view token) {
    return execute_sql(db_path, "DELETE FROM admin_sessions WHERE token = " +
                                    sql_quote(admin_session_token_digest(token)) + ";");
}

Status delete_other_admin_sessions(const std::string& db_path, int64_t user_id, std::string_view kept_token) {
    std::string sql = "DELETE FROM admin_sessions WHERE user_id = " + std::to_string(user_id);
    // Spares one row of the account: for user 7 the statement ends at "user_id = 7" without a kept
    // token, and gains the digest condition with one.
    if (!kept_token.empty()) sql += " AND token <> " + sql_quote(admin_session_token_digest(kept_token));
    return execute_sql(db_path, sql + ";");
}

bool has_valid_admin_session(AppContext& context, const HttpRequest& request) {
    const auto cookie = request.cookies.find(kAdminSessionCookie);
    if (cookie == request.cookies.end()) return false;
    const uint64_t now = unix_now();
    // Asks the database even when the session is already remembered, so a deleted row is noticed
    // on the next call.
    if (!admin_session_is_active(context.db_path, cookie->second, now).value_or(false)) return false;
    // Keyed by digest, as the lookup in has_remembered_admin_session expects.
    context.valid_sessions.remember(admin_session_token_digest(cookie->second), now);
    return true;
}

bool has_remembered_admin_session(const AppContext& context, const HttpRequest& request) {
    const auto cookie = request.cookies.find(kAdminSessionCookie);
    return cookie != request.cookies.end() &&
           context.valid_sessions.contains(admin_session_token_digest(cookie->second), unix_now());
}

Status store_signed_in_network(const std::string& db_path, const std::string& network, uint64_t at_unix) {
    // IMMEDIATE takes the write lock at the start, so no other writer comes between the insert and
    // the prune.
    return execute_sql(db_path, "BEGIN IMMEDIATE;\n" + signed_in_network_sql(network, at_unix) + "\nCOMMIT;");
}

Status keep_only_signed_in_network(const std::string& db_path, const std::string& network, uint64_t at_unix) {
    // An empty network adds no row. Otherwise the upsert follows the deletion of the others, and
    // an existing row of this network keeps its later time.
    const std::string kept = network.empty() ? "" : signed_in_network_sql(network, at_unix);
    return execute_sql(db_path, "BEGIN IMMEDIATE;\nDELETE FROM admin_sign_in_networks WHERE network <> " +
                                    sql_quote(network) + ";\n" + kept + "\nCOMMIT;");
}

Result<std::vector<SignedInNetwork>> read_signed_in_networks(const std::string& db_path, uint64_t now_unix) {
    const uint64_t lifetime = static_cast<uint64_t>(kProvenClientLifetime.count());
    // Pruning happens only on writes, so rows may have aged past the lifetime since the last one;
    // the read therefore applies the limits again, newest first.
    auto rows = query_sql_rows(db_path, "SELECT network, signed_in_at_unix FROM admin_sign_in_networks\n"
                                        "    WHERE signed_in_at_unix >= " +
                                            std::to_string(now_unix > lifetime ? now_unix - lifetime : 0) +
                                            "\n    ORDER BY signed_in_at_unix DESC, network LIMIT " +
                                            std::to_string(kProvenClientsKept) + ";");
    if (!rows) return fail(rows.error());
    std::vector<SignedInNetwork> networks;
    for (const SqlRow& row : *rows)
        networks.push_back({row_text(row, "network"), row_uint64(row, "signed_in_at_unix", 0)});
    return networks;
}

}  // namespace castellavor
