#pragma once

// Who listens on a TCP port, or holds one end of a connection, as a process's own network
// namespace sees it: the sockets in its /proc/<pid>/net/tcp and tcp6 tables, and which of them
// the process holds (its /proc/<pid>/fd). The kernel's tables, not a tool's listing, which prints
// names that any process may choose for itself.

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

// One socket of the kernel's TCP tables (/proc/.../net/tcp and tcp6). Addresses in canonical
// form, an IPv4-mapped IPv6 one as IPv4.
struct TcpTableRow {
    std::string local_address;
    uint16_t local_port = 0;
    std::string remote_address;
    uint16_t remote_port = 0;
    std::string state;  // as the table writes it: "0A" listening, "03" held back from its listener
    uint64_t inode = 0;
};

// The rows of one such table, its heading left out.
std::vector<TcpTableRow> tcp_table_rows(std::string_view table);

// Error: the cause of a table or folder that could not be read (the process has ended, say).
Result<PortListeners> port_listeners(const std::string& proc_root, pid_t holder, uint16_t port);

// Whether `holder` holds the socket whose own end is own_address:own_port and whose far end is
// far_address:far_port (addresses in canonical form): whether that process made the connection
// that arrived from there. Error: as port_listeners.
Result<bool> holds_connection(const std::string& proc_root, pid_t holder, const std::string& own_address,
                              uint16_t own_port, const std::string& far_address, uint16_t far_port);

}  // namespace castellavor
