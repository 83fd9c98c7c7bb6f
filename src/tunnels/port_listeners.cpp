/*
 * Sorts the listeners on one port into those a process holds and those it does not, by looking up
 * the inodes from its namespace's TCP tables among its open descriptors.
 */
#include "tunnels/port_listeners.hpp"

#include "util/files.hpp"

#include <algorithm>

namespace castellavor {
namespace {

// The inodes of the listeners on the port among the rows.
void add_listeners(const std::vector<TcpTableRow>& rows, uint16_t port, std::vector<uint64_t>& inodes) {
    for (const TcpTableRow& row : rows)
        if (row.state == kTcpListening && row.ends.local_port == port) inodes.push_back(row.inode);
}

}  // namespace

Result<PortListeners> port_listeners(const std::string& proc_root, pid_t holder, uint16_t port) {
    const std::string process_dir = join_path(proc_root, std::to_string(holder));
    std::vector<uint64_t> listening;
    // The tables are read before the descriptors, so a listener the process closes in between
    // counts under others.
    auto rows = tcp_tables_in(join_path(process_dir, "net"));
    if (!rows) return fail(rows.error());
    add_listeners(*rows, port, listening);
    auto held = held_socket_inodes(join_path(process_dir, "fd"));
    if (!held) return fail(held.error());
    PortListeners found;
    for (uint64_t inode : listening) {
        // The search needs the held inodes in ascending order.
        if (std::ranges::binary_search(*held, inode)) found.held.push_back(inode);
        else ++found.others;
    }
    std::ranges::sort(found.held);
    return found;
}

}  // namespace castellavor
