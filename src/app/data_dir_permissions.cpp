/*
 * Closes a data directory to group and others, then does the same for the regular files directly
 * in it. The directory is opened once, then checked, changed and listed through descriptors, so
 * renaming the path midway cannot redirect the work. A file that cannot be opened or changed is
 * passed over without an error.
 */
#include "app/data_dir_permissions.hpp"

#include "util/process.hpp"
#include "util/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace castellavor {
namespace {

constexpr mode_t kOpenToOthers = 077;

std::string octal_mode(mode_t mode) {
    char text[8];
    // The mask drops the file type bits: 040755 gives "0755".
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Opened rather than named, so a link in the directory never lends its target the new mode.
void make_file_private(int directory_fd, const char* name) {
    // O_NONBLOCK keeps a FIFO with no writer from hanging the open.
    const UniqueFd fd(::openat(directory_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return;
    struct stat info;
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return;
    if ((info.st_mode & kOpenToOthers) != 0) (void)::fchmod(fd.get(), 0600);
}

}  // namespace

Result<std::optional<std::string>> tighten_data_dir(const std::string& data_dir) {
    const UniqueFd directory(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid()) return fail("failed to open data directory " + data_dir + ": " + os_error_text(errno));
    struct stat info;
    if (::fstat(directory.get(), &info) != 0)
        return fail("failed to inspect data directory " + data_dir + ": " + os_error_text(errno));
    // An already private directory ends the call here, before its files are listed.
    if ((info.st_mode & kOpenToOthers) == 0) return std::nullopt;
    if (::fchmod(directory.get(), 0700) != 0)
        return fail("failed to tighten data directory " + data_dir + ": " + os_error_text(errno));

    // fdopendir takes over the descriptor and closedir closes it, so it gets a duplicate while
    // UniqueFd closes the original.
    const int listing_fd = ::fcntl(directory.get(), F_DUPFD_CLOEXEC, 0);
    if (listing_fd < 0) return fail("failed to list data directory " + data_dir + ": " + os_error_text(errno));
    DIR* listing = ::fdopendir(listing_fd);
    if (!listing) {
        // Saved first, since close may overwrite errno.
        const int error = errno;
        ::close(listing_fd);
        return fail("failed to list data directory " + data_dir + ": " + os_error_text(error));
    }
    while (const dirent* entry = ::readdir(listing)) make_file_private(::dirfd(listing), entry->d_name);
    ::closedir(listing);
    // info was read before the fchmod, so this shows the old mode.
    return "data directory " + data_dir + " was open to others (mode " + octal_mode(info.st_mode) +
           "): set to 0700, and its files to 0600";
}

}  // namespace castellavor
