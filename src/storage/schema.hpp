#pragma once

#include "util/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace castellavor {

// Makes any database file, new or written by an earlier version, fit the current schema:
// write-ahead logging, every table and index, the column migrations in order, the default
// tcp_conn_limit row and the per-monitor history tables (whose filling from the snapshots already
// stored is left to the history upkeep). Every step can be repeated harmlessly; the first failing
// step's error is returned unchanged.
Status init_schema(const std::string& database_path);

// Adds the column with the given definition unless the table already has a column of exactly
// that name. Table, column and definition are constants of the program.
Status ensure_column(const std::string& database_path, std::string_view table, std::string_view column,
                     std::string_view definition);

// The table's row count; an answer that is not a non-negative integer counts as 0.
// The table name is a constant of the program.
Result<std::uint64_t> count_rows(const std::string& database_path, std::string_view table);

}  // namespace castellavor
