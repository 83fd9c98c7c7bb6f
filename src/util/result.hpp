#pragma once

#include <expected>
#include <string>

namespace castellavor {

// Every fallible operation returns its value or one error text; no exception leaves a component.
template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected<std::string>(std::move(message));
}

inline Status ok() { return {}; }

}  // namespace castellavor
