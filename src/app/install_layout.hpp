#pragma once

#include "util/files.hpp"
#include "util/result.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace castellavor {

// Where the installer puts an install (its root; the program in its "bin"), and the command link
// it makes to the program.
inline constexpr std::array<std::string_view, 3> kKnownInstallRoots = {"/opt/vantorel", "/opt/castellavor-node",
                                                                      "/usr/local/vantorel"};
inline constexpr std::string_view kCommandLink = "/usr/local/bin/vantorel";

// The installed layout: the program in a directory directly below the install root.
struct InstallPaths {
    std::string program_file;
    std::string program_dir;
    std::string install_root;
};

// Program directory and install root of a program file; none when either cannot be derived.
std::optional<InstallPaths> install_paths_of(const std::string& program_file);

}  // namespace castellavor
