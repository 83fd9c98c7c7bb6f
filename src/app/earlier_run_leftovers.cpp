#include "app/earlier_run_leftovers.hpp"

#include "tunnels/ptunnel_lane.hpp"
#include "tunnels/ssh_tunnel.hpp"
#include "tunnels/tunnel_host.hpp"
#include "util/files.hpp"
#include "util/leftover_processes.hpp"
#include "util/path_guard.hpp"
#include "util/process.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <thread>

namespace castellavor {
namespace {

constexpr const char* kServiceLockName = "serve.lock";

// The end watcher of the run before holds the lock while it ends that run's children: a start
// right after a stop waits for it that long.
constexpr std::chrono::seconds kWatcherLockWait{10};

// A dying process lets go of its files one after another, and not in the order it opened them:
// the watcher's pipe may close, and wake it, before the service's lock is let go.
constexpr std::chrono::seconds kEndedServiceLockWait{5};

// Taken for the life of the service (the descriptor is never closed; the kernel lets go of it
// when the service dies), waiting up to `wait` while someone else holds it. Whether this service
// is the data directory's only one.
bool hold_service_lock(const std::string& data_dir, std::ostream& log, std::chrono::milliseconds wait = {}) {
    const std::string path = join_path(data_dir, kServiceLockName);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        log << "cannot open " << path << ": " << os_error_text(errno) << "\n";
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    int error_number = 0;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        error_number = errno;
        if (error_number != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::close(fd);
    if (error_number == EWOULDBLOCK) log << "another service uses " << data_dir << "\n";
    else log << "cannot lock " << path << ": " << os_error_text(error_number) << "\n";
    return false;
}

}  // namespace

std::string data_dir_owner_mark(const std::string& data_dir) { return resolved_path_or_given(data_dir); }

void take_over_from_earlier_run(const std::string& data_dir, std::ostream& log) {
    const std::string mark = data_dir_owner_mark(data_dir);
    set_child_owner_mark(mark);
    if (!hold_service_lock(data_dir, log, kWatcherLockWait)) {
        log << "helper processes and key files of earlier runs are left alone" << std::endl;
        return;
    }
    if (const std::size_t ended = end_marked_processes("/proc", mark); ended > 0)
        log << "leftover processes of an earlier run ended: " << ended << std::endl;
    if (const std::size_t removed = remove_leftover_ssh_keys(join_path(data_dir, kSshKeyDirName)); removed > 0)
        log << "leftover SSH key directories of an earlier run removed: " << removed << std::endl;
    lower_lane_fence();
    // Some children cannot be tied to this run by the kernel (a program that changes its user
    // loses its parent-death signal, a daemon leaves its parent): they, and the firewall rules
    // that keep a tunnel's ports, go as soon as this run ends, by kill -9 as well.
    auto watching = start_end_watcher([data_dir, mark] {
        std::ostringstream quiet;
        // Unless another service took the data directory over meanwhile.
        if (!hold_service_lock(data_dir, quiet, kEndedServiceLockWait)) return;
        end_marked_processes("/proc", mark);
        lower_lane_fence();
    });
    if (!watching) log << "children of this run are ended only at the next start: " << watching.error() << std::endl;
}

}  // namespace castellavor
