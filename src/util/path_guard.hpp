#pragma once

#include "util/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace castellavor {

// The absolute path with every symbolic link, "." and ".." resolved; fails when a component
// is missing or unreadable.
Result<std::string> resolve_real_path(const std::string& path);

// Whether a resolved path lies strictly inside a resolved directory (a sibling whose name only
// starts with the directory's name does not count).
bool path_lies_under(std::string_view real_path, std::string_view real_directory);

// The bytes of a regular file of at most `max_bytes`. The last component must not be a symbolic
// link, and devices, pipes and directories are refused, so a path that was checked cannot be
// turned into something else to read.
Result<std::string> read_regular_file_at_most(const std::string& path, std::uint64_t max_bytes);

}  // namespace castellavor
