#pragma once

#include <cstdint>

namespace castellavor {

// Whole seconds since the Unix epoch; 0 for a clock set before it.
uint64_t unix_now();

}  // namespace castellavor
