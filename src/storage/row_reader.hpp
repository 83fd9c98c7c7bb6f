#pragma once

#include "storage/sql_runner.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace castellavor {

// Readers of one column of a result row, looked up by name. A row never fails to read: when
// the row is not an object, or the member is missing, null or not of the field's JSON type,
// the caller's fall-back is taken. Nothing is converted between texts and numbers.

// A JSON string, copied unchanged (no trimming, no case change).
std::string row_text(const SqlRow& row, std::string_view column, std::string_view fallback = "");

// A JSON integer within the signed 64-bit range.
std::int64_t row_int64(const SqlRow& row, std::string_view column, std::int64_t fallback = 0);

// A non-negative JSON integer.
std::uint64_t row_uint64(const SqlRow& row, std::string_view column, std::uint64_t fallback = 0);

// A non-negative JSON integer, keeping its low 32 or 16 bits.
std::uint32_t row_uint32(const SqlRow& row, std::string_view column, std::uint32_t fallback = 0);
std::uint16_t row_uint16(const SqlRow& row, std::string_view column, std::uint16_t fallback = 0);

// Any JSON number.
double row_real(const SqlRow& row, std::string_view column, double fallback = 0.0);

// Flags are integers within the signed 64-bit range (anything else counts as 0). Tables differ
// in what counts as on: some take any value but 0, others only exactly 1.
bool row_flag_nonzero(const SqlRow& row, std::string_view column);
bool row_flag_one(const SqlRow& row, std::string_view column);

// A text column holding one JSON array of strings; any other content gives the empty list.
std::vector<std::string> row_text_list(const SqlRow& row, std::string_view column);

// Runs a query and reads every row into a record, in the statement's order; no row is rejected.
template <class Record>
Result<std::vector<Record>> query_records(const std::string& database_path, std::string_view sql,
                                          Record (*read_row)(const SqlRow&)) {
    auto rows = query_sql_rows(database_path, sql);
    if (!rows) return fail(rows.error());
    std::vector<Record> records;
    records.reserve(rows->size());
    for (const SqlRow& row : *rows) records.push_back(read_row(row));
    return records;
}

}  // namespace castellavor
