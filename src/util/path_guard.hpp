#pragma once

#include "util/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace castellavor {

// The absolute path with every symbolic link, "." and ".." resolved; fails when a component
// is missing or unreadable, and for a path holding a NUL (the system would read only its start).
Result<std::string> resolve_real_path(const std::string& path);

// The resolved path when it can be resolved, else the path as given: one name for a directory
// however it is reached (a trailing slash, a symbolic link).
std::string resolved_path_or_given(const std::string& path);

// Whether a resolved path lies strictly inside a resolved directory (a sibling whose name only
// starts with the directory's name does not count).
bool path_lies_under(std::string_view real_path, std::string_view real_directory);

// Whether the last component of a path read by read_regular_file_at_most may be a symbolic link.
enum class FinalLink { refuse, follow };

// The bytes of a regular file of at most `max_bytes`. Devices, pipes and directories are refused
// ("not a regular file", "file is too large"), and by default so is a symbolic link as the last
// component, so a path that was checked cannot be turned into something else to read.
Result<std::string> read_regular_file_at_most(const std::string& path, std::uint64_t max_bytes,
                                              FinalLink final_link = FinalLink::refuse);

// The same for a file already open for reading.
Result<std::string> read_open_regular_file_at_most(int fd, std::uint64_t max_bytes);

}  // namespace castellavor
