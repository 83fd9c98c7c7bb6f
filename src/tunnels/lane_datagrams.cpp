/*
 * Builds, reads and checks the datagrams of a UDP lane. The opening functions only join and split
 * bytes by kind; whether a returned challenge is the listener's own is settled by computing its
 * tag again from the secret, the stamp, the dialer's challenge and the peer. A session then
 * derives one key for each direction from both challenges and numbers what it seals. On receipt
 * the tag is checked before the sequence number reaches the replay window, so a forged number
 * cannot push the window forward.
 */
#include "tunnels/lane_datagrams.hpp"

#include "util/digest.hpp"
#include "util/random.hpp"

namespace castellavor {
namespace {

constexpr std::size_t kSequenceBytes = 8;
constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kStampBytes = 8;
constexpr std::string_view kChallengeLabel = "udp-challenge";

// Highest byte first, the order read_u64 expects, whatever the machine's own byte order.
void put_u64(std::string& out, uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// Reads eight bytes without checking the length, so callers compare the size first.
uint64_t read_u64(std::string_view bytes) {
    uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return value;
}

// What each kind of the opening carries after its kind byte: the two challenges, and a proof.
struct OpeningShape {
    bool listener_challenge = false;
    bool proof = false;
};

std::optional<OpeningShape> opening_shape(uint8_t kind) {
    switch (static_cast<LaneDatagramKind>(kind)) {
        case LaneDatagramKind::hello: return OpeningShape{false, false};
        case LaneDatagramKind::challenge:
        case LaneDatagramKind::refused: return OpeningShape{true, false};
        case LaneDatagramKind::proof:
        case LaneDatagramKind::answer: return OpeningShape{true, true};
        case LaneDatagramKind::packet: return std::nullopt;
    }
    // A byte that names no kind ends here: the cast from a received byte checks nothing.
    return std::nullopt;
}

// A packet's tag: its kind, sequence number and bytes under the direction's key.
std::string packet_tag(std::string_view key, std::string_view sealed_part) {
    return hmac_sha256(key, sealed_part).substr(0, kTagBytes);
}

}  // namespace

std::string opening_datagram(const LaneOpeningDatagram& opening) {
    std::string datagram(1, static_cast<char>(opening.kind));
    datagram.append(opening.dialer_challenge).append(opening.listener_challenge).append(opening.proof);
    return datagram;
}

std::optional<LaneOpeningDatagram> read_opening_datagram(std::string_view datagram) {
    if (datagram.empty()) return std::nullopt;
    const auto shape = opening_shape(static_cast<uint8_t>(datagram[0]));
    if (!shape) return std::nullopt;
    // A hello has 1 + 32 = 33 bytes, a challenge or refusal 65, a proof or answer 97. Only an
    // exact match passes, so the cuts below cannot run past the end.
    const std::size_t size = 1 + kLaneChallengeBytes + (shape->listener_challenge ? kLaneChallengeBytes : 0) +
                             (shape->proof ? kLaneProofBytes : 0);
    if (datagram.size() != size) return std::nullopt;
    LaneOpeningDatagram opening;
    opening.kind = static_cast<LaneDatagramKind>(datagram[0]);
    datagram.remove_prefix(1);
    opening.dialer_challenge = std::string(datagram.substr(0, kLaneChallengeBytes));
    datagram.remove_prefix(kLaneChallengeBytes);
    if (shape->listener_challenge) {
        opening.listener_challenge = std::string(datagram.substr(0, kLaneChallengeBytes));
        datagram.remove_prefix(kLaneChallengeBytes);
    }
    opening.proof = std::string(datagram);
    return opening;
}

Result<LaneChallenges> LaneChallenges::make() {
    auto secret = random_bytes(32);
    if (!secret) return fail(secret.error());
    return LaneChallenges(std::move(*secret), Clock::now());
}

std::string LaneChallenges::tag(uint64_t stamp, std::string_view dialer_challenge, std::string_view peer) const {
    std::string message(kChallengeLabel);
    put_u64(message, stamp);
    message.append(dialer_challenge).append(peer);
    // 32 - 8 = 24 bytes of the HMAC, so that stamp and tag together fill one listener challenge.
    return hmac_sha256(secret_, message).substr(0, kLaneChallengeBytes - kStampBytes);
}

std::string LaneChallenges::issue(std::string_view dialer_challenge, std::string_view peer, Clock::time_point now) const {
    const auto stamp = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - epoch_).count());
    std::string challenge;
    put_u64(challenge, stamp);
    return challenge + tag(stamp, dialer_challenge, peer);
}

