/*
 * Creates directories, reads and writes whole files and takes paths apart, reporting most failures
 * with the system's error text. The directory functions all run through make_directories. Both
 * file writers run through write_whole_and_sync, which hands back an error number and leaves
 * closing the descriptor to its caller. write_file_atomically and remove_atomic_write_leftovers
 * share one suffix, so the second recognises the temporary files the first can leave behind.
 */
#include "util/files.hpp"

#include "util/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <filesystem>
#include <system_error>

namespace castellavor {
namespace {

// mkdir -p: parents with 0777, the final directory with `mode`.
int make_directories(const std::string& path, mode_t mode) {
    struct stat info;
    // An existing path settles it at once: success for a directory, or for a link to one since
    // stat follows links, and ENOTDIR for anything else. The mode of an existing directory is left
    // as it is.
    if (::stat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
    const auto parent = std::filesystem::path(path).parent_path();
    // A bare name has an empty parent and "/" is its own parent, so both checks are needed to end
    // the recursion. For "a/b/c" the calls go down to "a", then create a, a/b and a/b/c on the way
    // back.
    if (!parent.empty() && parent.string() != path) {
        if (int error = make_directories(parent.string(), 0777)) return error;
    }
    // EEXIST counts as success because another process may have made the directory since the stat
    // above.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return errno;
    return 0;
}

// What mkostemp makes of "<path>.tmpXXXXXX": the suffix, then six letters or digits.
constexpr std::string_view kAtomicWriteSuffix = ".tmp";

bool is_atomic_write_leftover(std::string_view entry, std::string_view file_name) {
    return is_temporary_name(entry, std::string(file_name) + std::string(kAtomicWriteSuffix));
}

// Trailing slashes go first, so "/a/b/" gives "/a" just as "/a/b" does. Both "/" and a bare name
// give an empty string, which callers take as nothing to create or as the current directory.
std::string parent_of(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const std::size_t slash = trimmed.rfind('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return trimmed == "/" ? "" : "/";
    return trimmed.substr(0, slash);
}

}  // namespace

bool is_temporary_name(std::string_view name, std::string_view prefix) {
    constexpr std::size_t kRandomChars = 6;
    // The length must match exactly: with the prefix "a.tmp", "a.tmpAb12Cd" passes and
    // "a.tmpAb12Cd9" does not.
    if (name.size() != prefix.size() + kRandomChars || !name.starts_with(prefix)) return false;
    for (const char c : name.substr(prefix.size()))
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

Status ensure_dir(const std::string& path, mode_t mode) {
    if (int error = make_directories(path, mode))
        return fail("failed to create directory " + path + ": " + os_error_text(error));
    return ok();
}

Status create_directories(const std::string& path, mode_t mode) {
    if (int error = make_directories(path, mode)) return fail(os_error_text(error));
    return ok();
}

Result<TemporaryDirectory> TemporaryDirectory::create(std::string pattern) {
    // mkdtemp writes the chosen characters over the X's in pattern itself, so on success the same
    // string is the directory's path.
    if (::mkdtemp(pattern.data()) == nullptr) return fail(os_error_text(errno));
    return TemporaryDirectory(std::move(pattern));
}

TemporaryDirectory::~TemporaryDirectory() {
    // A moved-from object has an empty path, so only the last holder removes the directory.
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

Status ensure_parent_dir(const std::string& path) {
    const std::string parent = parent_of(path);
    if (parent.empty() || parent == "/") return ok();
    if (int error = make_directories(parent, 0777))
        return fail("failed to create parent directory " + parent + ": " + os_error_text(error));
    return ok();
}

std::string join_path(std::string_view directory, std::string_view name) {
    std::string joined(directory);
    if (!joined.empty() && joined.back() != '/') joined += '/';
    joined += name;
    return joined;
}

Result<std::string> read_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(os_error_text(errno));
    std::string contents;
    // A regular file's size is known: one allocation instead of a string doubling through it.
    struct stat info {};
    // The size only guides the reservation. The loop below reads to end of file, so a file that
    // grows, or one in /proc that reports size zero, is still read to its end.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
        contents.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return fail(os_error_text(error));
        }
        if (n == 0) break;
        contents.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return contents;
}

int write_whole_and_sync(int fd, std::string_view contents, mode_t mode) {
    // fchmod sets the mode exactly, whereas a mode given at open is reduced by the umask.
    if (::fchmod(fd, mode) != 0) return errno;
    std::size_t written = 0;
    // write may take fewer bytes than offered, so each round resumes at the first unwritten byte:
    // 4096 taken of 10000 leaves 5904 for the next call.
    while (written < contents.size()) {
        const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        written += static_cast<std::size_t>(n);
    }
    return ::fsync(fd) != 0 ? errno : 0;
}

Status write_new_private_file(const std::string& path, std::string_view contents) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(os_error_text(errno));
    const int error = write_whole_and_sync(fd, contents, 0600);
    // The descriptor is closed either way, but a close error is reported only when the write
    // succeeded, so the caller sees the first failure.
    if (::close(fd) != 0 && error == 0) return fail(os_error_text(errno));
    if (error != 0) return fail(os_error_text(error));
    return ok();
}

Status write_file_atomically(const std::string& path, std::string_view contents, mode_t mode) {
    // The temporary file sits in the same directory as path because rename cannot cross
    // filesystems.
    std::string temporary = path + std::string(kAtomicWriteSuffix) + "XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return fail(os_error_text(errno));
    // Only for failures while fd is still open. The later steps unlink by themselves, since a
    // second close could hit a descriptor another thread has just been given.
    auto abandon = [&](int error) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return fail(os_error_text(error));
    };
    if (int error = write_whole_and_sync(fd, contents, mode)) return abandon(error);
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return fail(os_error_text(error));
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return fail(os_error_text(error));
    }
    // Make the rename itself durable.
    const std::string directory = parent_of(path);
    // The rename changed the directory, so the directory is what needs syncing. The new file is
    // already in place by now, so failing to open the directory does not turn the result into an
    // error.
    const int dir_fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return ok();
}

