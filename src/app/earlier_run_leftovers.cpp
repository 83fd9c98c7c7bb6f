#include "app/earlier_run_leftovers.hpp"

#include "app/service_claim.hpp"
#include "tunnels/ptunnel_lane.hpp"
#include "tunnels/ssh_tunnel.hpp"
#include "tunnels/tunnel_host.hpp"
#include "util/files.hpp"
#include "util/leftover_processes.hpp"
#include "util/path_guard.hpp"
#include "util/process.hpp"

#include <chrono>

namespace castellavor {
namespace {

// A dying process lets go of its files one after another, and not in the order it opened them:
// the watcher's pipe may close, and wake it, before the service's lock is let go.
constexpr std::chrono::seconds kEndedServiceLockWait{5};

struct RunLeftovers {
    std::size_t processes = 0;
    std::size_t key_dirs = 0;
};

// The one rule for what a run leaves: its children first (the interfaces they hold go with them,
// and nothing uses a tunnel's ports or key any more), then its fence, then its key copies.
RunLeftovers remove_run_leftovers(const std::string& data_dir, const std::string& mark) {
    RunLeftovers removed;
    removed.processes = end_marked_processes("/proc", mark);
    remove_lane_fence(mark);
    removed.key_dirs = remove_leftover_ssh_keys(join_path(data_dir, kSshKeyDirName));
    return removed;
}

}  // namespace

std::string data_dir_owner_mark(const std::string& data_dir) { return resolved_path_or_given(data_dir); }

void take_over_from_earlier_run(const std::string& run_dir, const std::string& data_dir, std::ostream& log) {
    const std::string mark = data_dir_owner_mark(data_dir);
    set_child_owner_mark(mark);
    const RunLeftovers left = remove_run_leftovers(data_dir, mark);
    if (left.processes > 0) log << "leftover processes of an earlier run ended: " << left.processes << std::endl;
    if (left.key_dirs > 0) log << "leftover SSH key directories of an earlier run removed: " << left.key_dirs << std::endl;
    // Some children cannot be tied to this run by the kernel (a program that changes its user
    // loses its parent-death signal, a daemon leaves its parent), and neither a fence nor a key
    // copy goes with a process: they go as soon as this run ends, whether a stop (SIGTERM) or
    // kill -9 ended it.
    auto watching = start_end_watcher([run_dir, data_dir, mark] {
        // Unless another service took the data directory over meanwhile.
        if (hold_data_dir_lock(run_dir, data_dir, kEndedServiceLockWait)) (void)remove_run_leftovers(data_dir, mark);
    });
    if (!watching) log << "children of this run are ended only at the next start: " << watching.error() << std::endl;
}

}  // namespace castellavor
