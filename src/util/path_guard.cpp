/*
 * Resolves paths, compares them by their text and reads files up to a size cap. The containment
 * test does not touch the file system, so both its arguments should come from resolve_real_path
 * first. Reading by path opens the file and hands the descriptor on, so type and size are checked
 * on the very file that is read.
 */
#include "util/path_guard.hpp"

#include "util/process.hpp"
#include "util/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace castellavor {

Result<std::string> resolve_real_path(const std::string& path) {
    if (path.empty()) return fail(os_error_text(ENOENT));
    if (path.find('\0') != std::string::npos) return fail(os_error_text(EINVAL));
    // Given a null buffer, realpath allocates the result with malloc, so it must go back through
    // free.
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return fail(os_error_text(errno));
    return std::string(resolved.get());
}

std::string resolved_path_or_given(const std::string& path) { return resolve_real_path(path).value_or(path); }

bool path_lies_under(std::string_view real_path, std::string_view real_directory) {
    while (real_directory.size() > 1 && real_directory.back() == '/') real_directory.remove_suffix(1);
    if (real_directory.empty()) return false;
    // The root already ends in the slash that the general test below expects after the directory's
    // name.
    if (real_directory == "/") return real_path.size() > 1 && real_path.front() == '/';
    // For "/srv/data", the path "/srv/database" fails because the character at index 9 is "b", not
    // a slash; "/srv/data" itself fails on length, and "/srv/data/x" passes.
    return real_path.size() > real_directory.size() + 1 && real_path.starts_with(real_directory) &&
           real_path[real_directory.size()] == '/';
}

Result<std::string> read_regular_file_at_most(const std::string& path, std::uint64_t max_bytes, FinalLink final_link) {
    if (path.find('\0') != std::string::npos) return fail(os_error_text(EINVAL));
    // O_NONBLOCK: opening a FIFO must not hang the caller; it is refused below anyway.
    const int no_follow = final_link == FinalLink::refuse ? O_NOFOLLOW : 0;
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | no_follow | O_NONBLOCK));
    if (!fd.valid()) return fail(os_error_text(errno));
    return read_open_regular_file_at_most(fd.get(), max_bytes);
}

// Reads from the descriptor's current position and leaves it open; closing it stays with the
// caller.
Result<std::string> read_open_regular_file_at_most(int fd, std::uint64_t max_bytes) {
    struct stat info;
    if (::fstat(fd, &info) != 0) return fail(os_error_text(errno));
    if (!S_ISREG(info.st_mode)) return fail("not a regular file");
    if (static_cast<std::uint64_t>(info.st_size) > max_bytes) return fail("file is too large");

    std::string contents;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error_text(errno));
        if (n == 0) break;
        contents.append(buffer, static_cast<std::size_t>(n));
        // The file may grow after fstat; the cap holds for what is read, too.
        if (contents.size() > max_bytes) return fail("file is too large");
    }
    return contents;
}

}  // namespace castellavor
