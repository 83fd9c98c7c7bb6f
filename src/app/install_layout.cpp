#include "app/install_layout.hpp"

#include "util/process.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace castellavor {

Result<std::string> locate_running_program(const std::string& self_link) {
    std::string target(4096, '\0');
    const ssize_t length = ::readlink(self_link.c_str(), target.data(), target.size());
    if (length < 0) return fail("failed to locate current binary: " + os_error_text(errno));
    if (static_cast<std::size_t>(length) >= target.size())
        return fail("failed to locate current binary: " + os_error_text(ENAMETOOLONG));
    target.resize(static_cast<std::size_t>(length));
    return target;
}

std::optional<std::string> parent_directory(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.empty() || path == "/") return std::nullopt;
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::string();
    while (slash > 0 && path[slash - 1] == '/') --slash;
    if (slash == 0) return std::string("/");
    return std::string(path.substr(0, slash));
}

std::optional<InstallPaths> install_paths_of(const std::string& program_file) {
    const auto program_dir = parent_directory(program_file);
    if (!program_dir || program_dir->empty()) return std::nullopt;
    const auto install_root = parent_directory(*program_dir);
    if (!install_root || install_root->empty()) return std::nullopt;
    return InstallPaths{program_file, *program_dir, *install_root};
}

std::string system_temp_dir() {
    const char* value = std::getenv("TMPDIR");
    if (value && *value) return value;
    return "/tmp";
}

}  // namespace castellavor
