/*
 * Describes the tunnel payload as a table of JSON names and struct members, and reads a buffered
 * payload with it. A single table covers all tunnel protocols, so the l2tp, wireguard and ssh
 * entries are listed side by side whatever the protocol is. No rule here ties a field to a
 * protocol; the deserializer passes on the outcome of read_buffered_record unchanged.
 */
#include "model/tunnel_check.hpp"

namespace castellavor {

// Only id and protocol are marked required. A payload that lacks, say, the wireguard keys is not
// turned away by a required rule here, so code that uses such a field must test the optional
// itself.
const RecordSchema<TunnelCheck>& tunnel_check_schema() {
    constexpr FieldRule kRequired = FieldRule::required;
    constexpr FieldRule kDefaulted = FieldRule::defaulted;
    using T = TunnelCheck;
    // A function-local static: the first call builds it, even when several threads arrive
    // together, and later calls get the same object. The entries keep the declaration order of
    // TunnelCheck, and each quoted name is the JSON key, which the compiler cannot compare with
    // the member beside it.
    static const RecordSchema<TunnelCheck> schema{"TunnelCheck", {
        record_field<&T::id>("id", kRequired),
        record_field<&T::interval_secs>("interval_secs", kDefaulted),
        record_field<&T::protocol>("protocol", kRequired),
        record_field<&T::interface>("interface", kDefaulted),
        record_field<&T::auto_create_interface>("auto_create_interface", kDefaulted),
        record_field<&T::outer_remote>("outer_remote", kDefaulted),
        record_field<&T::local_outer>("local_outer", kDefaulted),
        record_field<&T::inner_probe>("inner_probe", kDefaulted),
        record_field<&T::source_interface>("source_interface", kDefaulted),
        record_field<&T::inner_local_cidr>("inner_local_cidr", kDefaulted),
        record_field<&T::tunnel_key>("tunnel_key", kDefaulted),
        record_field<&T::tun_transport>("tun_transport", kDefaulted),
        record_field<&T::transport_port>("transport_port", kDefaulted),
        record_field<&T::listen_port>("listen_port", kDefaulted),
        record_field<&T::l2tp_tunnel_id>("l2tp_tunnel_id", kDefaulted),
        record_field<&T::l2tp_peer_tunnel_id>("l2tp_peer_tunnel_id", kDefaulted),
        record_field<&T::l2tp_session_id>("l2tp_session_id", kDefaulted),
        record_field<&T::l2tp_peer_session_id>("l2tp_peer_session_id", kDefaulted),
        record_field<&T::l2tp_encapsulation>("l2tp_encapsulation", kDefaulted),
        record_field<&T::wireguard_private_key>("wireguard_private_key", kDefaulted),
        record_field<&T::wireguard_peer_public_key>("wireguard_peer_public_key", kDefaulted),
        record_field<&T::wireguard_preshared_key>("wireguard_preshared_key", kDefaulted),
        record_field<&T::wireguard_allowed_ips>("wireguard_allowed_ips", kDefaulted),
        record_field<&T::ssh_username>("ssh_username", kDefaulted),
        record_field<&T::ssh_password>("ssh_password", kDefaulted),
        record_field<&T::ssh_private_key>("ssh_private_key", kDefaulted),
        record_field<&T::ip_version>("ip_version", kDefaulted),
        record_field<&T::timeout_ms>("timeout_ms", kDefaulted),
        record_field<&T::expected_operstate>("expected_operstate", kDefaulted),
        record_field<&T::require_bidirectional_traffic>("require_bidirectional_traffic", kDefaulted),
        record_field<&T::min_rx_packets_delta>("min_rx_packets_delta", kDefaulted),
        record_field<&T::min_tx_packets_delta>("min_tx_packets_delta", kDefaulted),
    }};
    return schema;
}

Result<TunnelCheck> deserialize_tunnel_check(const BufferedPayload& payload) {
    return read_buffered_record(payload, tunnel_check_schema());
}

}  // namespace castellavor