Result<std::size_t> remove_atomic_write_leftovers(const std::string& path) {
    const std::string parent = parent_of(path);
    const std::string directory = parent.empty() ? "." : parent;
    const std::string file_name = std::filesystem::path(path).filename().string();
    struct CloseDir {
        void operator()(DIR* dir) const { ::closedir(dir); }
    };
    const std::unique_ptr<DIR, CloseDir> listing(::opendir(directory.c_str()));
    if (!listing) return fail(os_error_text(errno));
    std::size_t removed = 0;
    while (const dirent* entry = ::readdir(listing.get())) {
        if (!is_atomic_write_leftover(entry->d_name, file_name)) continue;
        struct stat info;
        // Both this check and the unlink go through the listed directory's own descriptor, so they
        // stay in that directory even if its path is renamed meanwhile. Links are not followed,
        // and an entry that cannot be removed is not counted.
        if (::fstatat(::dirfd(listing.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
            continue;
        if (::unlinkat(::dirfd(listing.get()), entry->d_name, 0) == 0) ++removed;
    }
    return removed;
}

Result<std::string> locate_running_program(const std::string& self_link) {
    std::string target(4096, '\0');
    const ssize_t length = ::readlink(self_link.c_str(), target.data(), target.size());
    if (length < 0) return fail("failed to locate current binary: " + os_error_text(errno));
    // readlink cuts a long target without an error, so a completely filled buffer may hold only
    // part of it and counts as too long. Up to 4095 bytes pass.
    if (static_cast<std::size_t>(length) >= target.size())
        return fail("failed to locate current binary: " + os_error_text(ENAMETOOLONG));
    target.resize(static_cast<std::size_t>(length));
    return target;
}

std::optional<std::string> parent_directory(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // Unlike parent_of, this tells the root from a bare name and folds repeated slashes: "/a//b/"
    // gives "/a", "//a" gives "/", "a" gives an empty string and "/" gives nullopt.
    if (path.empty() || path == "/") return std::nullopt;
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::string();
    while (slash > 0 && path[slash - 1] == '/') --slash;
    if (slash == 0) return std::string("/");
    return std::string(path.substr(0, slash));
}

std::string system_temp_dir() {
    const char* value = std::getenv("TMPDIR");
    if (value && *value) return value;
    return "/tmp";
}

}  // namespace castellavor
