#pragma once

#include "util/result.hpp"

#include <optional>
#include <string>

namespace castellavor {

// A data directory that group or others may enter (one made by hand, or before the node made
// it 0700) is set to 0700, and the regular files directly in it that belong to the service's
// user to 0600: the database, the state file and the keys live there. Returns the one line that
// says so, or nothing when the directory was already private. The error is the system's text.
Result<std::optional<std::string>> tighten_data_dir(const std::string& data_dir);

}  // namespace castellavor
