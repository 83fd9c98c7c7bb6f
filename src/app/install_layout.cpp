/*
 * Climbs two directories from the program file, so /opt/vantorel/bin/vantorel yields the root
 * /opt/vantorel; a missing or empty parent at either step yields none.
 */
#include "app/install_layout.hpp"

#include "util/files.hpp"

namespace castellavor {

std::optional<InstallPaths> install_paths_of(const std::string& program_file) {
    const auto program_dir = parent_directory(program_file);
    if (!program_dir || program_dir->empty()) return std::nullopt;
    const auto install_root = parent_directory(*program_dir);
    if (!install_root || install_root->empty()) return std::nullopt;
    return InstallPaths{program_file, *program_dir, *install_root};
}

}  // namespace castellavor
