#include "app/service_claim.hpp"

#include "util/files.hpp"
#include "util/path_guard.hpp"
#include "util/process.hpp"
#include "util/text.hpp"
#include "util/text_split.hpp"
#include "util/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace castellavor {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kServiceLockName = "serve.lock";

// The namespace's claim is an abstract socket of this name: the kernel keeps one per network
// namespace, ties it to no file, and lets it go when its holder dies.
constexpr std::string_view kNamespaceClaimName = "castellavor-node-serve";

constexpr std::chrono::milliseconds kRetryPause{100};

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

std::optional<pid_t> parse_pid(std::string_view text) {
    const auto value = parse_number(trim(text));
    if (!value || *value == 0 || *value > 0x7fffffff) return std::nullopt;
    return static_cast<pid_t>(*value);
}

std::string proc_path(pid_t pid, std::string_view name) { return join_path("/proc/" + std::to_string(pid), name); }

// Gone, a zombie, or exiting: a claim it still holds is about to be free.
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

// The paths of what the process holds open, as its descriptor links name them.
std::vector<std::string> open_file_links(pid_t pid) {
    std::vector<std::string> links;
    const std::string fd_dir = proc_path(pid, "fd");
    std::unique_ptr<DIR, DirectoryCloser> directory(::opendir(fd_dir.c_str()));
    if (!directory) return links;
    while (const dirent* entry = ::readdir(directory.get())) {
        if (entry->d_name[0] == '.') continue;
        char target[4096];
        const ssize_t length = ::readlink(join_path(fd_dir, entry->d_name).c_str(), target, sizeof target);
        if (length > 0) links.emplace_back(target, static_cast<std::size_t>(length));
    }
    return links;
}

// The data directory a service works in: where the lock file it holds lies.
std::optional<std::string> data_dir_of(pid_t pid) {
    const std::string suffix = std::string("/") + kServiceLockName;
    for (const std::string& link : open_file_links(pid))
        if (link.ends_with(suffix)) return link.substr(0, link.size() - suffix.size());
    return std::nullopt;
}

// The process holding the namespace's claim: the socket's inode from the namespace's own list of
// unix sockets, then the process that has that socket open.
std::optional<pid_t> namespace_claim_holder() {
    auto listing = read_file("/proc/self/net/unix");
    if (!listing) return std::nullopt;
    const std::string path = "@" + std::string(kNamespaceClaimName);
    std::string socket_link;
    for (std::string_view line : split_lines(*listing)) {
        const auto words = split_white_space(line);
        if (words.size() >= 8 && words[7] == path) socket_link = "socket:[" + std::string(words[6]) + "]";
    }
    if (socket_link.empty()) return std::nullopt;
    std::unique_ptr<DIR, DirectoryCloser> processes(::opendir("/proc"));
    if (!processes) return std::nullopt;
    while (const dirent* entry = ::readdir(processes.get())) {
        const auto pid = parse_pid(entry->d_name);
        if (!pid || *pid == ::getpid()) continue;
        for (const std::string& link : open_file_links(*pid))
            if (link == socket_link) return pid;
    }
    return std::nullopt;
}

// Binds the namespace's claim, kept open for the life of this process. False while another holds it.
Result<bool> bind_namespace_claim() {
    UniqueFd claim(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!claim.valid()) return fail("cannot claim this network namespace: " + os_error_text(errno));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, kNamespaceClaimName.data(), kNamespaceClaimName.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + kNamespaceClaimName.size());
    if (::bind(claim.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) {
        (void)claim.release();
        return true;
    }
    if (errno == EADDRINUSE) return false;
    return fail("cannot claim this network namespace: " + os_error_text(errno));
}

std::string another_uses(const std::string& data_dir, std::optional<pid_t> holder) {
    std::string line = "another service uses " + data_dir;
    if (holder) line += " (process " + std::to_string(*holder) + ")";
    return line;
}

