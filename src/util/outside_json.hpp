#pragma once

// The one reader of JSON that comes from outside the node (outside services, peers, the
// reports of outside programs): arrays and objects may nest only so deep, so neither the
// reading nor anything that later walks or copies the value can exhaust a thread's stack.

#include "util/result.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string_view>

namespace castellavor {

// Deeper than any answer the node reads; far from what a 2 MiB thread stack can take.
inline constexpr std::size_t kOutsideJsonDepthLimit = 64;

// One JSON value with nothing but white space after it. Errors: the parser's own text, or
// "JSON nesting is deeper than <limit> levels" when an array or object opens beyond the limit.
// Never throws.
Result<nlohmann::json> parse_outside_json(std::string_view text, std::size_t depth_limit = kOutsideJsonDepthLimit);

}  // namespace castellavor
