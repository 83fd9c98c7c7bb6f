/*
 * Writes the two radar requests as compact JSON and reads the two answers through record schemas.
 * Both request writers open an object, let write_head put the shared members in first, and close
 * it themselves. The status answer brings the checks, and the report request carries the records
 * made from them. Apart from the schemas, which are built on first use and then reused, nothing is
 * kept between calls.
 */
#include "radar_client/radar_messages.hpp"

#include "util/node_version.hpp"
#include "util/text.hpp"

#include <cstdlib>

namespace castellavor {
namespace {

const RecordSchema<RadarStatusResponse>& status_response_schema() {
    // A function-local static is built by the first call, and the language makes that safe when
    // threads race to it. The reference handed out stays valid until the program ends.
    static const RecordSchema<RadarStatusResponse> schema{
        "RadarStatusResponse",
        {
            record_field<&RadarStatusResponse::ok>("ok", FieldRule::defaulted),
            record_field<&RadarStatusResponse::message>("message", FieldRule::defaulted),
            record_field<&RadarStatusResponse::generated_at>("generated_at", FieldRule::defaulted),
            record_field<&RadarStatusResponse::interval_seconds>("interval_seconds", FieldRule::defaulted),
            record_field<&RadarStatusResponse::checks>("checks", FieldRule::defaulted),
        }};
    return schema;
}

const RecordSchema<RadarReportResponse>& report_response_schema() {
    static const RecordSchema<RadarReportResponse> schema{
        "RadarReportResponse",
        {
            record_field<&RadarReportResponse::ok>("ok", FieldRule::defaulted),
            record_field<&RadarReportResponse::message>("message", FieldRule::defaulted),
            record_field<&RadarReportResponse::generated_at>("generated_at", FieldRule::defaulted),
        }};
    return schema;
}

// A variable's value trimmed; empty when it is unset or not valid UTF-8.
std::string environment_text(const char* name) {
    const char* value = std::getenv(name);
    // getenv gives null for an unset variable, so that test has to come before the text is looked
    // at. Bytes that are not UTF-8 are dropped here because the value ends up in a JSON string.
    if (!value || !is_valid_utf8(value)) return {};
    return std::string(trim(value));
}

// Writes members only, no braces: the caller must have an object open and may add more members
// afterwards, as the report request does.
void write_head(JsonWriter& writer, std::string_view action, const RadarRequestHead& head) {
    writer.key("action");
    writer.string(action);
    writer.key("timestamp");
    writer.unsigned_number(head.timestamp);
    writer.key("timestamp_hash");
    writer.string(head.timestamp_hash);
    writer.key("app_version");
    writer.string(kVersion);
    writer.key("device_label");
    writer.string(head.device_label);
}

}  // namespace

// A check without code, type or target cannot be run or reported back, so these three are
// required. JsonCodec<RadarStatusCheck> uses this one schema for reading and for writing, so a
// change here alters both directions.
const RecordSchema<RadarStatusCheck>& radar_status_check_schema() {
    static const RecordSchema<RadarStatusCheck> schema{
        "RadarStatusCheck",
        {
            record_field<&RadarStatusCheck::code>("code", FieldRule::required),
            record_field<&RadarStatusCheck::type>("type", FieldRule::required),
            record_field<&RadarStatusCheck::target>("target", FieldRule::required),
            record_field<&RadarStatusCheck::interval_seconds>("interval_seconds", FieldRule::defaulted),
            record_field<&RadarStatusCheck::details>("details", FieldRule::defaulted),
        }};
    return schema;
}

RadarReportOrigin radar_report_origin() {
    return {environment_text("CASTELLAVOR_RADAR_ASN"), environment_text("CASTELLAVOR_RADAR_DC_NAME")};
}

std::string radar_status_request_json(const RadarRequestHead& head) {
    JsonWriter writer(JsonLayout::compact);
    writer.begin_object();
    write_head(writer, "status", head);
    writer.end_object();
    return writer.take();
}

std::string radar_report_request_json(const RadarRequestHead& head, const RadarReportOrigin& origin,
                                      const std::vector<RadarCheckReport>& results) {
    JsonWriter writer(JsonLayout::compact);
    writer.begin_object();
    write_head(writer, "report", head);
    writer.key("asn");
    writer.string(origin.asn);
    writer.key("dc_name");
    writer.string(origin.dc_name);
    writer.key("results");
    // The array is opened and closed outside the loop, so an empty list of results still gives the
    // member, as "results":[].
    writer.begin_array();
    for (const auto& result : results) write_radar_check_report(writer, result);
    writer.end_array();
    writer.end_object();
    return writer.take();
}

Result<RadarStatusResponse> parse_radar_status_response(std::string_view plaintext) {
    return read_whole_record(plaintext, status_response_schema());
}

Result<RadarReportResponse> parse_radar_report_response(std::string_view plaintext) {
    return read_whole_record(plaintext, report_response_schema());
}

}  // namespace castellavor
