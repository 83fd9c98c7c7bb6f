#pragma once

// Earlier versions claimed only their data directory, with a flock on its "serve.lock", and
// nothing of their database; this version's claims in the run directory are unknown to them. A
// node of theirs on a database is found by that lock and by what its command line gives.

#include "app/run_dir_claims.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace castellavor {

// The lock file earlier versions hold in their data directory while they serve (and their end
// watchers while they clear up).
inline constexpr std::string_view kEarlierVersionLockName = "serve.lock";

struct EarlierNodeSearch {
    std::string db_path;                  // the database a start is about to serve (it exists)
    std::string run_dir;                  // this version's claims: their holders speak for themselves
    std::vector<std::string> unit_files;  // the systemd units earlier versions read (cli.hpp)
    std::string proc_dir = "/proc";
};

// A running node of an earlier version on the database: a process of this user that holds (by
// flock, recorded in it as such a node records itself) the serve.lock of a data directory of this
// user's that no one else may write into, and no claim in the run directory, whose data directory
// is the database's own, or whose command line gives the database (its last --db, else the one
// earlier versions took by `earlier_default_database` from the units and its program's place; a
// relative path from its working directory). None when there is none; an end watcher clearing
// up after its node is none.
std::optional<ClaimHolder> earlier_version_node_on(const EarlierNodeSearch& search);

}  // namespace castellavor
