#pragma once

// One node per network namespace and data directory. The firewall chains, the traffic servers'
// ports and the tunnels' fences are the namespace's; the database, the key files and the marked
// children are the data directory's. A start claims both before it changes anything and holds
// them for the life of its process: the kernel lets go of them when it dies, by kill -9 too.

#include "util/result.hpp"

#include <chrono>
#include <string>

namespace castellavor {

// How long a start waits for a service that is still ending (its end watcher removing what it
// left) before it gives up: a restart right after a stop takes over.
inline constexpr std::chrono::seconds kEndingServiceWait{10};

// Claims this network namespace, then makes the data directory when it is missing (0700) and takes
// its lock, recording this process's id in the lock file. A claim held by a service that runs
// fails at once; one held by a service that is ending is waited for up to `wait`. Errors name the
// other service: "another service uses <data dir> (process <pid>)", "another service serves in
// this network namespace (process <pid>, data directory <dir>)" (a part that cannot be told is
// left out), or the system's: "cannot claim this network namespace: <cause>", "failed to create
// directory <dir>: <cause>", "cannot open <lock file>: <cause>", "cannot lock <lock file>: <cause>".
Status claim_service_place(const std::string& data_dir, std::chrono::milliseconds wait = kEndingServiceWait);

// For the end watcher of an ended service: takes the data directory's lock (without recording an
// id), waiting up to `wait` for the service's own to go. Whether it holds it: when another service
// took the directory over meanwhile, what it finds there is that service's.
bool hold_data_dir_lock(const std::string& data_dir, std::chrono::milliseconds wait);

}  // namespace castellavor
