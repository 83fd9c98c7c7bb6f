/*
 * Runs the tunnel helper relay over socket pairs and checks how packets cross between a TUN device
 * and several lanes, and how a run ends. RelayRig starts the relay on its own thread and keeps the
 * far ends of the pairs, so a test plays the kernel on one side and the remote peer on the other.
 * On a lane a packet travels behind a two-byte big-endian length, which frame builds; packet_of
 * and burst_for_lane make contents that betray loss or reordering. A run's status can be fetched
 * once. The last two tests call the stream reader and the marker check directly, without the rig.
 */
#include "tunnels/tun_helper_frame.hpp"
#include "tunnels/tun_helper_relay.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace castellavor {
namespace {

using namespace std::chrono_literals;

// A relay run over socket pairs: a datagram pair stands in for the TUN device (one packet per
// read and write, like the device), stream pairs for the lanes.
class RelayRig {
public:
    explicit RelayRig(std::size_t lane_count) {
        int tun_pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, tun_pair), 0);
        tun_device_.reset(tun_pair[0]);
        tun_peer_.reset(tun_pair[1]);
        ::fcntl(tun_device_.get(), F_SETFL, O_NONBLOCK);
        enlarge_buffers(tun_device_.get());
        enlarge_buffers(tun_peer_.get());
        set_receive_timeout(tun_peer_.get());
        std::vector<UniqueFd> relay_lanes;
        for (std::size_t i = 0; i < lane_count; ++i) {
            int lane_pair[2];
            EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, lane_pair), 0);
            relay_lanes.emplace_back(lane_pair[0]);
            peers_.emplace_back(lane_pair[1]);
            // The lanes' own receive time-out, so relay workers notice the end of the run.
            timeval short_wait{0, 250000};
            ::setsockopt(lane_pair[0], SOL_SOCKET, SO_RCVTIMEO, &short_wait, sizeof short_wait);
            set_receive_timeout(lane_pair[1]);
        }
        // Started last, once the descriptors and time-outs are in place. The lanes move into the
        // relay, while the TUN end is lent as a raw descriptor, so tun_device_ has to stay open
        // until the run is over.
        run_ = std::async(std::launch::async, [this, lanes = std::move(relay_lanes)]() mutable {
            return run_tun_helper_relay(tun_device_.get(), std::move(lanes));
        });
    }

    ~RelayRig() {
        peers_.clear();  // closing the lanes ends the run
        // After result() has taken the status the future is no longer valid and there is nothing
        // left to wait for.
        if (run_.valid()) run_.wait();
    }

    // What the kernel would hand the relay from the TUN device.
    void packet_from_tun(const std::string& packet) {
        ASSERT_EQ(::send(tun_peer_.get(), packet.data(), packet.size(), 0), static_cast<ssize_t>(packet.size()));
    }

    // The next packet the relay wrote into the TUN device; empty after a minute without one.
    std::string packet_into_tun() {
        // Larger than the biggest packet of 65535 bytes, because a datagram read into a shorter
        // buffer loses its tail without an error.
        std::string packet(70000, '\0');
        const ssize_t n = ::recv(tun_peer_.get(), packet.data(), packet.size(), 0);
        packet.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return packet;
    }

    // MSG_DONTWAIT overrides the one-minute time-out. If a packet is waiting, this one-byte read
    // consumes all of it, so a false answer also costs the packet.
    bool tun_has_nothing_waiting() {
        char byte;
        return ::recv(tun_peer_.get(), &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
    }

    void send_on_lane(std::size_t lane, const std::string& bytes) {
        // MSG_NOSIGNAL makes a send on a lane the relay has closed fail here instead of killing
        // the test process with SIGPIPE.
        ASSERT_EQ(::send(peers_[lane].get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    // Exactly n bytes from the peer end of a lane (fewer when it ends or a minute passes).
    std::string receive_on_lane(std::size_t lane, std::size_t n) {
        std::string bytes(n, '\0');
        std::size_t got = 0;
        // A stream may hand out a frame in pieces, so reading goes on until n bytes are there.
        while (got < n) {
            const ssize_t r = ::recv(peers_[lane].get(), bytes.data() + got, n - got, 0);
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        bytes.resize(got);
        return bytes;
    }

    // Blocks until the lane ends, data comes or a minute passes. An unread byte counts as "not
    // ended" and is consumed; an error or time-out gives false too.
    bool lane_ended(std::size_t lane) {
        char byte;
        return ::recv(peers_[lane].get(), &byte, 1, 0) == 0;
    }

    void close_lane(std::size_t lane) { peers_[lane].reset(); }

    // The relay run's result, waiting at most a minute for it (a busy machine is slow).
    std::optional<Status> result() {
        // On a time-out the future stays valid, so the destructor still waits for the run. A
        // status can be taken once: get() leaves run_ invalid for a second call.
        if (run_.wait_for(60s) != std::future_status::ready) return std::nullopt;
        return run_.get();
    }

private:
    static void set_receive_timeout(int fd) {
        timeval limit{60, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    static void enlarge_buffers(int fd) {
        // Asks for 1 MiB each way; the kernel may grant less, and the result is not checked.
        const int bytes = 1 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }

    UniqueFd tun_device_;
    UniqueFd tun_peer_;
    std::vector<UniqueFd> peers_;
    // Declared last and so destroyed first: the thread uses the members above.
    std::future<Status> run_;
};

// Puts the length in front, high byte first: 1400 is 0x0578 and gives 05 78. Sizes above 65535 do
// not fit, as 65536 would come out as 00 00.
std::string frame(const std::string& packet) {
    std::string bytes;
    bytes += static_cast<char>(packet.size() >> 8);
    bytes += static_cast<char>(packet.size() & 0xff);
    return bytes + packet;
}

std::string packet_of(std::size_t size, char fill) {
    std::string packet(size, fill);
    // Every 97th byte carries its position (byte 0 holds 0, byte 97 holds 1, byte 194 holds 2), so
    // a shifted or missing stretch changes the contents.
    for (std::size_t i = 0; i < size; i += 97) packet[i] = static_cast<char>(i / 97);
    return packet;
}

// A packet from the TUN device arrives on lane 0 behind the given two length bytes.
void expect_framed_on_lane(RelayRig& rig, const std::string& packet, std::string_view length_bytes) {
    rig.packet_from_tun(packet);
    const std::string received = rig.receive_on_lane(0, 2 + packet.size());
    ASSERT_EQ(received.size(), 2 + packet.size());
    EXPECT_EQ(received.substr(0, 2), length_bytes);
    EXPECT_EQ(received.substr(2), packet);
}

TEST(TunHelperFrame, TunPacketGoesOutWithBigEndianLengthPrefix) {
    RelayRig rig(1);
    // The prefix is written out by hand, 5 * 256 + 120 = 1400, so the check does not lean on
    // frame().
    expect_framed_on_lane(rig, packet_of(1400, 'p'), "\x05\x78");
}

TEST(TunHelperFrame, PacketsGoToTheLanesInTurn) {
    RelayRig rig(3);
    for (int i = 0; i < 7; ++i) rig.packet_from_tun("packet-" + std::to_string(i));
    // Packet i belongs on lane i % 3. "packet-0" has 8 bytes, hence 10 with its prefix.
    const std::vector<std::vector<int>> expected = {{0, 3, 6}, {1, 4}, {2, 5}};
    for (std::size_t lane = 0; lane < expected.size(); ++lane)
        for (int i : expected[lane])
            EXPECT_EQ(rig.receive_on_lane(lane, 10), frame("packet-" + std::to_string(i))) << "lane " << lane;
}

TEST(TunHelperFrame, FramesFromEveryLaneReachTheTunDevice) {
    RelayRig rig(2);
    rig.send_on_lane(1, frame("from lane one"));
    EXPECT_EQ(rig.packet_into_tun(), "from lane one");
    // A frame split across writes is put together before it is injected.
    const std::string split = frame("from lane zero");
    // The cut falls inside the length prefix, so the relay has half a length and must keep it
    // until the rest arrives.
    rig.send_on_lane(0, split.substr(0, 1));
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(rig.tun_has_nothing_waiting());
    rig.send_on_lane(0, split.substr(1));
    EXPECT_EQ(rig.packet_into_tun(), "from lane zero");
}

TEST(TunHelperFrame, ZeroLengthFramesAreSkipped) {
    RelayRig rig(1);
    // The explicit size of 2 is needed because a plain literal would end at its first NUL. Had an
    // empty frame been injected, the first read below would return an empty string.
    rig.send_on_lane(0, std::string("\0\0", 2) + std::string("\0\0", 2) + frame("after the empty ones"));
    EXPECT_EQ(rig.packet_into_tun(), "after the empty ones");
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(rig.tun_has_nothing_waiting());
}

TEST(TunHelperFrame, LargestPacketIsCarriedBothWays) {
    RelayRig rig(1);
    const std::string largest = packet_of(65535, 'L');
    expect_framed_on_lane(rig, largest, "\xff\xff");

    rig.send_on_lane(0, frame(largest));
    EXPECT_EQ(rig.packet_into_tun(), largest);
}

// A burst of packets of many sizes, some of the largest: packet i carries its lane and number in
// its first bytes, so a lost, doubled, cut or reordered packet shows.
std::vector<std::string> burst_for_lane(std::size_t lane, std::size_t count) {
    std::vector<std::string> packets;
    for (std::size_t i = 0; i < count; ++i) {
        // Packets 39, 79 and so on have the largest size; the others range from 4 to 3003 bytes,
        // for example 4 for i = 0 and 1923 for i = 1. The minimum of 4 leaves room for the three
        // marking bytes.
        const std::size_t size = i % 40 == 39 ? 65535 : 4 + (i * 7919) % 3000;
        std::string packet = packet_of(size, static_cast<char>('a' + i % 26));
        packet[0] = static_cast<char>(lane);
        packet[1] = static_cast<char>(i >> 8);
        packet[2] = static_cast<char>(i & 0xff);
        packets.push_back(std::move(packet));
    }
    return packets;
}

TEST(TunHelperFrame, BurstFromTheTunDeviceReachesTheLanesWholeAndInTurn) {
    RelayRig rig(2);
    const std::vector<std::string> packets = burst_for_lane(0, 600);
    // Sent from a second thread since the burst, nearly 2 MB, can outgrow the socket buffers; a
    // sender on this thread could then block before reading begins.
    auto sending = std::async(std::launch::async, [&] {
        for (const std::string& packet : packets) rig.packet_from_tun(packet);
    });
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const std::string received = rig.receive_on_lane(i % 2, 2 + packets[i].size());
        ASSERT_EQ(received, frame(packets[i])) << "packet " << i;
    }
    sending.get();
}

TEST(TunHelperFrame, BurstsOnEveryLaneReachTheTunDeviceWholeAndInOrder) {
    RelayRig rig(2);
    std::vector<std::vector<std::string>> bursts;
    std::vector<std::future<void>> senders;
    for (std::size_t lane = 0; lane < 2; ++lane) {
        bursts.push_back(burst_for_lane(lane, 400));
        std::string stream;
        for (const std::string& packet : bursts.back()) stream += frame(packet);
        // The stream is captured by copy because the loop's own string is gone before the thread
        // finishes.
        senders.push_back(std::async(std::launch::async, [&rig, lane, stream] { rig.send_on_lane(lane, stream); }));
    }
    // Lanes interleave in the device; each lane's packets come in their own order.
    std::vector<std::size_t> next(2, 0);
    while (next[0] < bursts[0].size() || next[1] < bursts[1].size()) {
        const std::string packet = rig.packet_into_tun();
        ASSERT_FALSE(packet.empty()) << "lost after " << next[0] << " and " << next[1] << " packets";
        const auto lane = static_cast<std::size_t>(packet[0]);
        ASSERT_LT(lane, 2u);
        // Stops a doubled packet after a lane's last one from indexing past the end of its burst.
        ASSERT_LT(next[lane], bursts[lane].size());
        ASSERT_EQ(packet, bursts[lane][next[lane]]) << "lane " << lane << " packet " << next[lane];
        ++next[lane];
    }
    for (auto& sender : senders) sender.get();
    EXPECT_TRUE(rig.tun_has_nothing_waiting());
}

TEST(TunHelperFrame, OversizedTunPacketEndsTheRunWithAnError) {
    RelayRig rig(2);
    // One byte more than the 16-bit length can express.
    rig.packet_from_tun(packet_of(65536, 'X'));
    const auto result = rig.result();
    ASSERT_TRUE(result.has_value()) << "the relay run did not end";
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(), "tunnel helper stream failed: tunnel packet exceeded 65535 bytes");
    EXPECT_FALSE(has_reconnect_marker(result->error()));
    EXPECT_TRUE(rig.lane_ended(0));
    EXPECT_TRUE(rig.lane_ended(1));
}

TEST(TunHelperFrame, PeerClosingOneLaneEndsTheRunForAllLanesSuccessfully) {
    RelayRig rig(3);
    rig.close_lane(1);
    const auto result = rig.result();
    ASSERT_TRUE(result.has_value()) << "the relay run did not end";
    // The streamed error() is evaluated only if the expectation fails, so a successful status is
    // not asked for an error.
    EXPECT_TRUE(*result) << result->error();
    EXPECT_TRUE(rig.lane_ended(0));
    EXPECT_TRUE(rig.lane_ended(2));
}

TEST(TunHelperFrame, PartialFrameAtTheEndOfALaneIsDropped) {
    RelayRig rig(1);
    // Six of the frame's 11 bytes: a prefix announcing 9 and then "cut ". Closing the lane
    // mid-frame still counts as a successful end.
    rig.send_on_lane(0, frame("cut short").substr(0, 6));
    rig.close_lane(0);
    const auto result = rig.result();
    ASSERT_TRUE(result.has_value()) << "the relay run did not end";
    EXPECT_TRUE(*result) << result->error();
    EXPECT_TRUE(rig.tun_has_nothing_waiting());
}

TEST(TunHelperFrame, ReadAtLeastStopsWhenTheRunEnds) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd reader(pair[0]);
    UniqueFd writer(pair[1]);
    // 20 ms, so that about five time-outs fit into the 100 ms pause below.
    timeval short_wait{0, 20000};
    ::setsockopt(reader.get(), SOL_SOCKET, SO_RCVTIMEO, &short_wait, sizeof short_wait);
    auto event = RelayStop::make_event();
    ASSERT_TRUE(event) << event.error();
    RelayStop stop(std::move(*event));
    uint8_t buffer[8];

    // A minimum of 0 must return at once, although the stream is still empty.
    EXPECT_EQ(read_at_least_until_stopped(reader.get(), buffer, 0, stop), 0u);
    // Whatever the stream holds beyond the minimum comes along, up to the buffer's size.
    ::send(writer.get(), "abcdefghij", 10, 0);
    EXPECT_EQ(read_at_least_until_stopped(reader.get(), buffer, 2, stop), 8u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer), 8), "abcdefgh");
    // The two bytes left of the ten, "ij", just meet the minimum.
    EXPECT_EQ(read_at_least_until_stopped(reader.get(), buffer, 2, stop), 2u);

    // The buffer belongs to this thread until get() returns.
    auto waiting = std::async(std::launch::async, [&] { return read_at_least_until_stopped(reader.get(), buffer, 4, stop); });
    ::send(writer.get(), "ab", 2, 0);
    std::this_thread::sleep_for(100ms);  // several receive time-outs pass without ending the read
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
    stop.stop();
    ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
    // A stopped read reports the bytes it had, 2 of the 4 wanted, so callers must compare the
    // count with their minimum.
    EXPECT_EQ(waiting.get(), 2u);
}

// Spelling matters: the capitalised reset message counts inside a longer text, while the
// lower-case one does not.
TEST(TunHelperFrame, ReconnectMarkers) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"tunnel helper stream failed: Broken pipe (os error 32)", true},
        {"tunnel helper stream failed: Connection reset by peer (os error 104)", true},
        {"read: UnexpectedEof", true},
        {"Connection aborted", true},
        {"connection reset by peer", false},
        {"tunnel helper stream failed: Resource temporarily unavailable (os error 11)", false},
        {"tunnel helper workers stopped unexpectedly", false},
    };
    for (const auto& [text, marked] : cases) EXPECT_EQ(has_reconnect_marker(text), marked) << text;
}

}  // namespace
}  // namespace castellavor