std::string another_in_namespace(const std::string& data_dir, std::optional<pid_t> holder) {
    const std::optional<std::string> theirs = holder ? data_dir_of(*holder) : std::nullopt;
    if (theirs && *theirs == resolved_path_or_given(data_dir)) return another_uses(data_dir, holder);
    std::string line = "another service serves in this network namespace";
    if (holder) line += " (process " + std::to_string(*holder) + (theirs ? ", data directory " + *theirs : "") + ")";
    return line;
}

// The service recorded in the lock file, while it runs and holds the file: not an ended
// service's end watcher, which holds the lock too while it works.
std::optional<pid_t> running_lock_holder(int lock_fd) {
    char recorded[32];
    const ssize_t length = ::pread(lock_fd, recorded, sizeof recorded, 0);
    const auto pid = length > 0 ? parse_pid(std::string_view(recorded, static_cast<std::size_t>(length))) : std::nullopt;
    struct stat lock_file {};
    if (!pid || process_ending(*pid) || ::fstat(lock_fd, &lock_file) != 0) return std::nullopt;
    for (const std::string& link : open_file_links(*pid)) {
        struct stat held {};
        if (::stat(link.c_str(), &held) == 0 && held.st_dev == lock_file.st_dev && held.st_ino == lock_file.st_ino)
            return pid;
    }
    return std::nullopt;
}

// The data directory's lock file, locked unless `error` says why not. Its descriptor must stay
// open for as long as the lock is to be held.
struct LockAttempt {
    UniqueFd file;
    std::optional<std::string> error;
};

// Waits until the deadline while another holds the lock; with `give_way_to_running`, gives up at
// once when that is a running service.

LockAttempt take_data_dir_lock(const std::string& data_dir, Clock::time_point deadline, bool give_way_to_running) {
    const std::string path = join_path(data_dir, kServiceLockName);
    LockAttempt attempt{UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)), {}};
    if (!attempt.file.valid()) {
        attempt.error = "cannot open " + path + ": " + os_error_text(errno);
        return attempt;
    }
    for (;;) {
        if (::flock(attempt.file.get(), LOCK_EX | LOCK_NB) == 0) return attempt;
        if (errno != EWOULDBLOCK) {
            attempt.error = "cannot lock " + path + ": " + os_error_text(errno);
            return attempt;
        }
        const auto holder = give_way_to_running ? running_lock_holder(attempt.file.get()) : std::nullopt;
        if (holder || Clock::now() >= deadline) {
            attempt.error = another_uses(data_dir, holder);
            return attempt;
        }
        std::this_thread::sleep_for(kRetryPause);
    }
}

}  // namespace

Status claim_service_place(const std::string& data_dir, std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    // The namespace first: while another node serves here, not even a directory is made.
    for (;;) {
        auto bound = bind_namespace_claim();
        if (!bound) return fail(bound.error());
        if (*bound) break;
        const auto holder = namespace_claim_holder();
        if ((holder && !process_ending(*holder)) || Clock::now() >= deadline)
            return fail(another_in_namespace(data_dir, holder));
        std::this_thread::sleep_for(kRetryPause);
    }
    // A directory that is missing holds no other service's lock.
    if (auto made = ensure_dir(data_dir, 0700); !made) return made;
    LockAttempt lock = take_data_dir_lock(data_dir, deadline, true);
    if (lock.error) return fail(*lock.error);
    // Who holds it, for the next start that finds it taken.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(lock.file.get(), 0) == 0)
        (void)!::pwrite(lock.file.get(), pid.data(), pid.size(), 0);
    (void)lock.file.release();  // the kernel lets go of the lock when this process ends
    return ok();
}

bool hold_data_dir_lock(const std::string& data_dir, std::chrono::milliseconds wait) {
    LockAttempt lock = take_data_dir_lock(data_dir, Clock::now() + wait, false);
    if (lock.error) return false;
    (void)lock.file.release();
    return true;
}

}  // namespace castellavor
