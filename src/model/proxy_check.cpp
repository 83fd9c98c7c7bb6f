/*
 * Binds the JSON names of a proxy simulation payload to the members of V2raySimulationCheck and
 * reads a buffered payload through that binding. The deserializer has no field logic of its own:
 * it hands the payload and the shared schema to read_buffered_record and returns the outcome,
 * failure included. A new member therefore has to be both declared in the struct and listed in the
 * schema.
 */
#include "model/proxy_check.hpp"

namespace castellavor {

const RecordSchema<V2raySimulationCheck>& v2ray_simulation_check_schema() {
    // Marks id and proxy_type alone; the other entries carry the defaulted rule.
    constexpr FieldRule kRequired = FieldRule::required;
    constexpr FieldRule kDefaulted = FieldRule::defaulted;
    using V = V2raySimulationCheck;
    // Built on the first call and shared afterwards; the language makes this initialisation
    // thread-safe. The compiler checks the member pointers but not the quoted names, so a rename
    // must be made in both.
    static const RecordSchema<V2raySimulationCheck> schema{"V2raySimulationCheck", {
        record_field<&V::id>("id", kRequired),
        record_field<&V::interval_secs>("interval_secs", kDefaulted),
        record_field<&V::proxy_type>("proxy_type", kRequired),
        record_field<&V::local_entry_type>("local_entry_type", kDefaulted),
        record_field<&V::profile_import>("profile_import", kDefaulted),
        record_field<&V::proxy_host>("proxy_host", kDefaulted),
        record_field<&V::proxy_port>("proxy_port", kDefaulted),
        record_field<&V::test_url>("test_url", kDefaulted),
        record_field<&V::username>("username", kDefaulted),
        record_field<&V::password>("password", kDefaulted),
        record_field<&V::expected_status>("expected_status", kDefaulted),
        record_field<&V::body_contains>("body_contains", kDefaulted),
        record_field<&V::server_host>("server_host", kDefaulted),
        record_field<&V::server_port>("server_port", kDefaulted),
        record_field<&V::server_name>("server_name", kDefaulted),
        record_field<&V::transport>("transport", kDefaulted),
        record_field<&V::wireguard_interface>("wireguard_interface", kDefaulted),
        record_field<&V::wireguard_peer>("wireguard_peer", kDefaulted),
        record_field<&V::inner_probe>("inner_probe", kDefaulted),
        record_field<&V::source_interface>("source_interface", kDefaulted),
        record_field<&V::max_handshake_age_secs>("max_handshake_age_secs", kDefaulted),
        record_field<&V::ip_version>("ip_version", kDefaulted),
        record_field<&V::timeout_ms>("timeout_ms", kDefaulted),
    }};
    return schema;
}

Result<V2raySimulationCheck> deserialize_v2ray_simulation_check(const BufferedPayload& payload) {
    return read_buffered_record(payload, v2ray_simulation_check_schema());
}

}  // namespace castellavor
