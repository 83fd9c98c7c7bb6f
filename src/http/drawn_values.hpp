#pragma once

// A form carries the values it was drawn with in one hidden field, so that its save can tell what
// the operator changed on that page from what was changed elsewhere after the page was drawn: a
// browser posts every field, changed or not.

#include "util/url_coding.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace castellavor {

inline constexpr std::string_view kDrawnValuesField = "drawn_values";

// The field's value for the form fields `values` (name and value as the form shows them).
std::string encode_drawn_values(const std::vector<std::pair<std::string, std::string>>& values);

// The values a post says its form was drawn with; nothing when it carries none (a client that
// sends only what it means to change).
std::optional<TextMap> posted_drawn_values(const TextMap& form);

}  // namespace castellavor
