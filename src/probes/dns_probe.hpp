#pragma once

#include "model/basic_checks.hpp"
#include "model/check_result.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace castellavor {

// One answer datagram is read into this many bytes; a longer one is cut.
inline constexpr std::size_t kDnsReplyBytes = 2048;

// QTYPE and details text ("A", "AAAA", ...) of a record type.
uint16_t dns_record_qtype(DnsRecordType type);
std::string dns_record_type_label(DnsRecordType type);

CheckResult probe_dns(const DnsCheck& check);

}  // namespace castellavor
