#include "app/earlier_version_nodes.hpp"

#include "app/cli.hpp"
#include "util/files.hpp"
#include "util/root_view.hpp"
#include "util/text_split.hpp"
#include "util/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <filesystem>
#include <memory>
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

std::optional<std::string> read_link(const std::string& link) {
    char target[4096];
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
    if (length <= 0 || static_cast<std::size_t>(length) == sizeof target) return std::nullopt;
    return std::string(target, static_cast<std::size_t>(length));
}

std::timespec clock_now(clockid_t clock) {
    std::timespec now{};
    ::clock_gettime(clock, &now);
    return now;
}

double seconds_of(const std::timespec& time) { return static_cast<double>(time.tv_sec) + time.tv_nsec / 1e9; }

// The identities of the files in this version's run directory: a process holding one of them
// open is a node of this version, which holds its claims there.
std::vector<struct stat> run_dir_files(const std::string& run_dir) {
    std::vector<struct stat> files;
    const int fd = ::open(run_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return files;
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(fd), &::closedir);
    if (!listing) {
        ::close(fd);
        return files;
    }
    while (const dirent* entry = ::readdir(listing.get())) {
        struct stat info {};
        if (entry->d_name[0] != '.' && ::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0)
            files.push_back(info);
    }
    return files;
}

// A process as it sees the world: its root, and its own paths within it.
class ProcessView {
public:
    static std::optional<ProcessView> open(const std::string& proc_dir, pid_t pid) {
        const std::string dir = join_path(proc_dir, std::to_string(pid));
        auto root = RootView::of_root(join_path(dir, "root"));
        // How the kernel names its root to this process: the prefix of every path it names of it.
        auto root_path = read_link(join_path(dir, "root"));
        if (!root || !root_path) return std::nullopt;
        return ProcessView(dir, std::move(*root), std::move(*root_path));
    }

    // Each open descriptor's path in /proc and the process's own path of its file.
    template <class Visit>
    void for_each_open_file(Visit&& visit) const {
        // A process that ends meanwhile ends the walk, never with an exception.
        std::error_code error;
        for (std::filesystem::directory_iterator entry(join_path(dir_, "fd"), error), end; !error && entry != end;
             entry.increment(error)) {
            const std::string fd_path = entry->path().string();
            const auto named = read_link(fd_path);
            const auto own = named ? own_path(*named) : std::nullopt;
            if (own && visit(fd_path, *own)) return;
        }
    }

    bool runs_as_this_user() const {
        struct stat info {};
        return ::stat(dir_.c_str(), &info) == 0 && info.st_uid == ::geteuid();
    }

    bool holds_any_of(const std::vector<struct stat>& files) const {
        bool found = false;
        std::error_code error;
        for (std::filesystem::directory_iterator entry(join_path(dir_, "fd"), error), end;
             !error && entry != end && !found; entry.increment(error)) {
            struct stat held {};
            if (::stat(entry->path().c_str(), &held) != 0) continue;
            found = std::ranges::any_of(files, [&](const struct stat& file) { return same_file(file, held); });
        }
        return found;
    }

    const RootView& root() const { return root_; }

    // The database its command line gives: the last --db, else with --data-dir the one an earlier
    // version took without (from the units and its program's place, which keeps its directory when
    // an update replaced the file); relative paths from its working directory. Without
    // --data-dir its database is its data directory's own, which the caller knows by its lock.
    std::optional<std::string> database_of_command_line(const std::vector<std::string>& unit_files) const {
        std::optional<std::string> db;
        bool data_dir_given = false;
        if (auto text = read_file(join_path(dir_, "cmdline"))) {
            const auto args = split_at(*text, '\0');
            for (std::size_t i = 0; i + 1 < args.size(); ++i) {
                if (args[i] == "--db") db = std::string(args[i + 1]);
                data_dir_given = data_dir_given || args[i] == "--data-dir";
            }
        }
        if (!db && (!data_dir_given || read_units_since_start(unit_files))) return std::nullopt;
        if (!db) db = earlier_default_database({unit_files, own_link_path("exe").value_or("")}, root_);
        if (db->starts_with('/')) return db;
        const auto cwd = own_link_path("cwd");
        if (!cwd) return std::nullopt;
        return join_path(*cwd, *db);
    }

private:
    ProcessView(std::string dir, RootView root, std::string root_path)
        : dir_(std::move(dir)), root_(std::move(root)), root_path_(std::move(root_path)) {}

    // The kernel names a file of the process from this process's side: its own path is what lies
    // below its root. A file removed since is named with " (deleted)" after its old path.
    std::optional<std::string> own_path(std::string named) const {
        constexpr std::string_view kDeleted = " (deleted)";
        if (named.ends_with(kDeleted)) named.resize(named.size() - kDeleted.size());
        if (!named.starts_with('/')) return std::nullopt;
        if (root_path_ == "/") return named;
        if (named == root_path_) return std::string("/");
        if (named.starts_with(root_path_ + "/")) return named.substr(root_path_.size());
        return std::nullopt;
    }

    std::optional<std::string> own_link_path(std::string_view name) const {
        auto named = read_link(join_path(dir_, name));
        return named ? own_path(*named) : std::nullopt;
    }

