/*
 * Turns a path typed into the picker into a JSON listing of one directory. The request is first
 * settled to a directory path, which is then read, sorted and converted row by row. Nothing is
 * kept between calls, so each listing shows the disk as it was at that moment. Only a failure to
 * open the directory reaches the caller as an error.
 */
#include "backups/backup_browser.hpp"

#include "util/files.hpp"
#include "util/files.hpp"
#include "util/path_guard.hpp"
#include "util/process.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

std::string parent_or_root(const std::string& path) {
    const std::string parent = parent_directory(path).value_or("/");
    return parent.empty() ? "/" : parent;
}

char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

std::string choose_browse_directory(std::string_view requested) {
    std::string path(trim(requested));
    if (path.empty()) return "/";
    if (!path.starts_with("/")) path = "/" + path;
    if (auto resolved = resolve_real_path(path)) return *resolved;
    // Only one level up is tried: with "/srv" present, "srv/new" becomes "/srv/new" and lands on
    // "/srv", while "/srv/new/deep" falls through to "/".
    if (auto resolved = resolve_real_path(parent_or_root(path))) return *resolved;
    return "/";
}

Result<std::vector<BrowseEntry>> list_browse_directory(const std::string& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail("failed to open path: " + os_error_text(errno));
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    if (!dir) {
        // fdopendir takes over the descriptor only on success, so it is closed by hand here; errno
        // is saved first because close may overwrite it.
        const int error = errno;
        ::close(fd);
        return fail("failed to open path: " + os_error_text(error));
    }
    std::vector<BrowseEntry> entries;
    if (directory != "/")
        entries.push_back(BrowseEntry{.path = sanitize_utf8(parent_or_root(directory)), .name = "..", .size_bytes = 0, .is_dir = true});
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info{};
        // Links are not followed, so a link to a directory is listed as a non-directory of size 0.
        // An entry that vanished since readdir is skipped and the listing goes on.
        if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // File names may hold arbitrary bytes, and nlohmann::json by default throws when it
        // serializes invalid UTF-8, hence the sanitizing.
        entries.push_back(BrowseEntry{
            .path = sanitize_utf8(join_path(directory, name)),
            .name = sanitize_utf8(name),
            .size_bytes = S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0,
            .is_dir = S_ISDIR(info.st_mode),
        });
    }
    // "Docs" and "docs" compare equal, so the stable sort leaves them in readdir order.
    std::ranges::stable_sort(entries, compare_browse_entries);
    return entries;
}

bool compare_browse_entries(const BrowseEntry& a, const BrowseEntry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return std::ranges::lexicographical_compare(a.name, b.name, [](char x, char y) {
        // Compared as unsigned, UTF-8 bytes from 0x80 up sort after ASCII even where char is
        // signed.
        return static_cast<unsigned char>(fold_ascii(x)) < static_cast<unsigned char>(fold_ascii(y));
    });
}

std::string browse_size_human(const BrowseEntry& entry) {
    if (entry.is_dir) return "-";
    static constexpr std::array<const char*, 5> kUnits = {"B", "KB", "MB", "GB", "TB"};
    double size = static_cast<double>(entry.size_bytes);
    std::size_t unit = 0;
    // 1536 bytes become "1.5 KB". The unit check stops at TB, keeping the index inside the table,
    // so larger sizes print as "2048.0 TB".
    while (size >= 1024.0 && unit + 1 < kUnits.size()) {
        size /= 1024.0;
        ++unit;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.1f %s", size, kUnits[unit]);
    return text;
}

Result<nlohmann::json> browse_backup_paths(std::string_view requested) {
    const std::string directory = choose_browse_directory(requested);
    auto entries = list_browse_directory(directory);
    if (!entries) return fail(entries.error());
    nlohmann::json listed = nlohmann::json::array();
    for (const BrowseEntry& entry : *entries)
        listed.push_back({{"is_dir", entry.is_dir},
                          {"name", entry.name},
                          {"path", entry.path},
                          {"size_bytes", entry.size_bytes},
                          {"size_human", browse_size_human(entry)}});
    return nlohmann::json{{"current_path", sanitize_utf8(directory)}, {"entries", std::move(listed)}};
}

}  // namespace castellavor
