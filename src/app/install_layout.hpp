#pragma once

#include "util/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace castellavor {

// The installed layout: the program in a directory directly below the install root.
struct InstallPaths {
    std::string program_file;
    std::string program_dir;
    std::string install_root;
};

// The running program's own file as the kernel reports it (`self_link` is /proc/self/exe).
// Error: "failed to locate current binary: <err>".
Result<std::string> locate_running_program(const std::string& self_link = "/proc/self/exe");

// The directory a path lies in; none for the root, an empty text and a bare name's "".
std::optional<std::string> parent_directory(std::string_view path);

// Program directory and install root of a program file; none when either cannot be derived.
std::optional<InstallPaths> install_paths_of(const std::string& program_file);

// The system's temporary directory: TMPDIR when set, else /tmp.
std::string system_temp_dir();

}  // namespace castellavor
