/*
 * Brings up a ptunnel-ng client on a local port and fences such ports with iptables. Starting a
 * lane means spawning the client and watching its port, again and again, until it is the sole
 * listener or the time is up. The fence is two chains, one reached from INPUT and one from OUTPUT,
 * whose names derive from an owner mark, so raising, flushing and removing find the same ones.
 * Each of these three steps holds the network control lock while it changes them.
 */
#include "tunnels/ptunnel_lane.hpp"

#include "network_controls/firewall_hooks.hpp"
#include "network_controls/network_control_lock.hpp"
#include "tunnels/port_listeners.hpp"
#include "tunnels/tunnel_hash.hpp"
#include "tunnels/tunnel_process.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/text_split.hpp"

#include <algorithm>
#include <optional>
#include <thread>

#include <unistd.h>

namespace castellavor {
namespace {

constexpr std::size_t kLogLineChars = 220;

using Clock = std::chrono::steady_clock;

std::string lane_log_name(uint16_t port) { return "ptunnel-" + std::to_string(port) + ".log"; }

// The exit status, then the log's first non-blank line when there is one.
std::string early_exit_text(const std::string& status, const std::string& log_path) {
    // A log that is missing or blank leaves the bare status.
    auto log = read_file(log_path);
    if (!log || is_blank(*log)) return status;
    return status + "; " + truncate_chars(trim(first_nonblank_line_or_text(*log)), kLogLineChars);
}

enum class AttemptEnd { ready, exited, timed_out };

// The exit status is filled only when the client exited; timed_out, the default, is what the
// deadline branch returns.
struct Attempt {
    AttemptEnd end = AttemptEnd::timed_out;
    std::string exit_status;
    bool port_taken = false;  // the last look found another program listening on the port
};

// Polls one started client until it alone listens on its port, exits, or the deadline passes
// (then kills it). A listener of anybody else's is never taken for the forward: the helper would
// hand it the tunnel.
Result<Attempt> watch_attempt(BackgroundChild& child, uint16_t port, Clock::time_point deadline,
                              const PtunnelLaneDelays& delays) {
    Attempt attempt;
    for (;;) {
        auto listeners = port_listeners(delays.proc_root, child.pid(), port);
        if (listeners && listeners->only_holder()) return Attempt{AttemptEnd::ready, {}, false};
        // When the tables cannot be read, the finding of the previous look stands.
        if (listeners) attempt.port_taken = listeners->others > 0;
        auto state = child.poll_exit();
        if (!state) {
            child.stop();
            return fail("failed while waiting for ptunnel-ng to expose 127.0.0.1:" + std::to_string(port) + ": " +
                        state.error());
        }
        // An empty inner value means the client is still running.
        if (state->has_value()) {
            attempt.end = AttemptEnd::exited;
            attempt.exit_status = **state;
            return attempt;
        }
        // Checked after the look at the port, so even an attempt started just before the deadline
        // gets one look.
        if (Clock::now() >= deadline) {
            child.stop();
            return attempt;
        }
        std::this_thread::sleep_for(delays.poll);
    }
}

}  // namespace

Result<BackgroundChild> start_ptunnel_lane(const ArgList& args, uint16_t port, uint64_t timeout_ms,
                                           const std::string& log_dir, const PtunnelLaneDelays& delays) {
    // One deadline covers all attempts and a restart does not extend it. A timeout of 200 ms is
    // raised to 1000.
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max<uint64_t>(timeout_ms, 1000));
    const BackgroundLog log{log_dir, lane_log_name(port)};
    std::optional<std::string> early_exit;
    bool port_taken = false;
    for (;;) {
        if (Clock::now() >= deadline) {
            const std::string forward = "127.0.0.1:" + std::to_string(port);
            std::string message = "local tunnel forward " + forward + " did not become ready before the timeout";
            if (early_exit) message += "; ptunnel-ng kept exiting early with status " + *early_exit;
            // A client that exits at once (it could not bind) never sees who holds the port: look now, in
            // this thread's network namespace, which is the client's.
            if (!port_taken) {
                // Listeners that this process itself holds count as held, so they do not set the
                // flag.
                auto now_listening = port_listeners(delays.proc_root, ::gettid(), port);
                port_taken = now_listening && now_listening->others > 0;
            }
            if (port_taken) message += "; another program listens on " + forward;
            return fail(message);
        }
        auto child = spawn_background_process("ptunnel-ng", args, log);
        // A client that cannot be spawned ends the whole start at once; only an exit or a timeout
        // leads back to the loop.
        if (!child) return fail(child.error());
        auto attempt = watch_attempt(*child, port, deadline, delays);
        if (!attempt) return fail(attempt.error());
        if (attempt->end == AttemptEnd::ready) return std::move(*child);
        port_taken = attempt->port_taken;
        if (attempt->end == AttemptEnd::exited)
            early_exit = early_exit_text(attempt->exit_status, join_path(log_dir, log.file_name));
        std::this_thread::sleep_for(delays.restart);
    }
}

