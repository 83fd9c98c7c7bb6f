#pragma once

// The kernel's own record of TCP sockets: the rows of a network namespace's /proc/.../net/tcp and
// tcp6 tables, and the sockets a process holds (its /proc/<pid>/fd). Unlike a tool's listing, these
// name no program by a name the program chose for itself.

#include "util/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace castellavor {

// A TCP socket's two ends as its own side sees them. Addresses as text, an IPv4-mapped IPv6
// address as its IPv4 address, as the panel's listener writes a peer's.
struct TcpEnds {
    std::string local_address;
    uint16_t local_port = 0;
    std::string remote_address;
    uint16_t remote_port = 0;

    // The same connection as the other side sees it.
    TcpEnds reversed() const { return {remote_address, remote_port, local_address, local_port}; }
    bool operator==(const TcpEnds&) const = default;
};

// One socket of the kernel's TCP tables.
struct TcpTableRow {
    TcpEnds ends;
    std::string state;  // as the table writes it: "01" established, "0A" listening, "03" held back from its listener
    uint32_t uid = 0;   // the account that made the socket
    uint64_t inode = 0;
};

inline constexpr std::string_view kTcpEstablished = "01";
inline constexpr std::string_view kTcpListening = "0A";

// The rows of one such table, its heading left out.
std::vector<TcpTableRow> tcp_table_rows(std::string_view table);

// The rows of both tables of a network namespace's "net" folder (tcp6 is missing where IPv6 is
// off). Error: the IPv4 table could not be read.
Result<std::vector<TcpTableRow>> tcp_tables_in(const std::string& net_dir);

// The socket inodes among a process's descriptors (its fd folder), ascending.
Result<std::vector<uint64_t>> held_socket_inodes(const std::string& fd_dir);

}  // namespace castellavor
