#pragma once

// Who listens on a TCP port, as a process's own network namespace sees it: the sockets in its
// /proc/<pid>/net/tcp and tcp6 tables that listen on the port, and which of them the process
// holds (its /proc/<pid>/fd); and who made a connection that arrived. The kernel's own answers,
// not a tool's listing, which prints names that any process may choose for itself.

#include "probes/probe_network.hpp"
#include "util/result.hpp"

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace castellavor {

struct PortListeners {
    std::vector<uint64_t> held;  // socket inodes of the listeners the process holds, ascending
    std::size_t others = 0;      // listeners on the port that anybody else holds

    // The process alone listens there.
    bool only_holder() const { return !held.empty() && others == 0; }
};

// One socket of the kernel's TCP tables (/proc/.../net/tcp and tcp6).
struct TcpTableRow {
    uint16_t local_port = 0;
    std::string state;  // as the table writes it: "0A" listening, "03" held back from its listener
    uint64_t inode = 0;
};

// The rows of one such table, its heading left out.
std::vector<TcpTableRow> tcp_table_rows(std::string_view table);

// Error: the cause of a table or folder that could not be read (the process has ended, say).
Result<PortListeners> port_listeners(const std::string& proc_root, pid_t holder, uint16_t port);

// Whether `holder` holds the TCP socket whose own end is `own_end` and whose far end is `far_end`
// (in this process's network namespace): whether that process made the connection that arrived
// from `own_end`. The kernel finds the socket by its four parts (sock_diag), so a crowd of other
// connections costs nothing. Error: the kernel's refusal, or a folder that could not be read.
Result<bool> holds_connection(const std::string& proc_root, pid_t holder, const ProbeAddress& own_end,
                              const ProbeAddress& far_end);

}  // namespace castellavor
