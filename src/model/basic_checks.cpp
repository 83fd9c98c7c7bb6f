/*
 * Describes seven check records as schemas, tables that pair each struct member with its JSON name
 * and a rule for its absence, and reads records through them. A reader hands the buffered payload
 * and its schema to read_buffered_record, so there is no parsing code per kind. The same schemas
 * are used by check_definition.cpp when it writes a definition, which keeps the read and written
 * forms in step. A new struct member therefore needs an entry here, at the same place as in the
 * struct.
 */
#include "model/basic_checks.hpp"

namespace castellavor {

namespace {
// Used where the struct has no meaningful fallback: an empty id or target, or port 0 in
// SocketCheck and UdpCheck, is a mere initial value and not a setting.
constexpr FieldRule kRequired = FieldRule::required;
// The fallback for these members is the struct's own initializer, such as 60 for interval_secs, or
// an empty optional. Changing an initializer changes what stored definitions that omit the member
// mean.
constexpr FieldRule kDefaulted = FieldRule::defaulted;
}  // namespace

const RecordSchema<IcmpCheck>& icmp_check_schema() {
    // A function-local static is built on the first call, once even when threads race, and lives
    // until program exit, so callers may keep the reference.
    static const RecordSchema<IcmpCheck> schema{"IcmpCheck", {
        record_field<&IcmpCheck::id>("id", kRequired),
        record_field<&IcmpCheck::interval_secs>("interval_secs", kDefaulted),
        record_field<&IcmpCheck::target>("target", kRequired),
        record_field<&IcmpCheck::ip_version>("ip_version", kDefaulted),
        record_field<&IcmpCheck::timeout_ms>("timeout_ms", kDefaulted),
    }};
    return schema;
}

// Entry order fixes the array form. In ["tcp", "a", 60, "host", 80] the kind is taken off first,
// leaving id at position 0, interval_secs at 1, target at 2 and port at 3. Inserting an entry in
// the middle would shift the later positions of stored arrays.
const RecordSchema<SocketCheck>& socket_check_schema() {
    static const RecordSchema<SocketCheck> schema{"SocketCheck", {
        record_field<&SocketCheck::id>("id", kRequired),
        record_field<&SocketCheck::interval_secs>("interval_secs", kDefaulted),
        record_field<&SocketCheck::target>("target", kRequired),
        record_field<&SocketCheck::port>("port", kRequired),
        record_field<&SocketCheck::ip_version>("ip_version", kDefaulted),
        record_field<&SocketCheck::timeout_ms>("timeout_ms", kDefaulted),
    }};
    return schema;
}

// payload and response_contains are optionals, so an absent text stays distinct from an empty one.
// The schema states no link between expect_response and response_contains.
const RecordSchema<UdpCheck>& udp_check_schema() {
    static const RecordSchema<UdpCheck> schema{"UdpCheck", {
        record_field<&UdpCheck::id>("id", kRequired),
        record_field<&UdpCheck::interval_secs>("interval_secs", kDefaulted),
        record_field<&UdpCheck::target>("target", kRequired),
        record_field<&UdpCheck::port>("port", kRequired),
        record_field<&UdpCheck::ip_version>("ip_version", kDefaulted),
        record_field<&UdpCheck::timeout_ms>("timeout_ms", kDefaulted),
        record_field<&UdpCheck::payload>("payload", kDefaulted),
        record_field<&UdpCheck::expect_response>("expect_response", kDefaulted),
        record_field<&UdpCheck::response_contains>("response_contains", kDefaulted),
    }};
    return schema;
}

const RecordSchema<SshCheck>& ssh_check_schema() {
    static const RecordSchema<SshCheck> schema{"SshCheck", {
        record_field<&SshCheck::id>("id", kRequired),
        record_field<&SshCheck::interval_secs>("interval_secs", kDefaulted),
        record_field<&SshCheck::target>("target", kRequired),
        record_field<&SshCheck::port>("port", kDefaulted),
        record_field<&SshCheck::ip_version>("ip_version", kDefaulted),
        record_field<&SshCheck::timeout_ms>("timeout_ms", kDefaulted),
        record_field<&SshCheck::expect_banner_prefix>("expect_banner_prefix", kDefaulted),
    }};
    return schema;
}

// The host stands in "server" here, not in "target" as in the other six records, so code generic
// over the records cannot rely on a target member. record_name is required as well.
const RecordSchema<DnsCheck>& dns_check_schema() {
    static const RecordSchema<DnsCheck> schema{"DnsCheck", {
        record_field<&DnsCheck::id>("id", kRequired),
        record_field<&DnsCheck::interval_secs>("interval_secs", kDefaulted),
        record_field<&DnsCheck::server>("server", kRequired),
        record_field<&DnsCheck::port>("port", kDefaulted),
        record_field<&DnsCheck::record_name>("record_name", kRequired),
        record_field<&DnsCheck::record_type>("record_type", kDefaulted),
        record_field<&DnsCheck::expect_answers_min>("expect_answers_min", kDefaulted),
        record_field<&DnsCheck::ip_version>("ip_version", kDefaulted),
        record_field<&DnsCheck::timeout_ms>("timeout_ms", kDefaulted),
    }};
    return schema;
}

const RecordSchema<RdpCheck>& rdp_check_schema() {
    static const RecordSchema<RdpCheck> schema{"RdpCheck", {
        record_field<&RdpCheck::id>("id", kRequired),
        record_field<&RdpCheck::interval_secs>("interval_secs", kDefaulted),
        record_field<&RdpCheck::target>("target", kRequired),
        record_field<&RdpCheck::port>("port", kDefaulted),
        record_field<&RdpCheck::ip_version>("ip_version", kDefaulted),
        record_field<&RdpCheck::timeout_ms>("timeout_ms", kDefaulted),
    }};
    return schema;
}

const RecordSchema<FtpCheck>& ftp_check_schema() {
    static const RecordSchema<FtpCheck> schema{"FtpCheck", {
        record_field<&FtpCheck::id>("id", kRequired),
        record_field<&FtpCheck::interval_secs>("interval_secs", kDefaulted),
        record_field<&FtpCheck::target>("target", kRequired),
        record_field<&FtpCheck::port>("port", kDefaulted),
        record_field<&FtpCheck::ip_version>("ip_version", kDefaulted),
        record_field<&FtpCheck::timeout_ms>("timeout_ms", kDefaulted),
        record_field<&FtpCheck::username>("username", kDefaulted),
        record_field<&FtpCheck::password>("password", kDefaulted),
    }};
    return schema;
}

Result<IcmpCheck> deserialize_icmp_check(const BufferedPayload& payload) {
    return read_buffered_record(payload, icmp_check_schema());
}

Result<SocketCheck> deserialize_socket_check(const BufferedPayload& payload) {
    return read_buffered_record(payload, socket_check_schema());
}

Result<UdpCheck> deserialize_udp_check(const BufferedPayload& payload) {
    return read_buffered_record(payload, udp_check_schema());
}

// Serves both "ssh" and "sftp". The record does not say which one it was; read_payload adds that
// by the type it wraps the record in.
Result<SshCheck> deserialize_ssh_check(const BufferedPayload& payload) {
    return read_buffered_record(payload, ssh_check_schema());
}

Result<DnsCheck> deserialize_dns_check(const BufferedPayload& payload) {
    return read_buffered_record(payload, dns_check_schema());
}

Result<RdpCheck> deserialize_rdp_check(const BufferedPayload& payload) {
    return read_buffered_record(payload, rdp_check_schema());
}

Result<FtpCheck> deserialize_ftp_check(const BufferedPayload& payload) {
    return read_buffered_record(payload, ftp_check_schema());
}

}  // namespace castellavor