bool LaneChallenges::issued_lately(std::string_view listener_challenge, std::string_view dialer_challenge,
                                   std::string_view peer, Clock::time_point now) const {
    if (listener_challenge.size() != kLaneChallengeBytes) return false;
    const uint64_t stamp = read_u64(listener_challenge);
    // The stamp is only a claim until the tag matches. One of 2000 read at 11500 ms after the
    // epoch has age 9500 and passes, at 12001 it is 10001 and too old; a negative age is a stamp
    // from the future.
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - epoch_).count() -
                     static_cast<int64_t>(stamp);
    if (age < 0 || age > kLaneProofDeadline.count()) return false;
    return constant_time_equals(listener_challenge.substr(kStampBytes), tag(stamp, dialer_challenge, peer));
}

bool ReplayWindow::take(uint64_t sequence) {
    if (sequence == 0) return false;
    if (sequence > highest_) {
        const uint64_t ahead = sequence - highest_;
        // A shift by 64 or more is undefined in C++, so a jump that far empties the window. With 5
        // and 4 taken (binary 11), taking 8 shifts by 3 and gives 11001: 7 and 6 can still come
        // late.
        seen_ = ahead >= 64 ? 0 : seen_ << ahead;
        seen_ |= 1;
        highest_ = sequence;
        return true;
    }
    const uint64_t behind = highest_ - sequence;
    // With 100 as the highest, 37 is the oldest number still judged; 36 is refused even if it
    // never came.
    if (behind >= 64) return false;
    const uint64_t bit = uint64_t{1} << behind;
    if (seen_ & bit) return false;
    seen_ |= bit;
    return true;
}

// The receive key is derived for the other end's role, so one end's send key is the other's
// receive key, and a datagram sent back to its own sender fails the tag.
LaneSession::LaneSession(std::string_view key, LaneEnd end, std::string_view dialer_challenge,
                         std::string_view listener_challenge)
    : dialer_challenge_(dialer_challenge),
      send_key_(lane_data_key(key, end, dialer_challenge, listener_challenge)),
      receive_key_(lane_data_key(key, end == LaneEnd::dialer ? LaneEnd::listener : LaneEnd::dialer, dialer_challenge,
                                 listener_challenge)) {}

std::string LaneSession::seal(std::string_view packet) {
    std::string datagram(1, static_cast<char>(LaneDatagramKind::packet));
    datagram.reserve(kLanePacketOverhead + packet.size());
    put_u64(datagram, next_sequence_++);
    datagram.append(packet);
    datagram += packet_tag(send_key_, datagram);
    return datagram;
}

std::optional<std::string_view> LaneSession::open(std::string_view datagram) {
    // An empty packet, exactly the overhead long, is refused as well.
    if (datagram.size() <= kLanePacketOverhead || static_cast<uint8_t>(datagram[0]) != static_cast<uint8_t>(LaneDatagramKind::packet))
        return std::nullopt;
    const std::string_view sealed = datagram.substr(0, datagram.size() - kTagBytes);
    if (!constant_time_equals(datagram.substr(sealed.size()), packet_tag(receive_key_, sealed))) return std::nullopt;
    // Only a datagram this session's far end sealed moves the window.
    if (!window_.take(read_u64(sealed.substr(1)))) return std::nullopt;
    // A view into the caller's buffer, valid only as long as those bytes are.
    return sealed.substr(1 + kSequenceBytes);
}

}  // namespace castellavor
