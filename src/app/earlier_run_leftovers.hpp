#pragma once

// The start-up step that takes over from an earlier run of the service on the same data
// directory, and the watcher that clears up after this run: every child of a run carries the
// data directory's mark, and what a run leaves when it ends (its marked helper processes, its
// ICMP tunnels' port fence, every copy of a secret and every scratch file it wrote: WireGuard and
// proxy client configurations, SSH key copies, backup work folders, radar requests, exports and
// uploads) goes by one rule, whichever way it ended.

#include <ostream>
#include <string>

namespace castellavor {

// The owner mark of a data directory: its resolved path (the path as given when it cannot be
// resolved).
std::string data_dir_owner_mark(const std::string& data_dir);

// Marks this run's children and removes what an earlier run left (when its watcher could not),
// saying on `log` what it removed, then starts the watcher that removes the same the moment this
// run ends, by SIGTERM or kill -9 alike. The caller holds the data directory's claim
// (claim_service_place, in `run_dir`). Called while the service still has one thread.
void take_over_from_earlier_run(const std::string& run_dir, const std::string& data_dir, std::ostream& log);

}  // namespace castellavor
