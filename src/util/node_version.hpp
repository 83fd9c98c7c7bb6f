#pragma once

#include <string_view>

namespace castellavor {

// The release this program is; the panel shows it and the radar reports it.
inline constexpr std::string_view kVersion = "1.2.2";

}  // namespace castellavor
