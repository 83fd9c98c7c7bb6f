#pragma once

// Who listens on a TCP port, as a process's own network namespace sees it: the sockets in its
// /proc/<pid>/net/tcp and tcp6 tables that listen on the port, and which of them the process
// holds (its /proc/<pid>/fd). The kernel's tables, not a tool's listing, which prints names that
// any process may choose for itself.

#include "util/kernel_sockets.hpp"
#include "util/result.hpp"

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace castellavor {

struct PortListeners {
    std::vector<uint64_t> held;  // socket inodes of the listeners the process holds, ascending
    std::size_t others = 0;      // listeners on the port that anybody else holds

    // The process alone listens there.
    bool only_holder() const { return !held.empty() && others == 0; }
};

// Error: the cause of a table or folder that could not be read (the process has ended, say).
Result<PortListeners> port_listeners(const std::string& proc_root, pid_t holder, uint16_t port);

}  // namespace castellavor
