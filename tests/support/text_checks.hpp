/*
 * Substring helpers for test assertions that work on views and copy no text.
 */
#pragma once

#include <cstddef>
#include <string_view>

namespace castellavor::testing {

inline bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Non-overlapping occurrences of `part`.
inline std::size_t count_of(std::string_view text, std::string_view part) {
    std::size_t count = 0;
    // Resuming past the whole match skips overlaps: "aa" in "aaa" counts 1.
    for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

}  // namespace castellavor::testing
