/*
 * Hashes text with FNV-1a, formats numbers as hexadecimal and turns a check's interval into a hold
 * time. The functions keep no state, so equal input gives equal output.
 */
#include "tunnels/tunnel_hash.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace castellavor {

uint32_t fnv1a_32(std::string_view text) {
    uint32_t hash = 2166136261u;
    // Reading unsigned bytes keeps values from 0x80 up from being sign-extended into the hash.
    for (unsigned char byte : text) {
        hash ^= byte;
        hash *= 16777619u;
    }
    return hash;
}

uint32_t fnv1a_32_nonzero(std::string_view text) {
    const uint32_t hash = fnv1a_32(text);
    return hash == 0 ? 1 : hash;
}

uint32_t hash31(std::string_view text) {
    const uint32_t hash = fnv1a_32(text) & 0x7FFFFFFFu;
    return hash == 0 ? 1 : hash;
}

std::string hex_u32(uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%x", value);
    return buffer;
}

std::string hex_u32_padded(uint32_t value, int width) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%0*x", width, value);
    return buffer;
}

uint64_t hold_time_ms(uint64_t effective_interval_secs) {
    constexpr uint64_t kShortest = 20000, kLongest = 55000;
    if (effective_interval_secs > std::numeric_limits<uint64_t>::max() / 1000) return kLongest;
    const uint64_t product = effective_interval_secs * 1000;
    // An interval of 30 s holds 25000 ms, 10 s gives 5000 and is raised to 20000, 90 s gives 85000
    // and is cut to 55000. The test keeps small products from wrapping below zero.
    const uint64_t hold = product > 5000 ? product - 5000 : 0;
    return std::clamp(hold, kShortest, kLongest);
}

}  // namespace castellavor
