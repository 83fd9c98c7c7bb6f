#pragma once

// Who is at the other end of a loopback connection, by the kernel's record: the process that holds
// the peer's socket. Every local account can connect from loopback and send any header, so only a
// process that no ordinary account can start counts here: a worker of a server root started, as
// nginx's are.

#include "util/kernel_sockets.hpp"

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace castellavor {

// Proves a loopback peer to be a root server's worker: the process holding the peer's socket holds
// a listening socket that root made, and its parent, a process of root (real and effective uid 0)
// running the same program file, holds that listener too. An ordinary account's processes share no
// root listener with a root parent: not a program it starts (its parent is the account's), not a
// server it runs itself (its master is the account's), not one left to init (init runs another
// program), not sshd's process that carries its forwards (which holds no listener of its parent).
// Thread-safe. `proc_root` is "/proc" but in tests.
class RootServerWorkers {
public:
    explicit RootServerWorkers(std::string proc_root = "/proc") : proc_root_(std::move(proc_root)) {}
    RootServerWorkers(const RootServerWorkers&) = delete;
    RootServerWorkers& operator=(const RootServerWorkers&) = delete;

    // Whether the peer of a connection (its ends as this side sees them), on loopback in this
    // thread's network namespace, is such a worker. Anything that cannot be read proves nothing.
    bool hold_peer_of(const TcpEnds& connection);

private:
    // The process holding the socket: the workers proven before are looked at first, since each
    // serves many connections; then every process.
    pid_t holder_of(uint64_t inode);
    void remember(pid_t worker);

    const std::string proc_root_;
    std::mutex mutex_;
    std::vector<pid_t> proven_;  // latest first, a few at most
};

}  // namespace castellavor
