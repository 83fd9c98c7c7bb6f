#pragma once

#include <nlohmann/json.hpp>

#include <optional>

namespace castellavor {

// The value as JSON, or null when there is none: the answers spell a missing figure one way.
template <class Value>
nlohmann::json value_or_null(const std::optional<Value>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace castellavor
