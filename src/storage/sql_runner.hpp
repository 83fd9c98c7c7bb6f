#pragma once

#include "util/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace castellavor {

// One result row of a query: a JSON object keyed by result column name, as sqlite3's JSON
// mode writes it. Read it with the helpers of storage/row_reader.hpp.
using SqlRow = nlohmann::json;
using SqlRows = std::vector<SqlRow>;

// Runs one statement or script in a new sqlite3 process; whatever it prints is dropped.
// Errors: "failed to execute sqlite3: <cause>", or sqlite3's trimmed standard error alone.
Status execute_sql(const std::string& database_path, std::string_view sql);

// Runs one query and returns its rows in sqlite3's order; no match gives no rows.
// Errors: "failed to execute sqlite3 json query: <cause>", sqlite3's trimmed standard error,
// or "failed to parse sqlite json output: <reader message>".
Result<SqlRows> query_sql_rows(const std::string& database_path, std::string_view sql);

// Whether `table` holds a row of that `id` (an AUTOINCREMENT key, which no later row takes again).
Result<bool> row_id_exists(const std::string& database_path, std::string_view table, std::int64_t id);

// The SQL literal of a text: the text in single quotes with every single quote doubled.
// The only way a text value may enter a statement.
std::string sql_quote(std::string_view text);

// A flag as the tables store it: 1 or 0.
inline std::string sql_flag(bool value) { return value ? "1" : "0"; }

// A real in plain decimal notation (no exponent), the shortest text that reads back as the same
// number; a whole number has no decimal point. A value that is not finite is written as 0,
// since no column of the schema can hold it.
std::string sql_real(double value);

}  // namespace castellavor
