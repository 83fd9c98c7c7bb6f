#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace castellavor {

// Whole seconds since the Unix epoch; 0 for a clock set before it.
uint64_t unix_now();

// The milliseconds an environment variable holds when that is a whole number from 1 to an
// hour; none otherwise. Tests shorten the service's waits this way.
std::optional<std::chrono::milliseconds> milliseconds_from_environment(const char* name);

}  // namespace castellavor