std::string lane_fence_chain(std::string_view owner_mark) {
    return "CASTELLAVOR_LANES_" + hex_u32_padded(fnv1a_32(owner_mark), 8);
}

// The prefix has 20 characters and the hash 8, which makes 28, the longest chain name iptables
// takes; the prefix cannot grow.
std::string lane_owner_fence_chain(std::string_view owner_mark) {
    return "CASTELLAVOR_LANEOUT_" + hex_u32_padded(fnv1a_32(owner_mark), 8);
}

Result<LanePortFence> LanePortFence::raise(const std::vector<FencedLanePort>& ports) {
    const std::string failed = "failed to keep the ICMP tunnel's lane ports to this node: ";
    // Made before the chains are touched, so a failed return below destroys it and thereby flushes
    // whatever was filled.
    LanePortFence fence(child_owner_mark());
    const std::string inbound = lane_fence_chain(*fence.mark_);
    const std::string outbound = lane_owner_fence_chain(*fence.mark_);
    ChainRefill refill{"filter", {inbound, outbound}, {}};
    for (const FencedLanePort& lane : ports) {
        const std::string number = std::to_string(lane.port);
        refill.rules.push_back({0, {"-A", inbound, "-p", "tcp", "--dport", number, "-i", "lo", "-s", "127.0.0.1", "-d",
                                    "127.0.0.1", "-j", "RETURN"}});
        refill.rules.push_back(
            {0, {"-A", inbound, "-p", "tcp", "--dport", number, "-j", "REJECT", "--reject-with", "tcp-reset"}});
        refill.rules.push_back({0, {"-A", outbound, "-o", "lo", "-p", "tcp", "--dport", number, "-m", "owner",
                                    "--uid-owner", std::to_string(lane.connector), "-j", "RETURN"}});
        refill.rules.push_back({0, {"-A", outbound, "-o", "lo", "-p", "tcp", "--dport", number, "-j", "REJECT",
                                    "--reject-with", "tcp-reset"}});
    }
    // Declared after the fence, so that a failed return releases the lock before the fence's
    // destructor takes it again.
    const auto lock = lock_network_controls();
    for (const auto& [chain, parent] : {std::pair{inbound, "INPUT"}, std::pair{outbound, "OUTPUT"}})
        if (auto hooked = ensure_filter_chain_hook("iptables", chain, parent); !hooked) return fail(failed + hooked.error());
    // In one commit: a port is never open to others between the last run's rules and these.
    if (auto filled = refill_chains("iptables", {refill}); !filled) return fail(failed + filled.error());
    return fence;
}

// The flush comes first because iptables does not delete a chain that still has rules. Results are
// ignored, so chains that do not exist are no error; the jump loop ends at the first delete that
// fails, or after eight.
void remove_lane_fence(std::string_view owner_mark) {
    const auto lock = lock_network_controls();
    for (const auto& [chain, parent] : {std::pair{lane_fence_chain(owner_mark), "INPUT"},
                                        std::pair{lane_owner_fence_chain(owner_mark), "OUTPUT"}}) {
        (void)run_program("iptables", {"-F", chain});
        // Every jump to it, or the chain cannot go.
        for (int jumps = 0; jumps < 8 && run_program("iptables", {"-D", parent, "-j", chain}); ++jumps) {
        }
        (void)run_program("iptables", {"-X", chain});
    }
}

// Only empties the chains and leaves them hooked: packets fall through to the parent and the ports
// are open to others again, so the fence has to outlive the lanes it covers.
LanePortFence::~LanePortFence() {
    if (!mark_) return;
    const auto lock = lock_network_controls();
    for (const std::string& chain : {lane_fence_chain(*mark_), lane_owner_fence_chain(*mark_)})
        (void)run_program("iptables", {"-F", chain});
}

}  // namespace castellavor
