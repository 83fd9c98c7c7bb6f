#pragma once

// Earlier versions claimed only their data directory, with a flock on its "serve.lock", and
// nothing of their database; this version's claims in the run directory are unknown to them. A
// node of theirs on a database is found by that lock and by what its command line gives, judged
// as that node sees the world: its own root, units, working directory and program, read through
// /proc, and its files compared with the database by identity, never by this node's paths.

#include "app/run_dir_claims.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace castellavor {

// The lock file earlier versions hold in their data directory while they serve (and their end
// watchers while they clear up).
inline constexpr std::string_view kEarlierVersionLockName = "serve.lock";

// A unit file whose status changed this long after a node started is not the one it read: the
// kernel's reading of when a process started and when a file changed may differ by a clock tick.
inline constexpr std::chrono::milliseconds kUnitReadMargin{100};

struct EarlierNodeSearch {
    std::string db_path;                  // the database a start is about to serve (it exists)
    std::string run_dir;                  // this version's claims: their holders speak for themselves
    std::vector<std::string> unit_files;  // the systemd units earlier versions read, in each node's root
    std::string proc_dir = "/proc";
};

// A running node of an earlier version on the database: a process of this user that holds (by
// flock, recorded in it as such a node records itself) the serve.lock of a data directory of this
// user's that no one else may write into, and no claim file of the run directory; and that holds
// the database open, or whose data directory is the database's own, or whose command line gives
// the database: its last --db, else with --data-dir the one earlier versions took by
// `earlier_default_database` from the units and program place it saw (a unit changed after it
// started was not read by it: then none is known), a relative path from its working directory.
// None when there is none; an end watcher clearing up after its node is none.
std::optional<ClaimHolder> earlier_version_node_on(const EarlierNodeSearch& search);

// Whether a holder recorded in a claim has this data directory: its recorded path, in its own
// root, names the same directory.
bool holder_has_data_dir(const ClaimHolder& holder, const std::string& data_dir, const std::string& proc_dir = "/proc");

}  // namespace castellavor
