#pragma once

// The dialer's side of one ICMP lane: a `ptunnel-ng` client whose local forward port must be
// listening before the tun-helper can connect through it. A client that exits early is started
// again until the deadline.

#include "util/process.hpp"
#include "util/result.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace castellavor {

// The pauses of the start loop, and where the processes are; tests shorten them.
struct PtunnelLaneDelays {
    std::chrono::milliseconds poll{200};     // between two readiness polls
    std::chrono::milliseconds restart{350};  // after an early exit or a kill
    std::string proc_root = "/proc";
};

// Starts `ptunnel-ng` with the arguments until it alone listens on its forward port (by the
// kernel's tables, port_listeners.hpp) or max(timeout, 1 s) has passed; its output goes to
// "ptunnel-<port>.log" in `log_dir`. Errors: "local tunnel forward 127.0.0.1:<port> did not
// become ready before the timeout" (with "; ptunnel-ng kept exiting early with status
// <status>[; <first log line>]" after an early exit, and "; another program listens on
// 127.0.0.1:<port>" when the last attempt found one), "failed to start ptunnel-ng: <cause>",
// "failed while waiting for ptunnel-ng to expose 127.0.0.1:<port>: <cause>".
Result<BackgroundChild> start_ptunnel_lane(const ArgList& args, uint16_t port, uint64_t timeout_ms,
                                           const std::string& log_dir, const PtunnelLaneDelays& delays = {});

// The chain (reached from INPUT) that holds the fence of the node with this owner mark:
// "CASTELLAVOR_LANES_" and the FNV-1a hash of the mark in eight hexadecimal digits. Each node of a
// network namespace has its own, so none raises, empties or removes another's.
std::string lane_fence_chain(std::string_view owner_mark);

// Takes the fence of the node with this mark away whole (its rules, its jump from INPUT, its
// chain): at the end of a run that could not lower its own (the end watcher, however the service
// ended), and at the start after it. Another node's fence stays. Failures are passed over.
void remove_lane_fence(std::string_view owner_mark);

// ptunnel-ng binds its forward port on every address, and whoever connects to it talks through it
// to the peer's tun-helper (which asks for the lane key's proof first). While the object lives, this run's chain (lane_fence_chain of the child owner mark)
// in the network namespace it runs in lets through to these ports only loopback connections from
// 127.0.0.1 and refuses every other one. The chain holds the fence of one ICMP run (the runs take
// turns), is refilled in one commit when raised and emptied when the object goes. Error: "failed
// to keep the ICMP tunnel forward ports to this node: <cause>".
class ForwardPortFence {
public:
    static Result<ForwardPortFence> raise(const std::vector<uint16_t>& ports);
    ForwardPortFence(ForwardPortFence&& other) noexcept : chain_(std::exchange(other.chain_, std::string())) {}
    ForwardPortFence& operator=(ForwardPortFence&&) = delete;
    ForwardPortFence(const ForwardPortFence&) = delete;
    ~ForwardPortFence();

private:
    explicit ForwardPortFence(std::string chain) : chain_(std::move(chain)) {}
    std::string chain_;  // empty once moved from
};

}  // namespace castellavor
