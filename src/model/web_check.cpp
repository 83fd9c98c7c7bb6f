/*
 * Maps the JSON names of a web check to WebCheck and reads a buffered payload through that table.
 * The record has no member that tells http from https, so the caller has to keep the kind beside
 * it. Failures of read_buffered_record reach the caller as they are.
 */
#include "model/web_check.hpp"

namespace castellavor {

// Only id and host are marked required. The returned reference is to one shared object, built on
// the first call, so callers need not copy it.
const RecordSchema<WebCheck>& web_check_schema() {
    constexpr FieldRule kRequired = FieldRule::required;
    constexpr FieldRule kDefaulted = FieldRule::defaulted;
    static const RecordSchema<WebCheck> schema{"WebCheck", {
        record_field<&WebCheck::id>("id", kRequired),
        record_field<&WebCheck::interval_secs>("interval_secs", kDefaulted),
        record_field<&WebCheck::host>("host", kRequired),
        record_field<&WebCheck::connect_host>("connect_host", kDefaulted),
        record_field<&WebCheck::host_header>("host_header", kDefaulted),
        record_field<&WebCheck::tls_server_name>("tls_server_name", kDefaulted),
        record_field<&WebCheck::port>("port", kDefaulted),
        record_field<&WebCheck::method>("method", kDefaulted),
        record_field<&WebCheck::path>("path", kDefaulted),
        record_field<&WebCheck::headers>("headers", kDefaulted),
        record_field<&WebCheck::expected_status>("expected_status", kDefaulted),
        record_field<&WebCheck::body_contains>("body_contains", kDefaulted),
        record_field<&WebCheck::ip_version>("ip_version", kDefaulted),
        record_field<&WebCheck::timeout_ms>("timeout_ms", kDefaulted),
    }};
    return schema;
}

Result<WebCheck> deserialize_web_check(const BufferedPayload& payload) {
    return read_buffered_record(payload, web_check_schema());
}

}  // namespace castellavor
