#pragma once

#include "util/result.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace castellavor {

// QTYPE numbers of the record types a DNS check can ask for.
inline constexpr uint16_t kDnsTypeA = 1;
inline constexpr uint16_t kDnsTypeNs = 2;
inline constexpr uint16_t kDnsTypeCname = 5;
inline constexpr uint16_t kDnsTypeMx = 15;
inline constexpr uint16_t kDnsTypeTxt = 16;
inline constexpr uint16_t kDnsTypeAaaa = 28;

struct DnsResponse {
    std::string rcode;  // "no_error" whenever parsing succeeds
    uint16_t answer_count = 0;
    std::vector<std::string> answers;
};

struct DnsName {
    std::string text;
    std::size_t end_offset = 0;  // just after the name where it was found
};

// A fresh query id from /dev/urandom, so that an off-path host cannot guess it.
uint16_t dns_query_id();

// A standard recursive query for one name and QTYPE, class IN.
Result<std::string> build_dns_query(uint16_t id, std::string_view record_name, uint16_t qtype);

// Checks id and response code, then renders every answer record. Every read is bounded by
// the packet; compression pointer chains are bounded by the packet length.
Result<DnsResponse> parse_dns_response(std::string_view packet, uint16_t expected_id);

Result<DnsName> read_dns_name(std::string_view packet, std::size_t offset);

Result<std::string> render_dns_answer(std::string_view packet, std::size_t data_offset, std::size_t data_length,
                                      uint16_t record_type);

Result<uint16_t> read_dns_u16(std::string_view packet, std::size_t offset);
Result<uint32_t> read_dns_u32(std::string_view packet, std::size_t offset);

// Name of a response code: 0 "no_error" ... 5 "refused", else "unknown".
std::string dns_rcode_name(unsigned code);

}  // namespace castellavor
