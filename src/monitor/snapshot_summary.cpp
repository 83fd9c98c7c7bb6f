/*
 * Turns a cycle's counts into JSON text and reads them back; the writer names its members by hand
 * and the reader follows a schema, so a changed member has to change in both.
 */
#include "monitor/snapshot_summary.hpp"

#include "model/json_record.hpp"
#include "util/json_text.hpp"

#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

// The schema is a function-local static: built on the first call, even when threads race to it,
// then shared. All five fields are required, so a text lacking one fails instead of leaving its
// count at 0.
const RecordSchema<SnapshotSummary>& snapshot_summary_schema() {
    constexpr auto required = FieldRule::required;
    static const RecordSchema<SnapshotSummary> schema{"SnapshotSummary", {
        record_field<&SnapshotSummary::observed_at_unix>("observed_at_unix", required),
        record_field<&SnapshotSummary::total_checks>("total_checks", required),
        record_field<&SnapshotSummary::up_checks>("up_checks", required),
        record_field<&SnapshotSummary::degraded_checks>("degraded_checks", required),
        record_field<&SnapshotSummary::down_checks>("down_checks", required),
    }};
    return schema;
}

}  // namespace

std::string serialize_snapshot_summary(const SnapshotSummary& summary) {
    // nlohmann::json keeps its keys in ascending byte order.
    const nlohmann::json object = {
        {"observed_at_unix", summary.observed_at_unix}, {"total_checks", summary.total_checks},
        {"up_checks", summary.up_checks},               {"degraded_checks", summary.degraded_checks},
        {"down_checks", summary.down_checks},
    };
    return json_compact(object);
}

Result<SnapshotSummary> parse_snapshot_summary_json(std::string_view text) {
    JsonCursor cursor(text);
    auto summary = read_record(cursor, snapshot_summary_schema());
    if (!summary) return summary;
    // Text left after a complete record makes the whole parse fail, so two objects in a row are
    // not read as the first.
    if (auto end = cursor.expect_end(); !end) return fail(std::move(end.error()));
    return summary;
}

}  // namespace castellavor
