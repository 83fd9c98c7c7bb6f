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
// its own, so neither end hands a stranger anything it could use on the other. A listener that
// does not take the proof says so (kLaneProofRefusal) before it closes, so the dialer tells a
// refusal from a lane that was closed for another reason. Frames follow as before.
//
// Earlier versions proved nothing: their lanes began with a frame (a stream) or a bare IP packet
// (a datagram). Either end names such a far end instead of blaming the key.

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

// What a listener sends in place of its proof when it refuses the dialer's.
inline constexpr std::string_view kLaneProofRefusal = "castellavor lane: proof refused.";
static_assert(kLaneProofRefusal.size() == kLaneProofBytes);

// What the dialer's end says of a far end that refused its proof, or proved another key.
inline constexpr std::string_view kLaneProofRefused = "the lane's far end refused this end's proof of the tunnel key";
inline constexpr std::string_view kLaneWrongProof = "the lane's far end proved another tunnel key than this end's";

// A far end that speaks an earlier version's lane (a listener adds " (from <address>)").
inline constexpr std::string_view kEarlierVersionFarEnd =
    "the lane's far end runs an earlier version of this program, whose lanes prove no tunnel key: update both ends "
    "of the tunnel together";

enum class LaneEnd { dialer, listener };

// What `end` sends to prove itself in the exchange of these two challenges.
std::string lane_proof(std::string_view key, LaneEnd end, std::string_view dialer_challenge,
                       std::string_view listener_challenge);

// The key with which `end` tags what it sends once these two challenges were proven (the lane's
// datagrams): another derivation than the proofs, which travel in the open.
std::string lane_data_key(std::string_view key, LaneEnd end, std::string_view dialer_challenge,
                          std::string_view listener_challenge);

// Whether a stream's first bytes are an earlier version's first frame: a 16-bit length and an IP
// header that gives its packet that length.
bool opens_like_earlier_stream_lane(std::string_view first_bytes);

// Whether a datagram is a bare IP packet, as an earlier version's UDP lane sent each packet.
bool is_bare_ip_packet(std::string_view datagram);

// Reads the lane key from a descriptor (the tun-helper's standard input): 64 hexadecimal digits,
// a line end after them allowed. Error: "tun-helper needs its lane key on standard input (64
// hexadecimal digits)".
Result<std::string> read_lane_key(int fd);

// The dialer's side of the exchange on a freshly connected lane, within kLaneProofDeadline.
// Errors: "the lane's far end closed it before proving the lane key" (before its challenge: an
// end that is not up yet, which is no attack), "the lane's far end refused this end's proof of
// the tunnel key" (it said so), "the lane's far end closed it before answering this end's proof"
// (without saying so: it went, or something crowded the lane out), "the lane's far end did not
// prove the lane key within 10 s", "the lane's far end proved another tunnel key than this
// end's", kEarlierVersionFarEnd, or a socket error.
Status prove_dialer_lane(int fd, std::string_view key);

// "the lane's far end did not prove the lane key within 10 s".
std::string lane_proof_late_text();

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
    // Why a connection that ran out of time is refused: what it sent so far may tell of an
    // earlier version.
    std::string late_failure() const;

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
