#pragma once

#include <cstddef>
#include <cstdint>

namespace castellavor {

// The processors this process may run on (its affinity mask, however large the machine); 0 when
// the kernel does not say.
std::uint32_t affinity_cpu_count();

// The processors work may be spread over: the affinity mask's count, else the machine's, at least 1.
// A service given two processors of a larger machine sizes its pools for two.
std::size_t usable_processors();

}  // namespace castellavor
