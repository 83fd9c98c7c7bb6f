#pragma once

// Files as a process sees them. Another process's paths are its own: they resolve inside its
// root (/proc/<pid>/root), where an absolute link or ".." stays within that root as the kernel
// keeps it for that process, never through this process's mounts.

#include "util/result.hpp"
#include "util/unique_fd.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace castellavor {

// One file however it is reached (a link, another name, another process's root): its device and inode.
inline bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

class RootView {
public:
    // This process's own view: paths as they are, relative ones from its working directory.
    RootView() = default;

    // The view from the root behind `root_link` (/proc/<pid>/root); none when it cannot be opened
    // (the process ended, or it is not this user's to look into).
    static std::optional<RootView> of_root(const std::string& root_link);

    // The file a path names, its links followed or, with `follow` false, its last component itself.
    std::optional<struct stat> stat(std::string_view path, bool follow = true) const;
    bool exists(std::string_view path) const { return stat(path).has_value(); }

    // A regular file's bytes, at most `max_bytes` (path_guard.hpp's errors).
    Result<std::string> read_file(std::string_view path, std::uint64_t max_bytes) const;

private:
    explicit RootView(UniqueFd root) : root_(std::move(root)) {}
    UniqueFd open(std::string_view path, int flags) const;

    UniqueFd root_;
};

}  // namespace castellavor
