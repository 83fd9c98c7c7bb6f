/*
 * Runs one SELECT on free_reports, newest first with the higher id winning a tie, and maps each
 * row to a FreeReport; nothing is written.
 */
#include "storage/free_reports.hpp"

#include "storage/row_reader.hpp"

namespace castellavor {
namespace {

FreeReport read_free_report(const SqlRow& row) {
    // A default-built report supplies the fallback for each column, so payload_json falls back to
    // "{}" and not to empty text.
    const FreeReport fallback;
    return FreeReport{
        .id = row_int64(row, "id", fallback.id),
        .created_at_unix = row_uint64(row, "created_at_unix", fallback.created_at_unix),
        .status = row_text(row, "status", fallback.status),
        .payload_json = row_text(row, "payload_json", fallback.payload_json),
        .response_text = row_text(row, "response_text", fallback.response_text),
    };
}

}  // namespace

Result<std::vector<FreeReport>> list_recent_free_reports(const std::string& database_path) {
    return query_records(database_path,
                         "SELECT id, created_at_unix, status, payload_json, response_text FROM free_reports "
                         "ORDER BY created_at_unix DESC, id DESC LIMIT " +
                             std::to_string(kRecentFreeReports) + ";",
                         read_free_report);
}

}  // namespace castellavor
