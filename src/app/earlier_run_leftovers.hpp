#pragma once

// The start-up step that takes over from an earlier run of the service on the same data
// directory: every child of this run carries the data directory's mark, and what an earlier run
// left when it was killed or crashed (its marked helper processes, its SSH key files) goes.

#include <ostream>
#include <string>

namespace castellavor {

// The owner mark of a data directory: its resolved path (the path as given when it cannot be
// resolved).
std::string data_dir_owner_mark(const std::string& data_dir);

// Marks this run's children and removes the leftovers (the marked processes, SSH key files and
// the ICMP tunnels' port fence), saying on `log` what it removed, then starts the watcher that
// removes the same at this run's end. While another service holds the data directory, its
// children are no leftovers: nothing is removed or watched. Called while the service still has
// one thread.
void take_over_from_earlier_run(const std::string& data_dir, std::ostream& log);

}  // namespace castellavor
