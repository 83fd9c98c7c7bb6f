#pragma once

// The one hash of the tunnel manager. Interface names, ports, L2TP ids and ESP identifiers are
// derived with it from configuration, so that both ends of a tunnel and every save of the same
// settings arrive at the same values.

#include <cstdint>
#include <string>
#include <string_view>

namespace castellavor {

// The fixed prefix of generated tunnel secrets; the same on every node.
inline constexpr std::string_view kTunnelSecretPrefix = "cvk";

// The published 32-bit FNV-1a over the bytes of the text.
uint32_t fnv1a_32(std::string_view text);

// FNV-1a with 0 counted as 1.
uint32_t fnv1a_32_nonzero(std::string_view text);

// The low 31 bits of FNV-1a, 0 counted as 1.
uint32_t hash31(std::string_view text);

// The value in lower-case hexadecimal without leading zeros ("0" for zero), and zero-padded to `width`.
std::string hex_u32(uint32_t value);
std::string hex_u32_padded(uint32_t value, int width);

// How long a user-space tunnel stays up after its probe: interval x 1000 - 5000 ms, kept
// between 20000 and 55000 ms (55000 when the product overflows).
uint64_t hold_time_ms(uint64_t effective_interval_secs);

}  // namespace castellavor
