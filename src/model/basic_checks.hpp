#pragma once

// The payload records of the basic check kinds: icmp, tcp, udp, ssh/sftp, dns, rdp and ftp.
// Members stand in declaration order, which is the order they are written in, their position in
// the array form and the order missing required members are reported in.

#include "model/check_values.hpp"
#include "model/json_record.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace castellavor {

struct IcmpCheck {
    std::string id;
    uint64_t interval_secs = 60;
    std::string target;
    IpVersion ip_version = IpVersion::any;
    uint64_t timeout_ms = 3000;
    bool operator==(const IcmpCheck&) const = default;
};

// Kind "tcp".
struct SocketCheck {
    std::string id;
    uint64_t interval_secs = 60;
    std::string target;
    uint16_t port = 0;  // required
    IpVersion ip_version = IpVersion::any;
    uint64_t timeout_ms = 3000;
    bool operator==(const SocketCheck&) const = default;
};

struct UdpCheck {
    std::string id;
    uint64_t interval_secs = 60;
    std::string target;
    uint16_t port = 0;  // required
    IpVersion ip_version = IpVersion::any;
    uint64_t timeout_ms = 3000;
    std::optional<std::string> payload;
    bool expect_response = false;
    std::optional<std::string> response_contains;
    bool operator==(const UdpCheck&) const = default;
};

// Kinds "ssh" and "sftp".
struct SshCheck {
    std::string id;
    uint64_t interval_secs = 60;
    std::string target;
    uint16_t port = 22;
    IpVersion ip_version = IpVersion::any;
    uint64_t timeout_ms = 3000;
    std::optional<std::string> expect_banner_prefix;
    bool operator==(const SshCheck&) const = default;
};

struct DnsCheck {
    std::string id;
    uint64_t interval_secs = 60;
    std::string server;
    uint16_t port = 53;
    std::string record_name;
    DnsRecordType record_type = DnsRecordType::a;
    uint16_t expect_answers_min = 1;
    IpVersion ip_version = IpVersion::any;
    uint64_t timeout_ms = 3000;
    bool operator==(const DnsCheck&) const = default;
};

struct RdpCheck {
    std::string id;
    uint64_t interval_secs = 60;
    std::string target;
    uint16_t port = 3389;
    IpVersion ip_version = IpVersion::any;
    uint64_t timeout_ms = 3000;
    bool operator==(const RdpCheck&) const = default;
};

struct FtpCheck {
    std::string id;
    uint64_t interval_secs = 60;
    std::string target;
    uint16_t port = 21;
    IpVersion ip_version = IpVersion::any;
    uint64_t timeout_ms = 3000;
    std::optional<std::string> username;
    std::optional<std::string> password;
    bool operator==(const FtpCheck&) const = default;
};

const RecordSchema<IcmpCheck>& icmp_check_schema();
const RecordSchema<SocketCheck>& socket_check_schema();
const RecordSchema<UdpCheck>& udp_check_schema();
const RecordSchema<SshCheck>& ssh_check_schema();
const RecordSchema<DnsCheck>& dns_check_schema();
const RecordSchema<RdpCheck>& rdp_check_schema();
const RecordSchema<FtpCheck>& ftp_check_schema();

// Payload readers: the members (or elements) of a definition kept after its kind.
Result<IcmpCheck> deserialize_icmp_check(const BufferedPayload& payload);
Result<SocketCheck> deserialize_socket_check(const BufferedPayload& payload);
Result<UdpCheck> deserialize_udp_check(const BufferedPayload& payload);
Result<SshCheck> deserialize_ssh_check(const BufferedPayload& payload);
Result<DnsCheck> deserialize_dns_check(const BufferedPayload& payload);
Result<RdpCheck> deserialize_rdp_check(const BufferedPayload& payload);
Result<FtpCheck> deserialize_ftp_check(const BufferedPayload& payload);

}  // namespace castellavor
