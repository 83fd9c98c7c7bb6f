#pragma once

// Before a lane carries a frame, each end proves to the other that it knows the tunnel's lane
// key. Both ends are this program, and the lanes run where other local accounts (and, for TCP, the
// network) can connect or listen first: a port or an address proves nothing.
//
//   dialer   -> listener: challenge D (32 random bytes)
//   listener -> dialer:   challenge L (32 random bytes)
//   dialer   -> listener: HMAC-SHA256(key, "dialer-proof" D L)
//   listener -> dialer:   HMAC-SHA256(key, "listen-proof" D L)
//
// The listener answers only a dialer that proved itself, and the dialer only after a challenge of
// its own, so neither end hands a stranger anything it could use on the other. Frames follow as
// before.

#include "util/result.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace castellavor {

inline constexpr std::size_t kLaneChallengeBytes = 32;
inline constexpr std::size_t kLaneProofBytes = 32;
// The lane key as the tun-helper takes it: hexadecimal digits.
inline constexpr std::size_t kLaneKeyTextChars = 64;
// How long a new lane may take to prove itself (an ICMP lane's first bytes cross two forwarders).
inline constexpr std::chrono::milliseconds kLaneProofDeadline{10000};

enum class LaneEnd { dialer, listener };

// What `end` sends to prove itself in the exchange of these two challenges.
std::string lane_proof(std::string_view key, LaneEnd end, std::string_view dialer_challenge,
                       std::string_view listener_challenge);

// Reads the lane key from a descriptor (the tun-helper's standard input): 64 hexadecimal digits,
// a line end after them allowed. Error: "tun-helper needs its lane key on standard input (64
// hexadecimal digits)".
Result<std::string> read_lane_key(int fd);

// The dialer's side of the exchange on a freshly connected lane, within kLaneProofDeadline.
// Errors: "the lane's far end closed it before proving the lane key" (before its challenge: an
// end that is not up yet, which is no attack), "the lane's far end refused this end's proof of
// the tunnel key" (it closed on it), "the lane's far end did not prove the lane key within 10 s",
// "the lane's far end proved another tunnel key than this end's", or a socket error.
Status prove_dialer_lane(int fd, std::string_view key);

// Whether a failure of prove_dialer_lane tells of an end that is not up yet rather than a wrong one.
bool is_lane_closed_early(std::string_view failure);

// The listener's side of one connection, on a non-blocking socket, advanced whenever it is
// readable: the challenge goes out at once, the proof only after the dialer's has been checked.
class ListenerProof {
public:
    enum class Step { waiting, proven, closed, failed };

    static Result<ListenerProof> start(int fd, std::string key);
    // Reads what arrived; once the dialer's challenge and proof are in, checks it and answers.
    Step advance();
    // Why it failed (Step::failed).
    const std::string& failure() const { return failure_; }

private:
    ListenerProof(int fd, std::string key, std::string challenge)
        : fd_(fd), key_(std::move(key)), challenge_(std::move(challenge)) {}
    Step fail_with(std::string failure);

    int fd_ = -1;
    std::string key_;
    std::string challenge_;  // the listener's
    std::string received_;   // the dialer's challenge, then its proof
    std::string failure_;
};

}  // namespace castellavor
