#pragma once

#include "util/result.hpp"

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace castellavor {

// Creates the directory and its missing parents; the last one gets `mode` (before the umask).
Status ensure_dir(const std::string& path, mode_t mode = 0777);

// The same, with the system's text alone as the error, for callers that name the directory
// in their own words.
Status create_directories(const std::string& path, mode_t mode = 0777);

// A new directory that only its owner can enter, made by mkdtemp from a path ending in
// "XXXXXX", and removed with everything in it when the object goes (a failed removal is
// ignored): nobody can plant or swap a file in it between our writes and a child's reads.
class TemporaryDirectory {
public:
    // The error is the system's text.
    static Result<TemporaryDirectory> create(std::string pattern);
    TemporaryDirectory(TemporaryDirectory&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    TemporaryDirectory& operator=(TemporaryDirectory&&) = delete;
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    ~TemporaryDirectory();
    const std::string& path() const { return path_; }

private:
    explicit TemporaryDirectory(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

// Whether the name is `prefix` and the six letters or digits mkdtemp or mkstemp put after it.
bool is_temporary_name(std::string_view name, std::string_view prefix);

// Creates the parent directory of a file path; a bare file name needs nothing.
Status ensure_parent_dir(const std::string& path);

// The directory, a "/" unless it already ends in one, then the name.
std::string join_path(std::string_view directory, std::string_view name);

Result<std::string> read_file(const std::string& path);

// The running program's own file as the kernel reports it (`self_link` is /proc/self/exe).
// Error: "failed to locate current binary: <err>".
Result<std::string> locate_running_program(const std::string& self_link = "/proc/self/exe");

// The directory a path lies in; none for the root, an empty text and a bare name's "".
std::optional<std::string> parent_directory(std::string_view path);

// The system's temporary directory: TMPDIR when set, else /tmp.
std::string system_temp_dir();

// Sets the open file's mode, writes all of `contents` and flushes it to disk; the error number
// of the first failure, or 0.
int write_whole_and_sync(int fd, std::string_view contents, mode_t mode);

// Creates a new file for its owner alone (0600) and writes `contents`; an existing file or
// link at the path is never opened. The error is the system's text.
Status write_new_private_file(const std::string& path, std::string_view contents);

// Writes a temporary file beside `path`, flushes it to disk and renames it over `path`,
// so a crash or a full disk never leaves a truncated file behind.
Status write_file_atomically(const std::string& path, std::string_view contents, mode_t mode);

// Removes the temporary files that write_file_atomically leaves beside `path` when the process
// dies between creating and renaming one ("<name>.tmp" and six characters, regular files only).
// Returns how many were removed; the error is the system's text for a directory it cannot list.
Result<std::size_t> remove_atomic_write_leftovers(const std::string& path);

}  // namespace castellavor
