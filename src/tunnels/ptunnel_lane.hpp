#pragma once

// The dialer's side of one ICMP lane: a `ptunnel-ng` client whose local forward port must be
// listening before the tun-helper can connect through it. A client that exits early is started
// again until the deadline.

#include "util/process.hpp"
#include "util/result.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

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

// Its twin reached from OUTPUT, "CASTELLAVOR_LANEOUT_" and the same hash: the kernel tells who
// made a connection only on the way out.
std::string lane_owner_fence_chain(std::string_view owner_mark);

// Takes the fence of the node with this mark away whole (the rules, the jumps to them and the
// chains): at the end of a run that could not lower its own (the end watcher, however the service
// ended), and at the start after it. Another node's fence stays. Failures are passed over.
void remove_lane_fence(std::string_view owner_mark);

// One local port of an ICMP lane and the one account whose connections it takes: the dialer's
// forward port takes the node's own tun-helper, the listener's bridge port the forwarders.
struct FencedLanePort {
    uint16_t port = 0;
    uid_t connector = 0;
};

// ptunnel-ng binds its forward port on every address, and the bridge is a port on loopback any
// account may connect to. While the object lives, this run's chains (lane_fence_chain and
// lane_owner_fence_chain of the child owner mark) in the network namespace it runs in let through
// to these ports only loopback connections from 127.0.0.1 made by the port's account, and refuse
// every other one at once: another account's connections never reach the forwarder or the helper,
// however many it makes or holds. The chains hold the fence of one ICMP run (the runs take turns),
// are refilled in one commit when raised and emptied when the object goes. Error: "failed to keep
// the ICMP tunnel's lane ports to this node: <cause>".
class LanePortFence {
public:
    static Result<LanePortFence> raise(const std::vector<FencedLanePort>& ports);
    LanePortFence(LanePortFence&& other) noexcept : mark_(std::exchange(other.mark_, std::nullopt)) {}
    LanePortFence& operator=(LanePortFence&&) = delete;
    LanePortFence(const LanePortFence&) = delete;
    ~LanePortFence();

private:
    explicit LanePortFence(std::string mark) : mark_(std::move(mark)) {}
    std::optional<std::string> mark_;  // none once moved from
};

}  // namespace castellavor
