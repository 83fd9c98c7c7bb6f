#include "app/earlier_run_leftovers.hpp"

#include "app/service_claim.hpp"
#include "backups/analytics_xlsx.hpp"
#include "backups/backup_archive.hpp"
#include "tunnels/managed_tunnel.hpp"
#include "tunnels/ptunnel_lane.hpp"
#include "tunnels/ssh_tunnel.hpp"
#include "tunnels/tunnel_host.hpp"
#include "util/files.hpp"
#include "util/leftover_processes.hpp"
#include "util/owned_scratch.hpp"
#include "util/path_guard.hpp"
#include "util/process.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

namespace castellavor {
namespace {

// A dying process lets go of its files one after another, and not in the order it opened them:
// the watcher's pipe may close, and wake it, before the service's lock is let go.
constexpr std::chrono::seconds kEndedServiceLockWait{5};

struct RunLeftovers {
    std::size_t processes = 0;
    std::size_t copies = 0;  // secret copies and scratch files or folders
    Status backup_runs = ok();
};

// The folders the node shares with others and writes scratch into, secret copies among them:
// the temporary directory (proxy client configurations, radar requests, uploads), /tmp (workbook
// exports) and wherever a WireGuard configuration for `wg` may go.
std::vector<std::string> shared_scratch_dirs(const TunnelHost& host) {
    std::vector<std::string> dirs{system_temp_dir(), std::string(kXlsxStagingParent)};
    for (const std::string& dir : wireguard_config_dirs(host)) dirs.push_back(dir);
    for (std::string& dir : dirs) dir = resolved_path_or_given(dir);
    std::ranges::sort(dirs);
    dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
    return dirs;
}

// The one rule for what a run leaves: its children first (the interfaces they hold go with them,
// and nothing uses a tunnel's ports or key any more), then its fence, then every copy of a secret
// and every scratch file it made: those carrying its tag in the shared folders, its SSH key
// directories and its backup runs' work folders (which hold a copy of the database). Nothing else
// in those folders goes, neither an operator's file nor another node's scratch.
RunLeftovers remove_run_leftovers(const std::string& data_dir, const std::string& mark) {
    RunLeftovers removed;
    removed.processes = end_marked_processes("/proc", mark);
    remove_lane_fence(mark);
    const TunnelHost host = system_tunnel_host(data_dir);
    for (const std::string& dir : shared_scratch_dirs(host)) removed.copies += remove_tagged_scratch(dir, mark);
    removed.copies += remove_leftover_ssh_keys(host.ssh_key_dir);
    auto backup_runs = remove_leftover_backup_runs(join_path(data_dir, "monitor_state.json"));
    if (!backup_runs) removed.backup_runs = fail(backup_runs.error());
    return removed;
}

}  // namespace

std::string data_dir_owner_mark(const std::string& data_dir) { return resolved_path_or_given(data_dir); }

void take_over_from_earlier_run(const std::string& run_dir, const std::string& data_dir, std::ostream& log) {
    const std::string mark = data_dir_owner_mark(data_dir);
    set_child_owner_mark(mark);
    const RunLeftovers left = remove_run_leftovers(data_dir, mark);
    if (left.processes > 0) log << "leftover processes of an earlier run ended: " << left.processes << std::endl;
    if (left.copies > 0) log << "leftover secret copies and scratch of an earlier run removed: " << left.copies << std::endl;
    if (!left.backup_runs) log << "backup clean-up warning: " << left.backup_runs.error() << std::endl;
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
