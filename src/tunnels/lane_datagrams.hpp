#pragma once

// The UDP lane's datagrams. The lane opens with the stream lanes' proof (lane_proof.hpp), each
// step a datagram, and then every packet travels in a datagram of its own that carries a tag of
// the key that opening gave that direction, and a sequence number:
//
//   dialer   -> listener: hello      D
//   listener -> dialer:   challenge  D L         (L: a stamp and a tag of the listener's own)
//   dialer   -> listener: proof      D L lane_proof(dialer)
//   listener -> dialer:   answer     D L lane_proof(listener), or refused D L
//   either end:           packet     sequence, IP packet, tag
//
// The listener keeps nothing for a hello: its challenge proves itself when the proof brings it
// back, within kLaneProofDeadline, to the helper that issued it (a new run's helper has a new
// secret, so nothing of an earlier run opens a lane). A packet is taken once, by its sequence
// number (a window of the latest ones), so a datagram caught on the way and sent again is not.
// Each datagram begins with its kind, a byte no IP packet begins with: an earlier version's lane
// sent bare IP packets.

#include "tunnels/lane_proof.hpp"
#include "util/result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace castellavor {

enum class LaneDatagramKind : uint8_t {
    hello = 0xc1,
    challenge = 0xc2,
    proof = 0xc3,
    answer = 0xc4,
    refused = 0xc5,
    packet = 0xc6,
};

// The bytes a packet's datagram adds to it.
inline constexpr std::size_t kLanePacketOverhead = 1 + 8 + 16;

// A datagram of the opening, read: the two challenges (the listener's empty in a hello) and the
// proof (empty where the kind carries none).
struct LaneOpeningDatagram {
    LaneDatagramKind kind = LaneDatagramKind::hello;
    std::string dialer_challenge;
    std::string listener_challenge;
    std::string proof;
};

std::string opening_datagram(const LaneOpeningDatagram& opening);

// Nothing when the datagram is no opening datagram of the right size.
std::optional<LaneOpeningDatagram> read_opening_datagram(std::string_view datagram);

// The listener's challenges: what it sends keeps no state, and it knows its own when they return.
class LaneChallenges {
public:
    using Clock = std::chrono::steady_clock;

    // With a random secret of this process.
    static Result<LaneChallenges> make();

    // The challenge for a dialer's, sent to `peer` ("address:port").
    std::string issue(std::string_view dialer_challenge, std::string_view peer, Clock::time_point now) const;
    // Whether this helper issued it for that dialer's challenge and peer within kLaneProofDeadline.
    bool issued_lately(std::string_view listener_challenge, std::string_view dialer_challenge, std::string_view peer,
                       Clock::time_point now) const;

private:
    LaneChallenges(std::string secret, Clock::time_point epoch) : secret_(std::move(secret)), epoch_(epoch) {}
    std::string tag(uint64_t stamp, std::string_view dialer_challenge, std::string_view peer) const;

    std::string secret_;
    Clock::time_point epoch_;
};

// The sequence numbers taken so far: the highest and the 64 below it.
class ReplayWindow {
public:
    // Takes the number when it is new and not too old; false for one taken before or fallen out.
    bool take(uint64_t sequence);

private:
    uint64_t highest_ = 0;
    uint64_t seen_ = 0;  // bit i: highest_ - i was taken
};

// One opened lane as one end sees it: the keys of both directions and their counters.
class LaneSession {
public:
    LaneSession(std::string_view key, LaneEnd end, std::string_view dialer_challenge, std::string_view listener_challenge);

    // The packet's datagram.
    std::string seal(std::string_view packet);
    // The packet of a datagram the far end sealed in this session and that was not taken before.
    std::optional<std::string_view> open(std::string_view datagram);

    const std::string& dialer_challenge() const { return dialer_challenge_; }

private:
    std::string dialer_challenge_;
    std::string send_key_;
    std::string receive_key_;
    uint64_t next_sequence_ = 1;
    ReplayWindow window_;
};

}  // namespace castellavor
