#include "app/run_dir_claims.hpp"

#include "util/files.hpp"
#include "util/process.hpp"
#include "util/random.hpp"
#include "util/root_view.hpp"
#include "util/text_split.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>

namespace castellavor {
namespace {

constexpr std::string_view kClaimSuffix = ".lock";

// Each try either takes the directory or moves an untrusted one aside; a stranger who keeps
// making it anew in a parent they may write into is not waited on for ever.
constexpr int kRunDirTries = 4;
// A file removed by another start's clean-up between this one's open and lock is opened again.
constexpr int kClaimFileTries = 64;

// PF_EXITING in the flags of /proc/<pid>/stat: the process is on its way out and lets go of
// its files one after another.
constexpr unsigned long kProcessExiting = 0x4;

struct DirectoryCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

std::optional<unsigned long> parse_number(std::string_view text) {
    unsigned long value = 0;
    const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || stop != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string proc_path(pid_t pid, std::string_view name) { return join_path("/proc/" + std::to_string(pid), name); }

// Only this user may have made it or write into it.
bool trusted_directory(const struct stat& info) {
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 022) == 0;
}

// A claim file as this user makes it: a regular file of its own with no other name.
bool own_claim_file(const struct stat& info) {
    return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && info.st_nlink == 1;
}

// Whether the name in the directory still leads to the open file: a clean-up may have removed it
// between the open and the lock, and a lock on a removed file claims nothing.
bool still_named(int directory_fd, const std::string& name, int fd) {
    struct stat named {}, opened {};
    return ::fstatat(directory_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &opened) == 0 &&
           same_file(named, opened);
}

std::string run_dir_error(const std::string& run_dir, int error_number) {
    return "cannot make the run directory " + run_dir + ": " + os_error_text(error_number);
}

Status move_aside(const std::string& run_dir, const struct stat* info, std::ostream& log) {
    auto suffix = random_hex_token(6);
    if (!suffix) return fail("cannot make the run directory " + run_dir + ": " + suffix.error());
    const std::string aside = run_dir + ".untrusted-" + *suffix;
    if (::rename(run_dir.c_str(), aside.c_str()) != 0) return fail(run_dir_error(run_dir, errno));
    log << ("run directory " + run_dir + " was not made by this node's user" +
            (info ? " (owner " + std::to_string(info->st_uid) + ")" : std::string()) + ": moved aside to " + aside + "\n")
        << std::flush;
    return ok();
}

}  // namespace

Result<UniqueFd> open_run_dir(const std::string& run_dir, std::ostream& log) {
    for (int tries = 0; tries < kRunDirTries; ++tries) {
        if (::mkdir(run_dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(run_dir_error(run_dir, errno));
        UniqueFd directory(::open(run_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};
        if (!directory.valid()) {
            // A link or a file in its place.
            if (errno != ELOOP && errno != ENOTDIR) return fail(run_dir_error(run_dir, errno));
            if (auto moved = move_aside(run_dir, nullptr, log); !moved) return fail(moved.error());
            continue;
        }
        if (::fstat(directory.get(), &info) != 0) return fail(run_dir_error(run_dir, errno));
        if (trusted_directory(info)) return directory;
        if (info.st_uid == ::geteuid()) {
            // This user's own, made by hand with a looser mode: its claims stay where running
            // nodes hold them, and a file anyone else put in it is refused one by one.
            if (::fchmod(directory.get(), 0700) != 0) return fail(run_dir_error(run_dir, errno));
            return directory;
        }
        if (auto moved = move_aside(run_dir, &info, log); !moved) return fail(moved.error());
    }
    return fail(run_dir_error(run_dir, EEXIST));
}

std::string claim_file_name(std::string_view kind, const struct stat& identity) {
    return std::string(kind) + "-" + std::to_string(static_cast<unsigned long long>(identity.st_dev)) + "-" +
           std::to_string(static_cast<unsigned long long>(identity.st_ino)) + std::string(kClaimSuffix);
}

Result<ClaimAttempt> try_claim_file(int run_dir_fd, const std::string& name) {
    for (int tries = 0; tries < kClaimFileTries; ++tries) {
        UniqueFd file(::openat(run_dir_fd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
        // ELOOP: a link in its place.
        if (!file.valid() && errno != ELOOP) return fail("cannot open claim file " + name + ": " + os_error_text(errno));
        struct stat info {};
        if (file.valid() && ::fstat(file.get(), &info) != 0)
            return fail("cannot open claim file " + name + ": " + os_error_text(errno));
        if (!file.valid() || !own_claim_file(info)) {
            // Not one this user made for a claim: it decides nothing and goes.
            if (::unlinkat(run_dir_fd, name.c_str(), 0) != 0 && errno != ENOENT)
                return fail("cannot remove " + name + ": " + os_error_text(errno));
            continue;
        }
        if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK) return fail("cannot lock claim file " + name + ": " + os_error_text(errno));
            if (!still_named(run_dir_fd, name, file.get())) continue;
            return ClaimAttempt{std::move(file), false};
        }
        if (still_named(run_dir_fd, name, file.get())) return ClaimAttempt{std::move(file), true};
    }
    return fail("cannot lock claim file " + name + ": it keeps being replaced");
}

void record_claim_holder(int claim_fd, const ClaimHolder& holder) {
    const std::string record = std::to_string(holder.pid) + "\n" + holder.data_dir + "\n";
    if (::ftruncate(claim_fd, 0) == 0) (void)!::pwrite(claim_fd, record.data(), record.size(), 0);
}

ClaimHolder recorded_claim_holder(int claim_fd) {
    char buffer[8192];
    const ssize_t length = ::pread(claim_fd, buffer, sizeof buffer, 0);
    ClaimHolder holder;
    if (length <= 0) return holder;
    const std::string_view record(buffer, static_cast<std::size_t>(length));
    const std::size_t line_end = record.find('\n');
    if (line_end == std::string_view::npos) return holder;
    const auto pid = parse_number(record.substr(0, line_end));
    if (!pid || *pid == 0 || *pid > 0x7fffffff) return holder;
    holder.pid = static_cast<pid_t>(*pid);
    std::string_view rest = record.substr(line_end + 1);
    if (rest.ends_with('\n')) holder.data_dir = std::string(rest.substr(0, rest.size() - 1));
    return holder;
}

bool process_holds_claim_file(pid_t pid, int claim_fd) {
    struct stat claim {};
    if (pid <= 0 || ::fstat(claim_fd, &claim) != 0) return false;
    const std::string fd_dir = proc_path(pid, "fd");
    std::unique_ptr<DIR, DirectoryCloser> directory(::opendir(fd_dir.c_str()));
    if (!directory) return false;
    while (const dirent* entry = ::readdir(directory.get())) {
        if (entry->d_name[0] == '.') continue;
        struct stat held {};
        if (::stat(join_path(fd_dir, entry->d_name).c_str(), &held) == 0 && same_file(held, claim)) return true;
    }
    return false;
}

std::optional<ClaimHolder> running_claim_holder(int claim_fd) {
    ClaimHolder holder = recorded_claim_holder(claim_fd);
    if (holder.pid == 0 || process_ending(holder.pid) || !process_holds_claim_file(holder.pid, claim_fd))
        return std::nullopt;
    return holder;
}

bool process_ending(pid_t pid) {
    auto stat = read_file(proc_path(pid, "stat"));
    if (!stat) return true;
    const std::size_t name_end = stat->rfind(')');
    if (name_end == std::string::npos) return true;
    const auto fields = split_white_space(std::string_view(*stat).substr(name_end + 1));
    if (fields.size() < 7 || fields[0] == "Z" || fields[0] == "X" || fields[0] == "x") return true;
    const auto flags = parse_number(fields[6]);
    return !flags || (*flags & kProcessExiting) != 0;
}

void remove_unheld_claim_files(int run_dir_fd, const std::vector<std::string>& kept) {
    const int listing_fd = ::fcntl(run_dir_fd, F_DUPFD_CLOEXEC, 0);
    if (listing_fd < 0) return;
    std::unique_ptr<DIR, DirectoryCloser> listing(::fdopendir(listing_fd));
    if (!listing) {
        ::close(listing_fd);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string name = entry->d_name;
        if (name.ends_with(kClaimSuffix) && std::find(kept.begin(), kept.end(), name) == kept.end()) names.push_back(name);
    }
    for (const std::string& name : names) {
        const UniqueFd file(::openat(run_dir_fd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat info {};
        if (!file.valid() || ::fstat(file.get(), &info) != 0 || !own_claim_file(info)) continue;
        // Removed only while held here, so whoever opened it meanwhile finds it gone once they
        // lock it, and opens it anew.
        if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0 && still_named(run_dir_fd, name, file.get()))
            (void)::unlinkat(run_dir_fd, name.c_str(), 0);
    }
}

}  // namespace castellavor
