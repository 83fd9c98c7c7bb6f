#pragma once

#include <cstdint>
#include <limits>

namespace castellavor {

// Counters read from outside (the kernel, iperf3, stored history) may be near the top of the
// range; a sum that would wrap stays at the maximum instead.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace castellavor