    // Whether a unit changed after the process started, so what it read then is not known.
    bool read_units_since_start(const std::vector<std::string>& unit_files) const {
        const auto started = started_at();
        if (!started) return true;
        const double changed_after = *started + std::chrono::duration<double>(kUnitReadMargin).count();
        return std::ranges::any_of(unit_files, [&](const std::string& unit) {
            return std::ranges::any_of(std::array{false, true}, [&](bool follow) {
                const auto info = root_.stat(unit, follow);
                return info && seconds_of(info->st_ctim) > changed_after;
            });
        });
    }

    // When it started, in seconds of the real-time clock: the kernel counts its start in clock
    // ticks of the boot-time clock.
    std::optional<double> started_at() const {
        auto stat = read_file(join_path(dir_, "stat"));
        const std::size_t name_end = stat ? stat->rfind(')') : std::string::npos;
        if (name_end == std::string::npos) return std::nullopt;
        const auto fields = split_white_space(std::string_view(*stat).substr(name_end + 1));
        unsigned long long ticks = 0;
        // The fields after the name begin with the third, the state; the start is the 22nd.
        if (fields.size() < 20 || !parse_whole(fields[19], ticks)) return std::nullopt;
        const double age = seconds_of(clock_now(CLOCK_BOOTTIME)) - static_cast<double>(ticks) / ::sysconf(_SC_CLK_TCK);
        return seconds_of(clock_now(CLOCK_REALTIME)) - age;
    }

    std::string dir_;
    RootView root_;
    std::string root_path_;
};

// The serve.lock that the lock's taker holds, open for reading, with the data directory it lies
// in (the taker's path) and that directory's identity.
struct EarlierLock {
    UniqueFd file;
    std::string data_dir;
    struct stat data_dir_identity {};
};

std::optional<EarlierLock> earlier_lock_of(const ProcessView& taker, const FlockLock& lock) {
    const std::string suffix = "/" + std::string(kEarlierVersionLockName);
    std::optional<EarlierLock> found;
    taker.for_each_open_file([&](const std::string& fd_path, const std::string& name) {
        struct stat info {};
        if (!name.ends_with(suffix) || ::stat(fd_path.c_str(), &info) != 0 || !is_locked_file(info, lock)) return false;
        const std::string data_dir = name.size() == suffix.size() ? "/" : name.substr(0, name.size() - suffix.size());
        const auto directory = taker.root().stat(data_dir, false);
        if (!S_ISREG(info.st_mode) || !own_and_closed(info) || !directory || !S_ISDIR(directory->st_mode) ||
            !own_and_closed(*directory))
            return true;
        UniqueFd file(::open(fd_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (file.valid()) found = EarlierLock{std::move(file), data_dir, *directory};
        return true;
    });
    return found;
}

// Whether the node serves the database: it holds it open, its data directory is the database's
// own, or its command line gives it.
bool serves_database(const ProcessView& node, const EarlierLock& lock, const EarlierNodeSearch& search,
                     const struct stat& database, const struct stat& database_dir) {
    if (same_file(lock.data_dir_identity, database_dir) || node.holds_any_of({database})) return true;
    const auto db = node.database_of_command_line(search.unit_files);
    const auto identity = db ? node.root().stat(*db) : std::nullopt;
    return identity && same_file(*identity, database);
}

}  // namespace

std::optional<ClaimHolder> earlier_version_node_on(const EarlierNodeSearch& search) {
    struct stat database {};
    if (::stat(search.db_path.c_str(), &database) != 0) return std::nullopt;
    struct stat database_dir {};
    const std::string db_dir = parent_directory(search.db_path).value_or("/");
    if (::stat(db_dir.empty() ? "." : db_dir.c_str(), &database_dir) != 0) return std::nullopt;
    const std::vector<struct stat> claim_files = run_dir_files(search.run_dir);

    for (const FlockLock& lock : exclusive_flocks(search.proc_dir)) {
        if (lock.pid == ::getpid()) continue;
        const auto taker = ProcessView::open(search.proc_dir, lock.pid);
        auto earlier = taker ? earlier_lock_of(*taker, lock) : std::nullopt;
        if (!earlier) continue;
        // The node it records, while it runs: an end watcher holds the lock for an ended one.
        const auto holder = running_claim_holder(earlier->file.get());
        if (!holder || holder->pid == ::getpid()) continue;
        const auto node = ProcessView::open(search.proc_dir, holder->pid);
        if (!node || !node->runs_as_this_user() || node->holds_any_of(claim_files)) continue;
        if (serves_database(*node, *earlier, search, database, database_dir))
            return ClaimHolder{holder->pid, earlier->data_dir};
    }
    return std::nullopt;
}

bool holder_has_data_dir(const ClaimHolder& holder, const std::string& data_dir, const std::string& proc_dir) {
    struct stat ours {};
    if (holder.data_dir.empty() || ::stat(data_dir.c_str(), &ours) != 0) return false;
    const auto view = RootView::of_root(join_path(join_path(proc_dir, std::to_string(holder.pid)), "root"));
    const auto theirs = view ? view->stat(holder.data_dir) : std::nullopt;
    return theirs && same_file(*theirs, ours);
}

}  // namespace castellavor
