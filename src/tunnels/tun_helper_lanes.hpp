#pragma once

// How the tun-helper gets lanes that proved themselves (lane_proof.hpp): accepted ones in listen
// mode, connected ones in connect mode. A connection that fails its proof is closed and the
// helper goes on waiting for the right peer; the first failure of a wait is written to the log,
// later ones are counted and summed up once a lane is proven.

#include "tunnels/lane_proof.hpp"
#include "tunnels/tun_helper_options.hpp"
#include "util/result.hpp"
#include "util/unique_fd.hpp"

#include <chrono>
#include <cstddef>
#include <iosfwd>
#include <optional>
#include <sys/types.h>
#include <string>
#include <string_view>
#include <vector>

namespace castellavor {

// How a refused lane begins in the helper's log.
inline constexpr std::string_view kLaneRefusedLine = "tun-helper: lane refused: ";
// The line that ends a wait with refusals: what was refused before it no longer holds the lane up.
inline constexpr std::string_view kLaneProvenLine = "tun-helper: lane proven";

// Failed proofs of one wait: the first is logged, the rest counted.
class ProofFailureLog {
public:
    explicit ProofFailureLog(std::ostream& log) : log_(log) {}
    void failed(const std::string& what);
    // A lane was proven: after a wait with refusals says so, with how many, and starts a new wait.
    void proven();

private:
    std::ostream& log_;
    bool logged_ = false;
    std::size_t more_ = 0;
};

// The listen side: a listener that takes only `accept_from`'s connections (with owners, only
// those one of these processes made, by the kernel's tables: another account on this host is
// closed unseen, however often it connects) and holds several of them while they prove themselves, so that a
// stranger that connects first and says nothing keeps nobody waiting. At most kMaxWaitingLanes
// wait at once (the oldest goes for a newcomer), each for kLaneProofDeadline.
class LaneGate {
public:
    static constexpr std::size_t kMaxWaitingLanes = 16;

    static Result<LaneGate> bind(const ProbeAddress& address, std::string accept_from, std::vector<pid_t> owners,
                                 std::string key);
    LaneGate(LaneGate&&) = default;
    LaneGate& operator=(LaneGate&&) = default;

    // The next lane that proved itself, blocking (as a socket normally is). Error: "failed to
    // accept tunnel helper connection on <address>: <cause>".
    Result<UniqueFd> next_lane(ProofFailureLog& failures);

private:
    // A connection on its way to a proof.
    struct Waiting {
        UniqueFd lane;
        ListenerProof proof;
        std::chrono::steady_clock::time_point deadline;
        std::string peer;
    };

    LaneGate() = default;
    // Takes every connection the listener holds now.
    Status accept_waiting();
    // Whether one of the owners, when there are any, made this connection from `peer`.
    bool made_by_owner(int lane, const ProbeAddress& peer) const;
    // Advances the waiting connection at `index`: the lane once it proved itself.
    std::optional<UniqueFd> advance(std::size_t index, ProofFailureLog& failures);
    void drop_late(ProofFailureLog& failures);

    UniqueFd listener_;
    std::string address_text_;
    std::string accept_from_;
    std::vector<pid_t> owners_;
    std::string key_;
    std::vector<Waiting> waiting_;
};

// The connect side: one lane to `target`, proven, or nothing (after logging why, unless the far
// end was only not there yet). With an owner, the lane is made only while that process alone
// listens at the address, before and after the connect: a stranger that took the port of the
// node's forwarder never gets a lane.
std::optional<UniqueFd> connect_proven_lane(const TunHelperTarget& target, const std::string& key,
                                            ProofFailureLog& failures);

}  // namespace castellavor
