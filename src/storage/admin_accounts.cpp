/*
 * Stores and reads rows of admin_users by building SQL text, with strings passed through
 * sql_quote. Creation relies on the insert being ignored on a conflict, and reading takes the
 * first row by id. Failures of the SQL runner are handed on to the caller as errors, apart from
 * the ordinary answers "not added" and "no account".
 */
#include "storage/admin_accounts.hpp"

#include "storage/row_reader.hpp"
#include "storage/sql_runner.hpp"
#include "util/clock.hpp"

namespace castellavor {

Result<bool> create_initial_admin(const std::string& database_path, const std::string& username,
                                  const std::string& password_hash) {
    // changes() belongs to this sqlite3 process alone, so no other writer can skew the answer.
    const std::string sql = "INSERT OR IGNORE INTO admin_users (username, password_hash, created_at_unix)\n"
                            "    VALUES (" +
                            sql_quote(username) + ", " + sql_quote(password_hash) + ", " + std::to_string(unix_now()) +
                            ");\n"
                            "SELECT changes() AS added;";
    // Both statements must go in one call, because changes() reports on the insert of its own
    // connection.
    auto rows = query_sql_rows(database_path, sql);
    if (!rows) return fail(rows.error());
    // An ignored insert gives added = 0 and so false, which is not an error.
    return !rows->empty() && row_uint64(rows->front(), "added") > 0;
}

Result<std::optional<AdminUser>> load_first_admin(const std::string& database_path) {
    auto rows = query_sql_rows(database_path,
                               "SELECT id, username, password_hash, created_at_unix\n"
                               "    FROM admin_users\n"
                               "    ORDER BY id ASC\n"
                               "    LIMIT 1;");
    if (!rows) return fail(rows.error());
    // An empty table is a success holding no value.
    if (rows->empty()) return std::optional<AdminUser>{};
    const SqlRow& row = rows->front();
    return AdminUser{
        .id = row_int64(row, "id"),
        .username = row_text(row, "username"),
        .password_hash = row_text(row, "password_hash"),
        .created_at_unix = row_uint64(row, "created_at_unix"),
    };
}

Status update_admin_credentials(const std::string& database_path, std::int64_t id, const std::string& username,
                                const std::string& password_hash) {
    // The creation time stays as it was.
    return execute_sql(database_path, "UPDATE admin_users\n    SET username = " + sql_quote(username) +
                                          ",\n    password_hash = " + sql_quote(password_hash) +
                                          "\n    WHERE id = " + std::to_string(id) + ";");
}

}  // namespace castellavor
