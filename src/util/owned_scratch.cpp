/*
 * Names scratch files after a digest of the owner mark and later deletes what carries that name.
 * The pattern function and the removal share a format: the pattern puts the tag before "-XXXXXX",
 * and the removal looks for it between two hyphens. Both get the tag from scratch_tag, so a change
 * to its length or digest orphans scratch already on disk.
 */
#include "util/owned_scratch.hpp"

#include "util/digest.hpp"
#include "util/files.hpp"
#include "util/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <system_error>

namespace castellavor {
namespace {

constexpr std::size_t kScratchTagDigits = 16;

}  // namespace

std::string scratch_tag(std::string_view owner_mark) { return sha256_hex(owner_mark).substr(0, kScratchTagDigits); }

std::string own_scratch_tag() { return scratch_tag(child_owner_mark()); }

// The prefix has to end in "-" for carries_scratch_tag to find the name again: "wg-" gives
// "wg-<tag>-XXXXXX", which holds "-<tag>-", while "wg" would not.
std::string owned_scratch_pattern(std::string_view directory, std::string_view prefix, std::string_view suffix) {
    return join_path(directory, std::string(prefix) + own_scratch_tag() + "-XXXXXX" + std::string(suffix));
}

bool carries_scratch_tag(std::string_view name, std::string_view tag) {
    return name.find("-" + std::string(tag) + "-") != std::string_view::npos;
}

std::size_t remove_owned_entries(const std::string& directory, const std::function<bool(std::string_view)>& ours) {
    struct CloseDir {
        void operator()(DIR* dir) const { ::closedir(dir); }
    };
    const std::unique_ptr<DIR, CloseDir> listing(::opendir(directory.c_str()));
    if (!listing) return 0;
    const uid_t user = ::geteuid();
    std::size_t removed = 0;
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || !ours(name)) continue;
        struct stat info {};
        // AT_SYMLINK_NOFOLLOW describes a link itself, which is neither a regular file nor a
        // directory, so it passes both branches below untouched. An entry that vanished since it
        // was listed is skipped.
        if (::fstatat(::dirfd(listing.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || info.st_uid != user)
            continue;
        if (S_ISREG(info.st_mode)) {
            if (::unlinkat(::dirfd(listing.get()), entry->d_name, 0) == 0) ++removed;
        } else if (S_ISDIR(info.st_mode)) {
            // Nobody but this user can change what is inside: the node makes its folders 0700.
            std::error_code ignored;
            if (std::filesystem::remove_all(join_path(directory, name), ignored) > 0) ++removed;
        }
    }
    return removed;
}

std::size_t remove_tagged_scratch(const std::string& directory, std::string_view owner_mark) {
    const std::string tag = scratch_tag(owner_mark);
    return remove_owned_entries(directory, [&tag](std::string_view name) { return carries_scratch_tag(name, tag); });
}

}  // namespace castellavor
