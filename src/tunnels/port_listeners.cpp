#include "tunnels/port_listeners.hpp"

#include "util/files.hpp"
#include "util/process.hpp"
#include "util/unique_fd.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace castellavor {
namespace {

// The inodes of the listeners on the port among the rows.
void add_listeners(const std::vector<TcpTableRow>& rows, uint16_t port, std::vector<uint64_t>& inodes) {
    for (const TcpTableRow& row : rows)
        if (row.state == kTcpListening && row.ends.local_port == port) inodes.push_back(row.inode);
}

// Puts an end of a connection (address and port) into the kernel's socket id.
void put_end(const ProbeAddress& end, __be32* address, __be16& port) {
    if (end.is_ipv6()) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&end.storage);
        std::memcpy(address, &v6->sin6_addr, sizeof v6->sin6_addr);
        port = v6->sin6_port;
        return;
    }
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&end.storage);
    std::memcpy(address, &v4->sin_addr, sizeof v4->sin_addr);
    port = v4->sin_port;
}

// The inode of the TCP socket with these two ends, nothing when there is none.
Result<std::optional<uint64_t>> connection_inode(const ProbeAddress& own_end, const ProbeAddress& far_end) {
    UniqueFd link(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!link.valid()) return fail(os_error_text(errno));
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.body.sdiag_family = static_cast<uint8_t>(own_end.family());
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    request.body.id.idiag_cookie[0] = request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    put_end(own_end, request.body.id.idiag_src, request.body.id.idiag_sport);
    put_end(far_end, request.body.id.idiag_dst, request.body.id.idiag_dport);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(link.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
        return fail(os_error_text(errno));
    alignas(nlmsghdr) char answer[8192];
    const ssize_t n = ::recv(link.get(), answer, sizeof answer, 0);
    if (n < 0) return fail(os_error_text(errno));
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    if (!NLMSG_OK(header, static_cast<uint32_t>(n))) return fail("the kernel's socket answer was cut short");
    if (header->nlmsg_type == NLMSG_ERROR) {
        const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
        if (error == ENOENT) return std::optional<uint64_t>();
        return fail(os_error_text(error));
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) return fail("the kernel's socket answer was of another kind");
    return std::optional<uint64_t>(static_cast<const inet_diag_msg*>(NLMSG_DATA(header))->idiag_inode);
}

}  // namespace

Result<PortListeners> port_listeners(const std::string& proc_root, pid_t holder, uint16_t port) {
    const std::string process_dir = join_path(proc_root, std::to_string(holder));
    std::vector<uint64_t> listening;
    auto rows = tcp_tables_in(join_path(process_dir, "net"));
    if (!rows) return fail(rows.error());
    add_listeners(*rows, port, listening);
    auto held = held_socket_inodes(join_path(process_dir, "fd"));
    if (!held) return fail(held.error());
    PortListeners found;
    for (uint64_t inode : listening) {
        if (std::ranges::binary_search(*held, inode)) found.held.push_back(inode);
        else ++found.others;
    }
    std::ranges::sort(found.held);
    return found;
}

Result<bool> holds_connection(const std::string& proc_root, pid_t holder, const ProbeAddress& own_end,
                              const ProbeAddress& far_end) {
    auto inode = connection_inode(own_end, far_end);
    if (!inode) return fail(inode.error());
    // A socket that went (or lingers closed, inode 0) is nobody's connection any more.
    if (!*inode || **inode == 0) return false;
    auto held = held_socket_inodes(join_path(join_path(proc_root, std::to_string(holder)), "fd"));
    if (!held) return fail(held.error());
    return std::ranges::binary_search(*held, **inode);
}

}  // namespace castellavor
