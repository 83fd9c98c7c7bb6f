#include "util/leftover_processes.hpp"

#include "util/files.hpp"
#include "util/process.hpp"
#include "util/root_view.hpp"
#include "util/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>

namespace castellavor {
namespace {

// An environment block larger than this is no child of ours.
constexpr std::size_t kEnvironmentReadLimit = 4 << 20;
constexpr std::chrono::seconds kExitWait{5};

std::string read_environment(const std::string& proc_root, pid_t pid) {
    UniqueFd file(::open(join_path(join_path(proc_root, std::to_string(pid)), "environ").c_str(), O_RDONLY | O_CLOEXEC));
    std::string block;
    if (!file.valid()) return block;
    char buffer[65536];
    while (block.size() < kEnvironmentReadLimit) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        block.append(buffer, static_cast<std::size_t>(got));
    }
    return block;
}

bool holds_mark_entry(const std::string& proc_root, pid_t pid, std::string_view mark) {
    const std::string entry = std::string(kChildOwnerVariable) + "=" + std::string(mark);
    const std::string block = read_environment(proc_root, pid);
    std::size_t start = 0;
    while (start < block.size()) {
        std::size_t end = block.find('\0', start);
        if (end == std::string::npos) end = block.size();
        if (std::string_view(block).substr(start, end - start) == entry) return true;
        start = end + 1;
    }
    return false;
}

// Whether the mark, the data directory its service resolved, names another directory in the
// process's own root than in this one: a service that sees its files elsewhere (a container's
// mount view) made it, though the path reads the same. Without such proof it is this one's.
bool marks_another_directory(const std::string& proc_root, pid_t pid, std::string_view mark) {
    struct stat ours {};
    if (!mark.starts_with('/') || ::stat(std::string(mark).c_str(), &ours) != 0) return false;
    const auto view = RootView::of_root(join_path(join_path(proc_root, std::to_string(pid)), "root"));
    const auto theirs = view ? view->stat(mark) : std::nullopt;
    return theirs && !same_file(*theirs, ours);
}

bool carries_mark(const std::string& proc_root, pid_t pid, std::string_view mark) {
    return holds_mark_entry(proc_root, pid, mark) && !marks_another_directory(proc_root, pid, mark);
}

std::optional<pid_t> numeric_pid(const char* name) {
    pid_t pid = 0;
    const char* end = name + std::char_traits<char>::length(name);
    const auto [stop, error] = std::from_chars(name, end, pid);
    if (error != std::errc() || stop != end || pid <= 0) return std::nullopt;
    return pid;
}

struct DirectoryCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

}  // namespace

std::vector<pid_t> find_marked_processes(const std::string& proc_root, std::string_view mark) {
    std::vector<pid_t> found;
    if (mark.empty()) return found;
    std::unique_ptr<DIR, DirectoryCloser> directory(::opendir(proc_root.c_str()));
    if (!directory) return found;
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(directory.get())) {
        const auto pid = numeric_pid(entry->d_name);
        if (pid && *pid != self && carries_mark(proc_root, *pid, mark)) found.push_back(*pid);
    }
    return found;
}

std::size_t end_marked_processes(const std::string& proc_root, std::string_view mark) {
    std::vector<UniqueFd> killed;
    for (const pid_t pid : find_marked_processes(proc_root, mark)) {
        UniqueFd pinned(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        if (!pinned.valid() || !carries_mark(proc_root, pid, mark)) continue;
        if (::syscall(SYS_pidfd_send_signal, pinned.get(), SIGKILL, nullptr, 0) == 0) killed.push_back(std::move(pinned));
    }
    // What they held (a tunnel device, a port) is free once they are gone; a process descriptor
    // turns readable when its process has ended.
    const auto deadline = std::chrono::steady_clock::now() + kExitWait;
    for (const UniqueFd& process : killed) {
        pollfd watch{process.get(), POLLIN, 0};
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || ::poll(&watch, 1, static_cast<int>(left.count())) != -1 || errno != EINTR) break;
        }
    }
    return killed.size();
}

namespace {

std::size_t thread_count() {
    std::size_t count = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks))
            if (entry->d_name[0] != '.') ++count;
        ::closedir(tasks);
    }
    return count;
}

[[noreturn]] void watch_for_the_end(int pipe_end, const std::function<void()>& at_end) {
    ::setsid();
    for (const int signal_number : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) ::signal(signal_number, SIG_IGN);
    // Keeps only the standard streams and the pipe: an inherited lock or socket would outlive
    // the service in this copy.
    if (pipe_end > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(pipe_end - 1), 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(pipe_end + 1), ~0u, 0u);
    char byte;
    while (::read(pipe_end, &byte, 1) < 0 && errno == EINTR) {
    }
    at_end();
    ::_exit(0);
}

}  // namespace

Status start_end_watcher(const std::function<void()>& at_end) {
    if (thread_count() != 1) return fail("the end watcher must start before the service starts any thread");
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail("failed to start the end watcher: " + os_error_text(errno));
    const pid_t watcher = ::fork();
    if (watcher < 0) {
        const int error_number = errno;
        ::close(ends[0]);
        ::close(ends[1]);
        return fail("failed to start the end watcher: " + os_error_text(error_number));
    }
    if (watcher == 0) {
        ::close(ends[1]);
        watch_for_the_end(ends[0], at_end);
    }
    // The write end stays open as long as this process lives; only its end closes it.
    ::close(ends[0]);
    return ok();
}

}  // namespace castellavor
