/*
 * Checks what passes between the two ends of a lane: telling the opening bytes of an earlier
 * version from current ones, encoding the opening datagrams, issuing challenges, and sealing
 * packets. An opening goes from hello through challenge and proof to an answer or a refusal, and
 * the two challenges then bind a LaneSession at each end. A session's packets carry sequence
 * numbers, which the replay window accepts once each. Time is passed in as a value, so the
 * deadline tests need no waiting.
 */
#include "tunnels/lane_datagrams.hpp"
#include "tunnels/lane_proof.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace castellavor {
namespace {

using namespace std::chrono_literals;

const std::string kKey(64, 'a');
// The two challenges differ in their bytes, so a test notices when code swaps the dialer's and the
// listener's.
const std::string kDialerChallenge(kLaneChallengeBytes, '\x11');
const std::string kListenerChallenge(kLaneChallengeBytes, '\x22');

// An IPv4 header of a packet of `length` bytes, and an IPv6 one.
std::string ipv4_packet(std::size_t length) {
    // Only the fields the recognition needs are filled. 0x45 means version 4 with a header of five
    // words, 20 bytes; bytes 2 and 3 hold the total length, high byte first, so 84 becomes 0x00
    // 0x54. The length must be at least 4 for these writes and at most 65535 to fit the field.
    std::string packet(length, '\0');
    packet[0] = '\x45';
    packet[2] = static_cast<char>(length >> 8);
    packet[3] = static_cast<char>(length & 0xff);
    return packet;
}

std::string ipv6_packet(std::size_t payload) {
    // Unlike IPv4, the length field in bytes 4 and 5 leaves out the 40 byte header: a payload of
    // 64 makes a packet of 104 bytes whose field says 64.
    std::string packet(40 + payload, '\0');
    packet[0] = '\x60';
    packet[4] = static_cast<char>(payload >> 8);
    packet[5] = static_cast<char>(payload & 0xff);
    return packet;
}

// Puts the packet's size in front as two bytes, high byte first, the way the stream framing
// carried it.
std::string length_framed(const std::string& packet) {
    return std::string{static_cast<char>(packet.size() >> 8), static_cast<char>(packet.size() & 0xff)} + packet;
}

// What an earlier version sent first, and what this one's opening may look like by chance.
TEST(LaneOpenings, AnEarlierVersionsFirstBytesAreKnown) {
    struct Case {
        std::string name;
        std::string bytes;
        bool earlier_stream;
        bool bare_datagram;
    };
    // As a frame this would announce 0x9c9c bytes, and the next byte's upper half is 9, which is
    // no IP version. It must pass as a challenge.
    std::string random_challenge(32, '\x9c');
    std::string ipv4_header_too_short = ipv4_packet(84);
    ipv4_header_too_short[0] = '\x44';  // a header length below five words is no IPv4 header
    // A frame is recognised by its length prefix agreeing with the length in the IP header.
    // Replacing the prefix's low byte with 0x55 makes it 85 against the header's 84, so it fails.
    // The first 32 bytes of a frame are enough to decide, 9 are not. A bare packet has to be
    // complete: 60 bytes of an 84 byte packet do not count.
    const std::vector<Case> cases = {
        {"an echo request's frame", length_framed(ipv4_packet(84)), true, false},
        {"an IPv6 packet's frame", length_framed(ipv6_packet(64)), true, false},
        {"the first 32 bytes of a frame", length_framed(ipv4_packet(84)).substr(0, 32), true, false},
        {"a frame whose length disagrees with its packet", length_framed(ipv4_packet(84)).replace(1, 1, 1, '\x55'), false, false},
        {"too few bytes to tell", length_framed(ipv4_packet(84)).substr(0, 9), false, false},
        {"a challenge of this version", random_challenge, false, false},
        {"a bare IPv4 packet", ipv4_packet(84), false, true},
        {"a bare IPv6 packet", ipv6_packet(8), false, true},
        {"an IPv4 packet cut short", ipv4_packet(84).substr(0, 60), false, false},
        {"no IPv4 header", ipv4_header_too_short, false, false},
        {"this version's hello", opening_datagram({LaneDatagramKind::hello, kDialerChallenge, {}, {}}), false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(opens_like_earlier_stream_lane(c.bytes), c.earlier_stream) << c.name;
        EXPECT_EQ(is_bare_ip_packet(c.bytes), c.bare_datagram) << c.name;
    }
}

TEST(LaneOpenings, OpeningDatagramsReadBackOnlyWhole) {
    const std::string proof(kLaneProofBytes, '\x33');
    // One datagram of each kind, filled as far as that kind carries fields: a hello has just the
    // dialer's challenge, and a refusal has both challenges but no proof.
    const std::vector<LaneOpeningDatagram> openings = {
        {LaneDatagramKind::hello, kDialerChallenge, {}, {}},
        {LaneDatagramKind::challenge, kDialerChallenge, kListenerChallenge, {}},
        {LaneDatagramKind::proof, kDialerChallenge, kListenerChallenge, proof},
        {LaneDatagramKind::answer, kDialerChallenge, kListenerChallenge, proof},
        {LaneDatagramKind::refused, kDialerChallenge, kListenerChallenge, {}},
    };
    for (const LaneOpeningDatagram& opening : openings) {
        const std::string datagram = opening_datagram(opening);
        const auto read = read_opening_datagram(datagram);
        ASSERT_TRUE(read) << static_cast<int>(opening.kind);
        EXPECT_EQ(read->kind, opening.kind);
        EXPECT_EQ(read->dialer_challenge, opening.dialer_challenge);
        EXPECT_EQ(read->listener_challenge, opening.listener_challenge);
        EXPECT_EQ(read->proof, opening.proof);
        // The length must match the kind exactly; a byte missing or a byte too many makes the
        // datagram unreadable.
        EXPECT_FALSE(read_opening_datagram(datagram.substr(0, datagram.size() - 1)));
        EXPECT_FALSE(read_opening_datagram(datagram + "x"));
    }
    EXPECT_FALSE(read_opening_datagram(""));
    EXPECT_FALSE(read_opening_datagram(std::string(1, '\xc6') + std::string(64, 'p')));
    // A first byte of 0x45 begins an IPv4 packet, so a valid challenge behind it does not turn
    // this into an opening.
    EXPECT_FALSE(read_opening_datagram(std::string(1, '\x45') + kDialerChallenge));
}

// A challenge comes back to the helper that issued it, for the dialer and address it was issued
// to, within the opening's deadline; no other helper's (an earlier run's) passes.
TEST(LaneOpenings, ChallengesAreKnownOnlyToTheirHelperForAWhile) {
    auto challenges = LaneChallenges::make();
    auto other_run = LaneChallenges::make();
    ASSERT_TRUE(challenges && other_run);
    // One fixed time serves for issuing and for the checks below, which keeps the deadline cases
    // exact.
    const auto now = LaneChallenges::Clock::now();
    const std::string peer = "10.77.1.2:7200";
    const std::string issued = challenges->issue(kDialerChallenge, peer, now);
    ASSERT_EQ(issued.size(), kLaneChallengeBytes);
    struct Case {
        std::string name;
        const LaneChallenges* by;
        std::string dialer_challenge;
        std::string peer;
        LaneChallenges::Clock::time_point at;
        bool known;
    };
    // Each row changes one condition against the first. The deadline itself still counts as in
    // time, and one millisecond later does not. The sender's port is part of the address, so 7201
    // in place of 7200 fails.
    const std::vector<Case> cases = {
        {"at once", &*challenges, kDialerChallenge, peer, now, true},
        {"at the deadline", &*challenges, kDialerChallenge, peer, now + kLaneProofDeadline, true},
        {"after the deadline", &*challenges, kDialerChallenge, peer, now + kLaneProofDeadline + 1ms, false},
        {"from another port", &*challenges, kDialerChallenge, "10.77.1.2:7201", now, false},
        {"for another dialer challenge", &*challenges, kListenerChallenge, peer, now, false},
        {"by another run's helper", &*other_run, kDialerChallenge, peer, now, false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.by->issued_lately(issued, c.dialer_challenge, c.peer, c.at), c.known) << c.name;
    // A single flipped bit in the last byte must be noticed, so the whole challenge has to be
    // compared. Below, one byte too few must be refused too.
    std::string forged = issued;
    forged[kLaneChallengeBytes - 1] ^= 1;
    EXPECT_FALSE(challenges->issued_lately(forged, kDialerChallenge, peer, now));
    EXPECT_FALSE(challenges->issued_lately(issued.substr(1), kDialerChallenge, peer, now));
}

TEST(LaneOpenings, TheReplayWindowTakesEachNumberOnce) {
    ReplayWindow window;
    struct Step {
        uint64_t sequence;
        bool taken;
    };
    const std::vector<Step> steps = {
        {0, false},   // never sent
        {1, true},    {1, false},  // again
        {3, true},    {2, true},   // late, within the window
        {2, false},   {100, true}, {37, true},  // 63 behind: the window's last
        {36, false},  // 64 behind: fallen out
        {37, false},  {101, true}, {1000, true}, {999, true}, {100, false},
    };
    // The steps share one window, so each answer depends on the numbers taken before it. After
    // 100, number 37 is 63 behind and fits, while 36 is 64 behind and does not. After 1000, number
    // 999 is still new, but 100 lies 900 behind.
    for (const Step& step : steps) EXPECT_EQ(window.take(step.sequence), step.taken) << step.sequence;
}

// A packet opens only in the session, and the direction, it was sealed for, once; changed, sent
// back to its sender, or sealed by another opening or key, it is dropped.
TEST(LaneOpenings, PacketsOpenOnlyInTheirSessionOnce) {
    // Both ends use the same key and the same pair of challenges and differ in their role, which
    // gives each direction its own sealing.
    LaneSession dialer(kKey, LaneEnd::dialer, kDialerChallenge, kListenerChallenge);
    LaneSession listener(kKey, LaneEnd::listener, kDialerChallenge, kListenerChallenge);
    const std::string packet = ipv4_packet(84);
    const std::string sealed = dialer.seal(packet);
    EXPECT_EQ(sealed.size(), packet.size() + kLanePacketOverhead);
    // A receiver that looks for bare packets must not take a sealed one for an earlier version's
    // traffic.
    EXPECT_FALSE(is_bare_ip_packet(sealed));
    EXPECT_EQ(listener.open(sealed), packet);
    EXPECT_EQ(listener.open(sealed), std::nullopt) << "the same datagram again";

    std::string changed = dialer.seal(packet);
    changed[20] ^= 1;
    EXPECT_EQ(listener.open(changed), std::nullopt);
    LaneSession itself(kKey, LaneEnd::dialer, kDialerChallenge, kListenerChallenge);
    EXPECT_EQ(itself.open(dialer.seal(packet)), std::nullopt) << "reflected to its own end";
    // Same key and role as the listener, but the challenges trade places, which stands for a
    // different opening.
    LaneSession later(kKey, LaneEnd::listener, kListenerChallenge, kDialerChallenge);
    EXPECT_EQ(later.open(dialer.seal(packet)), std::nullopt) << "another opening";
    LaneSession other_key(std::string(64, 'b'), LaneEnd::listener, kDialerChallenge, kListenerChallenge);
    EXPECT_EQ(other_key.open(dialer.seal(packet)), std::nullopt);
    EXPECT_EQ(listener.open(std::string(1, '\xc6') + std::string(24, '\0')), std::nullopt);

    // Both ways, out of order within the window.
    const std::string first = listener.seal("reply one");
    const std::string second = listener.seal("reply two");
    // The later packet arrives first, and the earlier one is then one number behind, which the
    // replay window still takes.
    EXPECT_EQ(dialer.open(second), "reply two");
    EXPECT_EQ(dialer.open(first), "reply one");
}

}  // namespace
}  // namespace castellavor
