#pragma once

#include "util/files.hpp"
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

// Program directory and install root of a program file; none when either cannot be derived.
std::optional<InstallPaths> install_paths_of(const std::string& program_file);

}  // namespace castellavor
