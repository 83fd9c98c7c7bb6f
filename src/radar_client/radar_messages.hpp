#pragma once

// The plaintext bodies of the radar exchange: the status and report requests this node writes
// and the two answers it reads (objects or arrays of their members, strictly typed).

#include "model/json_record.hpp"
#include "radar_client/radar_tasks.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace castellavor {

struct RadarStatusResponse {
    bool ok = false;
    std::string message;
    std::string generated_at;
    uint64_t interval_seconds = 0;
    std::vector<RadarStatusCheck> checks;
};

struct RadarReportResponse {
    bool ok = false;
    std::string message;
    std::string generated_at;
};

const RecordSchema<RadarStatusCheck>& radar_status_check_schema();

template <>
struct JsonCodec<RadarStatusCheck> {
    static Result<RadarStatusCheck> read(JsonCursor& cursor) { return read_record(cursor, radar_status_check_schema()); }
    static void write(JsonWriter& writer, const RadarStatusCheck& check) {
        write_record(writer, check, radar_status_check_schema());
    }
};

// What every request carries first.
struct RadarRequestHead {
    uint64_t timestamp = 0;
    std::string timestamp_hash;
    std::string device_label;
};

// Where this node reports from, from CASTELLAVOR_RADAR_ASN and CASTELLAVOR_RADAR_DC_NAME.
struct RadarReportOrigin {
    std::string asn;
    std::string dc_name;
};

RadarReportOrigin radar_report_origin();

// Compact JSON: action "status", timestamp, timestamp_hash, app_version, device_label.
std::string radar_status_request_json(const RadarRequestHead& head);
// The same head with action "report", then asn, dc_name and the results in task order.
std::string radar_report_request_json(const RadarRequestHead& head, const RadarReportOrigin& origin,
                                      const std::vector<RadarCheckReport>& results);

// Errors are the JSON reader's, with positions.
Result<RadarStatusResponse> parse_radar_status_response(std::string_view plaintext);
Result<RadarReportResponse> parse_radar_report_response(std::string_view plaintext);

}  // namespace castellavor
