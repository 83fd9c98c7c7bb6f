#pragma once

#include <cstdint>

namespace castellavor {

// The verdict of one probe, in declaration order up, down, degraded.
enum class CheckStatus : std::uint8_t { up, down, degraded };

}  // namespace castellavor
