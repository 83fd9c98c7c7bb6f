#include "util/child_start.hpp"

#include "util/process.hpp"
#include "util/root_view.hpp"
#include "util/unique_fd.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

extern char** environ;

namespace castellavor {
namespace {

// Never destroyed: threads may start children while the process is exiting.
std::mutex& owner_mark_lock() {
    static auto* lock = new std::mutex;
    return *lock;
}

std::string& owner_mark() {
    static auto* mark = new std::string;
    return *mark;
}

std::string current_owner_mark() {
    std::lock_guard<std::mutex> held(owner_mark_lock());
    return owner_mark();
}

// The terminal the console shares with its waited children; -1 while nobody shares one.
std::atomic<int> g_shared_terminal{-1};

// The shared terminal when this process is its foreground, so a child may take that over.
int terminal_to_lend() {
    const int terminal = g_shared_terminal.load();
    if (terminal < 0 || ::tcgetpgrp(terminal) != ::getpgrp()) return -1;
    return terminal;
}

std::vector<std::string> child_environment(const ChildSpec& spec) {
    const std::string mark_name(kChildOwnerVariable);
    std::map<std::string, std::string> overrides(spec.extra_env.begin(), spec.extra_env.end());
    if (spec.ends_with_service) {
        if (std::string mark = current_owner_mark(); !mark.empty()) overrides[mark_name] = std::move(mark);
    }
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const std::string name(text.substr(0, text.find('=')));
        if (overrides.contains(name)) continue;
        // A child that outlives the service is no leftover of it, nor of the one that started it.
        if (!spec.ends_with_service && name == mark_name) continue;
        entries.emplace_back(text);
    }
    for (const auto& [name, value] : overrides) entries.push_back(name + "=" + value);
    return entries;
}

// The paths execve tries in turn, as execvp would: the program itself when it names a path,
// else each directory of this process's PATH (an empty one meaning the working directory).
std::vector<std::string> exec_candidates(const std::string& program) {
    if (program.empty() || program.find('/') != std::string::npos) return {program};
    const char* path = std::getenv("PATH");
    const std::string_view search = path ? path : "/bin:/usr/bin";
    std::vector<std::string> candidates;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = search.find(':', start);
        const std::string_view directory = search.substr(start, end == std::string_view::npos ? end : end - start);
        candidates.push_back(directory.empty() ? program : std::string(directory) + "/" + program);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return candidates;
}

template <class Texts>
std::vector<char*> pointer_list(Texts& texts) {
    std::vector<char*> pointers;
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Everything the child needs, allocated before the fork.
struct Launch {
    explicit Launch(const ChildSpec& child)
        : spec(child), candidate_storage(exec_candidates(child.program)), env_storage(child_environment(child)) {
        argv_storage.push_back(child.program);
        argv_storage.insert(argv_storage.end(), child.args.begin(), child.args.end());
        candidates = pointer_list(candidate_storage);
        argv = pointer_list(argv_storage);
        envp = pointer_list(env_storage);
    }

    const ChildSpec& spec;
    std::vector<std::string> candidate_storage;
    std::vector<std::string> env_storage;
    std::vector<std::string> argv_storage;
    std::vector<char*> candidates;
    std::vector<char*> argv;
    std::vector<char*> envp;
    int cwd_fd = -1;  // entered when the spec names no directory
    int terminal_fd = -1;  // the shared terminal whose foreground the child takes, else -1
    pid_t parent = ::getpid();
};

bool is_search_miss(int error_number) {
    return error_number == ENOENT || error_number == ENOTDIR || error_number == ESTALE || error_number == ENODEV ||
           error_number == ETIMEDOUT;
}

[[noreturn]] void report_and_exit(int report_fd, int error_number) {
    while (::write(report_fd, &error_number, sizeof error_number) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// Between vfork and exec: only system calls, on memory prepared before the vfork, and never a
// return: the child runs on the stack of the parent, which waits until it execs or exits.
[[noreturn]] void become_child(const Launch& launch, int report_fd) {
    if (launch.spec.ends_with_service) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The service may have ended before the line above took effect.
        if (::getppid() != launch.parent) ::_exit(127);
    }
    // A group of its own, so that ending it can end everything it starts. Signals are still all
    // blocked here, so taking the terminal's foreground from the background raises no SIGTTOU.
    if (launch.terminal_fd >= 0) {
        ::setpgid(0, 0);
        ::tcsetpgrp(launch.terminal_fd, ::getpid());
    } else {
        ::setsid();
    }
    // Default handling for every signal, whatever the service set; the mask follows below.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) ::sigaction(signal_number, &default_action, nullptr);

    if (!launch.spec.working_dir.empty()) {
        if (::chdir(launch.spec.working_dir.c_str()) != 0) report_and_exit(report_fd, errno);
    } else if (launch.cwd_fd >= 0 && ::fchdir(launch.cwd_fd) != 0) {
        report_and_exit(report_fd, errno);
    }

    const int sources[3] = {launch.spec.stdin_fd, launch.spec.stdout_fd, launch.spec.stderr_fd};
    int moved[3];
    for (int slot = 0; slot < 3; ++slot) {
        int source = sources[slot];
        if (source < 0) source = ::open("/dev/null", (slot == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        if (source < 0) report_and_exit(report_fd, errno);
        // Above the standard numbers first, so that no dup2 below overwrites another's source.
        moved[slot] = ::fcntl(source, F_DUPFD_CLOEXEC, 3);
        if (moved[slot] < 0) report_and_exit(report_fd, errno);
    }
    for (int slot = 0; slot < 3; ++slot)
        if (::dup2(moved[slot], slot) < 0) report_and_exit(report_fd, errno);

    sigset_t no_signals;
    sigemptyset(&no_signals);
    ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);

    int failure = ENOENT;
    bool denied = false;
    for (char* const* candidate = launch.candidates.data(); *candidate; ++candidate) {
        ::execve(*candidate, launch.argv.data(), launch.envp.data());
        failure = errno;
        if (failure == EACCES) denied = true;
        else if (!is_search_miss(failure)) report_and_exit(report_fd, failure);
    }
    report_and_exit(report_fd, denied ? EACCES : failure);
}

// A descriptor at 3 or above: the child's standard streams must never land on it.
int above_standard_streams(int fd) {
    if (fd < 0 || fd > 2) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

// Starts the child from the calling thread with vfork: it borrows the service's memory until it
// execs, so no page table is copied and the service takes no copy-on-write faults afterwards,
// which a busy service starting thousands of sqlite3 runs would otherwise pay on every one. The
// child reports a failed start through a close-on-exec pipe.
int fork_child(const Launch& launch, pid_t& pid) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return errno;
    UniqueFd read_end(above_standard_streams(report[0]));
    UniqueFd write_end(above_standard_streams(report[1]));
    if (!read_end.valid() || !write_end.valid()) return EMFILE;

    // No handler of the service may run in the child before it has reset them all. SIGCHLD stays
    // open: the service never handles it, and while this thread holds it back the kernel hands an
    // ending child's SIGCHLD to another thread instead of dropping it, which cuts that thread's
    // timed socket read or write short with EINTR (a child that fails to start, or one that ends
    // before this thread runs again, ends inside this window).
    sigset_t all_signals, previous;
    sigfillset(&all_signals);
    sigdelset(&all_signals, SIGCHLD);
    ::pthread_sigmask(SIG_SETMASK, &all_signals, &previous);
    const pid_t forked = ::vfork();
    if (forked == 0) become_child(launch, write_end.get());
    const int fork_error = forked < 0 ? errno : 0;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    write_end.reset();
    if (forked < 0) return fork_error;

    int child_error = 0;
    ssize_t got;
    while ((got = ::read(read_end.get(), &child_error, sizeof child_error)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof child_error)) {
        int wait_status = 0;
        while (::waitpid(forked, &wait_status, 0) < 0 && errno == EINTR) {
        }
        return child_error;
    }
    pid = forked;
    return 0;
}

bool same_namespace(int a, int b) {
    struct stat first {}, second {};
    return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && same_file(first, second);
}

UniqueFd open_namespace(const char* path) { return UniqueFd(::open(path, O_RDONLY | O_CLOEXEC)); }

// Where the asking thread is: its network and mount namespaces and its working directory.
struct Place {
    UniqueFd net;
    UniqueFd mnt;
    UniqueFd cwd;

    static Place of_this_thread() {
        Place place;
        place.net = open_namespace("/proc/thread-self/ns/net");
        place.mnt = open_namespace("/proc/thread-self/ns/mnt");
        place.cwd.reset(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
        return place;
    }
};

// The one thread that forks background children. The kernel kills a child whose forking thread
// ends, so a child that must outlive the thread that asked for it is forked here; this thread
// lives as long as the process. It takes on the asker's namespaces for the fork and returns to
// the process's own afterwards, so that it never keeps a namespace alive.
class Spawner {
public:
    static Spawner& instance() {
        static auto* spawner = new Spawner;  // never destroyed, like its thread
        return *spawner;
    }

    int start(const Launch& launch, const Place& place, pid_t& pid) {
        Job job{&launch, &place, &pid};
        std::unique_lock<std::mutex> lock(mutex_);
        if (!started_) {
            try {
                std::thread([this] { serve(); }).detach();
            } catch (const std::system_error&) {
                return EAGAIN;
            }
            started_ = true;
        }
        queue_.push_back(&job);
        wake_.notify_one();
        finished_.wait(lock, [&] { return job.finished; });
        return job.result;
    }

private:
    struct Job {
        const Launch* launch;
        const Place* place;
        pid_t* pid;
        int result = 0;
        bool finished = false;
    };

    void serve() {
        home_net_ = open_namespace("/proc/self/ns/net");
        home_mnt_ = open_namespace("/proc/self/ns/mnt");
        // Started by whichever thread asked first, perhaps one inside another namespace.
        go_home();
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return !queue_.empty(); });
            Job* job = queue_.front();
            queue_.pop_front();
            lock.unlock();
            const int result = start_for(*job);
            lock.lock();
            job->result = result;
            job->finished = true;
            finished_.notify_all();
        }
    }

    int start_for(const Job& job) {
        int error = enter(job.place->net, CLONE_NEWNET);
        if (error == 0) error = enter(job.place->mnt, CLONE_NEWNS);
        if (error == 0) error = fork_child(*job.launch, *job.pid);
        go_home();
        return error;
    }

    void go_home() {
        enter(home_mnt_, CLONE_NEWNS);
        enter(home_net_, CLONE_NEWNET);
    }

    // Enters the namespace unless this thread is in it already; 0 or the error number.
    int enter(const UniqueFd& target, int type) {
        if (!target.valid()) return 0;
        const UniqueFd current =
            open_namespace(type == CLONE_NEWNET ? "/proc/thread-self/ns/net" : "/proc/thread-self/ns/mnt");
        if (current.valid() && same_namespace(current.get(), target.get())) return 0;
        // A thread can change its mount namespace only with a filesystem context of its own.
        if (type == CLONE_NEWNS && !private_fs_) {
            if (::unshare(CLONE_FS) != 0) return errno;
            private_fs_ = true;
        }
        return ::setns(target.get(), type) == 0 ? 0 : errno;
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    std::deque<Job*> queue_;
    bool started_ = false;
    UniqueFd home_net_;
    UniqueFd home_mnt_;
    bool private_fs_ = false;
};

}  // namespace

void set_child_owner_mark(std::string mark) {
    std::lock_guard<std::mutex> held(owner_mark_lock());
    owner_mark() = std::move(mark);
}

std::string child_owner_mark() { return current_owner_mark(); }

void share_terminal_with_children() {
    if (g_shared_terminal.load() >= 0) return;
    const int terminal = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal >= 0) g_shared_terminal.store(above_standard_streams(terminal));
}

int start_child_here(const ChildSpec& spec, pid_t& pid, TerminalLoan& loan) {
    Launch launch(spec);
    launch.terminal_fd = terminal_to_lend();
    loan = TerminalLoan{};
    TerminalLoan lent{launch.terminal_fd};
    if (lent.terminal_fd >= 0) lent.has_console_modes = ::tcgetattr(lent.terminal_fd, &lent.console_modes) == 0;
    const int error = fork_child(launch, pid);
    if (lent.terminal_fd >= 0) {
        // A start that failed has already been reaped; the terminal comes back at once.
        if (error != 0) return_terminal(lent, 0);
        else {
            lent.child_group = pid;
            loan = lent;
        }
    }
    return error;
}

namespace {

// Makes `group` the terminal's foreground and sets its modes (when given). From the background
// both would stop this process with SIGTTOU unless it is blocked.
void hand_terminal(int terminal, pid_t group, const termios* modes) {
    sigset_t ttou, previous;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    ::pthread_sigmask(SIG_BLOCK, &ttou, &previous);
    // The console's modes go back while it holds the terminal; the child's just before it does.
    if (modes && group == ::getpgrp()) {
        ::tcsetpgrp(terminal, group);
        ::tcsetattr(terminal, TCSADRAIN, modes);
    } else {
        if (modes) ::tcsetattr(terminal, TCSADRAIN, modes);
        ::tcsetpgrp(terminal, group);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// Whether the terminal's foreground is this console's job (its own group or its child's), so that
// taking it back takes it from nobody: once the shell holds it, the console is a background job.
bool job_holds_terminal(const TerminalLoan& loan) {
    const pid_t foreground = ::tcgetpgrp(loan.terminal_fd);
    return foreground == ::getpgrp() || (loan.child_group > 0 && foreground == loan.child_group);
}

}  // namespace

void return_terminal(const TerminalLoan& loan, int wait_status) {
    if (loan.terminal_fd < 0) return;
    // A child ended in the middle of a dialogue (echo off, raw input) leaves no mark on the console.
    if (job_holds_terminal(loan))
        hand_terminal(loan.terminal_fd, ::getpgrp(), loan.has_console_modes ? &loan.console_modes : nullptr);
    if (WIFSIGNALED(wait_status) && (WTERMSIG(wait_status) == SIGINT || WTERMSIG(wait_status) == SIGQUIT))
        ::kill(::getpid(), WTERMSIG(wait_status));
}

std::chrono::steady_clock::duration stop_along_with_child(const TerminalLoan& loan, pid_t pid) {
    const auto stopped_at = std::chrono::steady_clock::now();
    termios child_modes{};
    const bool has_child_modes = job_holds_terminal(loan) && ::tcgetattr(loan.terminal_fd, &child_modes) == 0;
    if (has_child_modes)
        hand_terminal(loan.terminal_fd, ::getpgrp(), loan.has_console_modes ? &loan.console_modes : nullptr);
    // Stops here until continued. In a group no shell watches (an orphaned one) the kernel drops
    // the signal, so the child goes on at once, as it would without job control.
    ::kill(::getpid(), SIGTSTP);
    // Continued in the foreground ("fg"): the child gets the terminal back; in the background
    // ("bg") it goes on without, and stops again should it touch the terminal.
    if (::tcgetpgrp(loan.terminal_fd) == ::getpgrp())
        hand_terminal(loan.terminal_fd, pid, has_child_modes ? &child_modes : nullptr);
    ::kill(-pid, SIGCONT);
    return std::chrono::steady_clock::now() - stopped_at;
}

std::chrono::steady_clock::duration follow_stopped_child(const TerminalLoan& loan, pid_t pid) {
    if (loan.terminal_fd < 0) return {};
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOHANG) != 0 || info.si_pid != pid) return {};
    return stop_along_with_child(loan, pid);
}

int start_child_from_spawner(const ChildSpec& spec, pid_t& pid) {
    Launch launch(spec);
    const Place place = Place::of_this_thread();
    launch.cwd_fd = place.cwd.get();
    return Spawner::instance().start(launch, place, pid);
}

}  // namespace castellavor
