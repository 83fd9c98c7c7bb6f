#pragma once

// One node per network namespace, data directory and database file. The firewall chains, the
// traffic servers' ports and the tunnels' fences are the namespace's; the key files and the marked
// children are the data directory's; the settings, the backup runs and the history are the
// database's, whichever directory and namespace a node comes from. A start claims all three
// before it changes anything and holds them for the life of its process, as claim files of the
// node's run directory (run_dir_claims.hpp) that only root can take: the kernel lets go of them
// when the process dies, by kill -9 too.

#include "util/result.hpp"
#include "util/unique_fd.hpp"

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

namespace castellavor {

// How long a start waits for a service that is still ending (its end watcher removing what it
// left) before it gives up: a restart right after a stop takes over.
inline constexpr std::chrono::seconds kEndingServiceWait{10};

// Where a node serves: its claims' directory (kNodeRunDir on a host), its data directory and its
// database file.
struct ServicePlace {
    std::string run_dir;
    std::string data_dir;
    std::string db_path;
    // The systemd units earlier versions read for the database their command line left out
    // (earlier_default_database), as paths in each node's own root: a node of theirs is found on
    // the database by its own lock and command line (earlier_version_nodes.hpp).
    std::vector<std::string> unit_files = {};
};

// The claims a start holds; they go with this object, or with the process once kept for life.
class ServiceClaim {
public:
    explicit ServiceClaim(std::vector<UniqueFd> files) : files_(std::move(files)) {}
    // Held until the process ends, whatever becomes of this object.
    void keep_for_life();

private:
    std::vector<UniqueFd> files_;
};

// Claims this network namespace, the database file when it exists, the data directory (made
// 0700 when missing), then the database file when it had to be made (0600, with its parent
// directory): a start refused for a claim that exists changes nothing. A running node of an
// earlier version on the database (earlier_version_node_on) is refused as one of this version. Each claim records this
// process and its data directory. A claim held by a service that runs fails at once; one held by
// a service that is ending is waited for up to `wait`. Errors name the other service: "another
// service uses <data dir> (process <pid>)" (one with this data directory, whichever claim it
// holds), "another service serves in this network namespace (process <pid>, data directory
// <dir>)", "another service uses the database <db> (process <pid>, data directory <dir>)" (a part
// that cannot be told is left out); "the data directory <dir> belongs to another account (uid
// <uid>)", the same for "the database <db>"; or the system's: "cannot claim this network namespace:
// <cause>", "cannot claim the database <db>: <cause>", "failed to create directory <dir>:
// <cause>", and those of run_dir_claims.hpp.
Result<ServiceClaim> claim_service_place(const ServicePlace& place, std::ostream& log,
                                         std::chrono::milliseconds wait = kEndingServiceWait);

// For the end watcher of an ended service: takes the data directory's claim (without recording
// itself), waiting up to `wait` for the service's own to go, and holds it until this process
// ends. Whether it holds it: when another service took the directory over meanwhile, what it
// finds there is that service's.
bool hold_data_dir_lock(const std::string& run_dir, const std::string& data_dir, std::chrono::milliseconds wait);

}  // namespace castellavor
