#pragma once

#include <optional>
#include <string>

namespace castellavor {

// The example definition for a kind, pretty JSON with sorted keys, no final newline.
std::string sample_check_text(const std::optional<std::string>& kind);

// Prints the example and a newline.
void run_sample_check(const std::optional<std::string>& kind);

}  // namespace castellavor
