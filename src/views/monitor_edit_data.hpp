#pragma once

#include "model/check_definition.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace castellavor {

// The definition an edit button hands to the builder: the stored check JSON in its canonical
// form, masked by the one rule of `masked_check_json`, so no stored secret reaches the page and
// a save can tell a masked value from a new one. Nothing when the stored text does not read as a
// definition: the raw text may hold the very secrets the mask exists for.
std::optional<std::string> monitor_edit_json(std::string_view check_json);

// The same of a definition already read.
std::string monitor_edit_json(const CheckDefinition& definition);

}  // namespace castellavor
