#include "app/earlier_version_nodes.hpp"

#include "app/cli.hpp"
#include "util/files.hpp"
#include "util/path_guard.hpp"
#include "util/text_split.hpp"
#include "util/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <vector>

namespace castellavor {
namespace {

// A whole-file flock the kernel lists: who took it, and the file's device and inode.
struct FlockLock {
    pid_t pid = 0;
    unsigned major = 0;
    unsigned minor = 0;
    unsigned long long inode = 0;
};

template <class Number>
bool parse_whole(std::string_view text, Number& value, int base = 10) {
    const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc() && stop == text.data() + text.size();
}

// "1: FLOCK  ADVISORY  WRITE 1234 fe:00:5678 0 EOF"; a waiter's line has "->" after the number,
// and a lock whose taker has ended shows the process 0.
std::vector<FlockLock> exclusive_flocks(const std::string& proc_dir) {
    std::vector<FlockLock> locks;
    auto listing = read_file(join_path(proc_dir, "locks"));
    if (!listing) return locks;
    for (std::string_view line : split_lines(*listing)) {
        const auto words = split_white_space(line);
        if (words.size() < 6 || words[1] != "FLOCK" || words[3] != "WRITE") continue;
        FlockLock lock;
        const auto parts = split_at(words[5], ':');
        if (parts.size() != 3 || !parse_whole(words[4], lock.pid) || lock.pid <= 0 ||
            !parse_whole(parts[0], lock.major, 16) || !parse_whole(parts[1], lock.minor, 16) ||
            !parse_whole(parts[2], lock.inode))
            continue;
        locks.push_back(lock);
    }
    return locks;
}

bool is_locked_file(const struct stat& info, const FlockLock& lock) {
    return ::major(info.st_dev) == lock.major && ::minor(info.st_dev) == lock.minor && info.st_ino == lock.inode;
}

// This user's alone: made by it, and no one else may write into it.
bool own_and_closed(const struct stat& info) { return info.st_uid == ::geteuid() && (info.st_mode & 022) == 0; }

class ProcessView {
public:
    ProcessView(const std::string& proc_dir, pid_t pid) : dir_(join_path(proc_dir, std::to_string(pid))) {}

    // Each open descriptor's path in /proc and the name the kernel gives its file.
    template <class Visit>
    void for_each_open_file(Visit&& visit) const {
        // A process that ends meanwhile ends the walk, never with an exception.
        std::error_code error;
        for (std::filesystem::directory_iterator entry(join_path(dir_, "fd"), error), end; !error && entry != end;
             entry.increment(error)) {
            const std::string fd_path = entry->path().string();
            char target[4096];
            const ssize_t length = ::readlink(fd_path.c_str(), target, sizeof target);
            if (length <= 0 || static_cast<std::size_t>(length) == sizeof target) continue;
            if (visit(fd_path, std::string(target, static_cast<std::size_t>(length)))) return;
        }
    }

    bool runs_as_this_user() const {
        struct stat info {};
        return ::stat(dir_.c_str(), &info) == 0 && info.st_uid == ::geteuid();
    }

    bool holds_file_under(const std::string& real_directory) const {
        bool found = false;
        for_each_open_file([&](const std::string&, const std::string& name) {
            found = path_lies_under(name, real_directory);
            return found;
        });
        return found;
    }

    // The database its command line gives: the last --db, else the one an earlier version took
    // without (from the units and its program's place, which keeps its directory when an update
    // replaced the file); relative paths from its working directory.
    std::string database_of_command_line(const std::vector<std::string>& unit_files) const {
        std::optional<std::string> db;
        if (auto text = read_file(join_path(dir_, "cmdline"))) {
            const auto args = split_at(*text, '\0');
            for (std::size_t i = 0; i + 1 < args.size(); ++i)
                if (args[i] == "--db") db = std::string(args[i + 1]);
        }
        if (!db) db = earlier_default_database({unit_files, locate_running_program(join_path(dir_, "exe")).value_or("")});
        return db->starts_with('/') ? *db : join_path(join_path(dir_, "cwd"), *db);
    }

private:
    std::string dir_;
};

// The serve.lock that the lock's taker holds, open for reading, with the data directory it lies in.
struct EarlierLock {
    UniqueFd file;
    std::string data_dir;
};

std::optional<EarlierLock> earlier_lock_of(const std::string& proc_dir, const FlockLock& lock) {
    const std::string suffix = "/" + std::string(kEarlierVersionLockName);
    std::optional<EarlierLock> found;
    ProcessView(proc_dir, lock.pid).for_each_open_file([&](const std::string& fd_path, const std::string& name) {
        struct stat info {};
        if (!name.ends_with(suffix) || ::stat(fd_path.c_str(), &info) != 0 || !is_locked_file(info, lock)) return false;
        const std::string data_dir = name.substr(0, name.size() - suffix.size());
        struct stat directory {};
        if (!S_ISREG(info.st_mode) || !own_and_closed(info) || ::lstat(data_dir.c_str(), &directory) != 0 ||
            !S_ISDIR(directory.st_mode) || !own_and_closed(directory))
            return true;
        UniqueFd file(::open(fd_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (file.valid()) found = EarlierLock{std::move(file), data_dir};
        return true;
    });
    return found;
}

bool names_same_file(const std::string& path, const struct stat& identity) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && info.st_dev == identity.st_dev && info.st_ino == identity.st_ino;
}

}  // namespace

std::optional<ClaimHolder> earlier_version_node_on(const EarlierNodeSearch& search) {
    struct stat database {};
    if (::stat(search.db_path.c_str(), &database) != 0) return std::nullopt;
    struct stat database_dir {};
    const std::string db_dir = parent_directory(search.db_path).value_or("/");
    if (::stat(db_dir.empty() ? "." : db_dir.c_str(), &database_dir) != 0) return std::nullopt;
    const std::string run_dir = resolved_path_or_given(search.run_dir);

    for (const FlockLock& lock : exclusive_flocks(search.proc_dir)) {
        if (lock.pid == ::getpid()) continue;
        auto earlier = earlier_lock_of(search.proc_dir, lock);
        if (!earlier) continue;
        // The node it records, while it runs: an end watcher holds the lock for an ended one.
        const auto holder = running_claim_holder(earlier->file.get());
        if (!holder || holder->pid == ::getpid()) continue;
        const ProcessView node(search.proc_dir, holder->pid);
        if (!node.runs_as_this_user() || node.holds_file_under(run_dir)) continue;
        if (names_same_file(earlier->data_dir, database_dir) ||
            names_same_file(node.database_of_command_line(search.unit_files), database))
            return ClaimHolder{holder->pid, earlier->data_dir};
    }
    return std::nullopt;
}

}  // namespace castellavor
