#include "support/namespace_thread.hpp"
#include "support/test_support.hpp"
#include "tunnels/lane_proof.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace castellavor {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::NetworkNamespace;

constexpr const char* kTunName = "cvtun";
constexpr const char* kListenSide = "10.77.0.1";
constexpr const char* kConnectSide = "10.77.0.2";
constexpr const char* kStrangerSide = "10.78.0.1";  // the listen side's address toward the stranger
constexpr const char* kListenInner = "10.200.0.1";
constexpr const char* kConnectInner = "10.200.0.2";
const std::string kLaneKey(64, 'a');
const std::string kOtherLaneKey(64, 'b');

void expect_ok(const ProcessOutcome& outcome, const std::string& what) {
    EXPECT_TRUE(outcome.succeeded()) << what << ": " << outcome.stderr_trimmed();
}

// Three namespaces: the two tunnel ends joined by one veth, and a stranger that reaches the
// listen side by another.
class TunHelperNamespaces : public ::testing::Test {
protected:
    void SetUp() override {
        expect_ok(run({"-n", listen_ns.name(), "link", "add", "cvpeer", "type", "veth", "peer", "name", "cvpeer",
                       "netns", connect_ns.name()}),
                  "veth to the connect side");
        expect_ok(run({"-n", listen_ns.name(), "link", "add", "cvstranger", "type", "veth", "peer", "name",
                       "cvstranger", "netns", stranger_ns.name()}),
                  "veth to the stranger");
        configure_link(listen_ns, "cvpeer", std::string(kListenSide) + "/24");
        configure_link(connect_ns, "cvpeer", std::string(kConnectSide) + "/24");
        configure_link(listen_ns, "cvstranger", std::string(kStrangerSide) + "/24");
        configure_link(stranger_ns, "cvstranger", "10.78.0.2/24");
        for (const auto& [ns, link] : {std::pair{&listen_ns, "cvpeer"}, std::pair{&connect_ns, "cvpeer"},
                                       std::pair{&listen_ns, "cvstranger"}, std::pair{&stranger_ns, "cvstranger"}})
            EXPECT_TRUE(testing::wait_for_operstate(*ns, link, "up")) << link;
    }

    static ProcessOutcome run(const std::vector<std::string>& args) { return testing::run_checked("ip", args); }

    static void configure_link(const NetworkNamespace& ns, const std::string& link, const std::string& address) {
        expect_ok(run({"-n", ns.name(), "addr", "add", address, "dev", link}), "address on " + link);
        expect_ok(run({"-n", ns.name(), "link", "set", link, "up"}), "link " + link + " up");
    }

    // The helper takes its lane key on its standard input.
    std::unique_ptr<BackgroundProcess> start_helper(const NetworkNamespace& ns, const std::vector<std::string>& options,
                                                    const std::string& key) {
        std::vector<std::string> args{"tun-helper", "--interface", kTunName};
        args.insert(args.end(), options.begin(), options.end());
        return std::make_unique<BackgroundProcess>("ip", ns.wrap(testing::node_binary(), args),
                                                   std::vector<std::pair<std::string, std::string>>{}, key + "\n");
    }

    std::unique_ptr<BackgroundProcess> start_listen_side() {
        return start_helper(listen_ns, {"--listen-addr", "0.0.0.0:7000", "--lanes", "3", "--accept-from", kConnectSide},
                            kLaneKey);
    }

    // Three lanes; --lanes means nothing in connect mode.
    std::unique_ptr<BackgroundProcess> start_connect_side(const std::string& key = kLaneKey) {
        const std::string peer = std::string(kListenSide) + ":7000";
        return start_helper(connect_ns, {"--connect-addr", peer, "--connect-addr", peer, "--lanes", "7",
                                         "--connect-addr", peer, "--stream-profile", "bulk"},
                            key);
    }

    // Waits for the helper's interface to be up, then gives it the inner addresses.
    static bool address_tunnel(const NetworkNamespace& ns, const std::string& local, const std::string& peer) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            const ProcessOutcome shown = run({"-n", ns.name(), "-o", "link", "show", kTunName});
            if (shown.succeeded() && shown.stdout_text().find(",UP") != std::string::npos)
                return run({"-n", ns.name(), "addr", "add", local, "peer", peer, "dev", kTunName}).succeeded();
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // Also waits for the listener (probing it from the stranger's side, where it is refused).
    bool address_listen_side() {
        return address_tunnel(listen_ns, kListenInner, kConnectInner) &&
               testing::wait_for_tcp_port(kStrangerSide, 7000, 60s, &stranger_ns);
    }
    bool address_connect_side() { return address_tunnel(connect_ns, kConnectInner, kListenInner); }

    // A ping from the listen side to the connect side's inner address, tried for up to 60 s;
    // once one answer came, six more in a row must come (through every lane in turn).
    bool ping_through_tunnel() {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (listen_ns.run("ping", {"-c", "1", "-W", "1", kConnectInner}).succeeded())
                return listen_ns.run("ping", {"-c", "6", "-i", "0.2", "-w", "5", kConnectInner}).succeeded();
        }
        return false;
    }

    // Round trips in milliseconds of `count` pings, 50 ms apart, from the listen side through the tunnel.
    std::vector<double> ping_times(int count) {
        const ProcessOutcome pinged =
            listen_ns.run("ping", {"-n", "-c", std::to_string(count), "-i", "0.05", "-W", "2", kConnectInner});
        std::vector<double> times;
        const std::string text = pinged.stdout_text();
        for (std::size_t at = text.find("time="); at != std::string::npos; at = text.find("time=", at + 1))
            times.push_back(std::stod(text.substr(at + 5)));
        return times;
    }

    // The stranger connects and waits for the listen side to close the connection: true when
    // it was closed within 60 s (a connection kept open would wait that long).
    bool stranger_is_turned_away() {
        const std::string script = std::string("exec 3<>/dev/tcp/") + kStrangerSide + "/7000 && cat <&3 >/dev/null";
        return stranger_ns.run("timeout", {"60", "bash", "-c", script}).succeeded();
    }

    // The connect side's connection attempts that were refused so far (its namespace's count).
    uint64_t refused_connects() {
        std::istringstream snmp(connect_ns.run("cat", {"/proc/net/snmp"}).stdout_text());
        std::vector<std::vector<std::string>> tcp;
        for (std::string line; std::getline(snmp, line);) {
            if (!line.starts_with("Tcp: ")) continue;
            std::istringstream words(line);
            tcp.emplace_back(std::istream_iterator<std::string>(words), std::istream_iterator<std::string>());
        }
        if (tcp.size() != 2) return 0;
        for (std::size_t i = 0; i < tcp[0].size() && i < tcp[1].size(); ++i)
            if (tcp[0][i] == "AttemptFails") return std::stoull(tcp[1][i]);
        return 0;
    }

    // Whether the stranger holds a connection to the listen side now.
    bool stranger_connected() {
        const std::string peer = std::string(kStrangerSide) + ":7000";
        return stranger_ns.run("ss", {"-Htn", "state", "established", "dst", peer}).stdout_text().find(peer) !=
               std::string::npos;
    }

    NetworkNamespace listen_ns;
    NetworkNamespace connect_ns;
    NetworkNamespace stranger_ns;
};

TEST_F(TunHelperNamespaces, PingCrossesTheTunnelAndSurvivesLostLanesAndStrangers) {
    auto listen_side = start_listen_side();
    ASSERT_TRUE(address_listen_side()) << listen_side->output();

    // While the listen side gathers lanes, a stranger is closed at once and counts for nothing.
    EXPECT_TRUE(stranger_is_turned_away());
    EXPECT_TRUE(stranger_is_turned_away());

    auto connect_side = start_connect_side();
    ASSERT_TRUE(address_connect_side()) << connect_side->output();
    ASSERT_TRUE(ping_through_tunnel()) << listen_side->output() << connect_side->output();

    // A stranger that connects during a relay run waits unserved and sends into nothing.
    const std::string pushy = std::string("exec 3<>/dev/tcp/") + kStrangerSide +
                              "/7000 && printf '\\000\\004junk' >&3 && cat <&3 >/dev/null";
    BackgroundProcess stranger("ip", stranger_ns.wrap("bash", {"-c", pushy}));
    ASSERT_TRUE(testing::wait_until([&] { return stranger_connected(); }, 60s, 50ms)) << stranger.output();
    EXPECT_TRUE(ping_through_tunnel());

    // The connect side dies; a new one connects and the listen side accepts a fresh set, turning
    // the waiting stranger away on the way.
    connect_side->stop();
    connect_side = start_connect_side();
    ASSERT_TRUE(address_connect_side()) << connect_side->output();
    EXPECT_TRUE(ping_through_tunnel()) << listen_side->output() << connect_side->output();
    EXPECT_TRUE(testing::wait_until([&] { return !stranger.running(); }, 60s))
        << "the stranger's connection was never closed";

    // The listen side dies; the connect side keeps its device and finds the new listener itself.
    const uint64_t refused_before = refused_connects();
    listen_side->stop();
    // A few connect retries against nothing.
    EXPECT_TRUE(testing::wait_until([&] { return refused_connects() >= refused_before + 3; }, 60s, 50ms));
    EXPECT_TRUE(connect_side->running()) << connect_side->output();
    listen_side = start_listen_side();
    ASSERT_TRUE(address_listen_side()) << listen_side->output();
    EXPECT_TRUE(ping_through_tunnel()) << listen_side->output() << connect_side->output();

    EXPECT_TRUE(listen_side->running()) << listen_side->output();
    EXPECT_TRUE(connect_side->running()) << connect_side->output();
}

// A UDP socket on the connect side's inner address that can hold a whole burst unread.
UniqueFd udp_receiver(sockaddr_in& bound) {
    UniqueFd receiver(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int buffer_bytes = 8 << 20;
    EXPECT_EQ(::setsockopt(receiver.get(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer_bytes, sizeof buffer_bytes), 0);
    bound = sockaddr_in{};
    bound.sin_family = AF_INET;
    ::inet_pton(AF_INET, kConnectInner, &bound.sin_addr);
    EXPECT_EQ(::bind(receiver.get(), reinterpret_cast<const sockaddr*>(&bound), sizeof bound), 0);
    socklen_t length = sizeof bound;
    ::getsockname(receiver.get(), reinterpret_cast<sockaddr*>(&bound), &length);
    return receiver;
}

// The times a process's threads went to sleep of their own accord, all threads together.
uint64_t voluntary_switches(pid_t pid) {
    uint64_t total = 0;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("voluntary_ctxt_switches:")) total += std::stoull(line.substr(line.find(':') + 1));
    }
    return total;
}

uint64_t wakeups_in_one_second(pid_t pid) {
    const uint64_t before = voluntary_switches(pid);
    std::this_thread::sleep_for(1s);
    const uint64_t after = voluntary_switches(pid);  // less only if a thread ended meanwhile
    return after > before ? after - before : 0;
}

// The distinct datagram numbers that arrive before `count` did or 10 s passed.
std::size_t count_datagrams(int receiver, std::size_t count) {
    std::vector<bool> seen(count, false);
    std::size_t distinct = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (distinct < count && std::chrono::steady_clock::now() < deadline) {
        pollfd readable{receiver, POLLIN, 0};
        if (::poll(&readable, 1, 100) <= 0) continue;
        uint8_t datagram[2048];
        const ssize_t n = ::recv(receiver, datagram, sizeof datagram, 0);
        if (n < 2) continue;
        const std::size_t number = (static_cast<std::size_t>(datagram[0]) << 8) | datagram[1];
        if (number < count && !seen[number]) {
            seen[number] = true;
            ++distinct;
        }
    }
    return distinct;
}

TEST_F(TunHelperNamespaces, BurstCrossesWithoutLossAndPingsWaitOnNoTimer) {
    auto listen_side = start_listen_side();
    ASSERT_TRUE(address_listen_side()) << listen_side->output();
    auto connect_side = start_connect_side();
    ASSERT_TRUE(address_connect_side()) << connect_side->output();
    ASSERT_TRUE(ping_through_tunnel()) << listen_side->output() << connect_side->output();

    // Fewer datagrams than the device queue holds (500), sent at once over the three lanes: a
    // relay that keeps up and frames each packet whole delivers every one of them.
    constexpr std::size_t kBurst = 300;
    sockaddr_in receiver_address{};
    UniqueFd receiver;
    testing::run_in_namespace(connect_ns, [&] { receiver = udp_receiver(receiver_address); });
    testing::run_in_namespace(listen_ns, [&] {
        UniqueFd sender(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        std::vector<uint8_t> datagram(1200, 0x5a);
        for (std::size_t number = 0; number < kBurst; ++number) {
            datagram[0] = static_cast<uint8_t>(number >> 8);
            datagram[1] = static_cast<uint8_t>(number & 0xff);
            EXPECT_EQ(::sendto(sender.get(), datagram.data(), datagram.size(), 0,
                               reinterpret_cast<const sockaddr*>(&receiver_address), sizeof receiver_address),
                      static_cast<ssize_t>(datagram.size()));
        }
    });
    EXPECT_EQ(count_datagrams(receiver.get(), kBurst), kBurst);

    // Each end waits on its TUN device and its lanes until a packet is there, never on a short
    // timer: idle, an end wakes a dozen times a second (its lanes' receive timeouts). A reader
    // that looked every 10 ms would wake a hundred times; load only makes wake-ups rarer.
    ASSERT_EQ(ping_times(20).size(), 20u) << listen_side->output() << connect_side->output();
    EXPECT_LT(wakeups_in_one_second(listen_side->pid()), 40u);
    EXPECT_LT(wakeups_in_one_second(connect_side->pid()), 40u);
}

// Plays the listener on the listen side's address: sends a challenge, answers the dialer's proof
// with a made-up one, and counts what the dialer sends until it closes.
const std::string kListenerPoser = R"(
import socket
port = socket.socket()
port.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
port.bind(('10.77.0.1', 7000))
port.listen(8)
print('listening', flush=True)
lane, peer = port.accept()
lane.settimeout(30)
got = b''
lane.sendall(b'\x03' * 32)
try:
    while len(got) < 64:
        piece = lane.recv(64 - len(got))
        if not piece: break
        got += piece
    lane.sendall(b'\x04' * 32)
    while True:
        piece = lane.recv(65536)
        if not piece: break
        got += piece
except OSError as error:
    print('error', error, flush=True)
print('received', len(got), flush=True)
)";

// Nothing crosses a lane before both ends proved the same key, on either side: connections from
// the peer's own address (another account there) that say nothing keep no lane waiting, a dialer
// with another key is refused, and a listener with another key gets the dialer's challenge and
// proof and not one frame.
TEST_F(TunHelperNamespaces, LanesProveTheKeyBeforeAnyFrame) {
    auto listen_side = start_listen_side();
    ASSERT_TRUE(address_listen_side()) << listen_side->output();
    auto wrong = start_connect_side(kOtherLaneKey);
    ASSERT_TRUE(testing::wait_until(
        [&] { return listen_side->output().find("lane refused: a connection proved another tunnel key than this end's (from 10.77.0.2:") != std::string::npos; },
        60s))
        << listen_side->output();
    EXPECT_TRUE(testing::wait_until(
        [&] { return wrong->output().find("lane refused: the lane's far end refused this end's proof of the tunnel key") != std::string::npos; },
        60s))
        << wrong->output();
    wrong->stop();

    // More silent connections than the listener keeps waiting, each allowed 10 s: one after
    // another, they would hold the lanes off for minutes.
    BackgroundProcess silent(
        "ip", connect_ns.wrap(testing::kSystemPython,
                              {"-c", std::string("import socket, time\nheld = [socket.create_connection(('") +
                                         kListenSide + "', 7000)) for _ in range(20)]\nprint('held', flush=True)\n"
                                         "time.sleep(120)\n"}));
    ASSERT_TRUE(testing::wait_until([&] { return silent.output().find("held") != std::string::npos; }, 60s))
        << silent.output();

    auto connect_side = start_connect_side();
    ASSERT_TRUE(address_connect_side()) << connect_side->output();
    ASSERT_TRUE(ping_through_tunnel()) << listen_side->output() << connect_side->output();

    // The listener goes; another program takes its address and port first.
    listen_side->stop();
    BackgroundProcess poser("ip", listen_ns.wrap(testing::kSystemPython, {"-c", kListenerPoser}));
    ASSERT_TRUE(testing::wait_until([&] { return poser.output().find("received") != std::string::npos; }, 60s))
        << poser.output();
    EXPECT_NE(poser.output().find("received 64\n"), std::string::npos) << "a challenge and a proof, no frame\n"
                                                                         << poser.output();
    EXPECT_TRUE(testing::wait_until(
        [&] { return connect_side->output().find("lane refused: the lane's far end proved another tunnel key than this end's") != std::string::npos; },
        60s))
        << connect_side->output();
    poser.stop();
    listen_side = start_listen_side();
    ASSERT_TRUE(address_listen_side()) << listen_side->output();
    EXPECT_TRUE(ping_through_tunnel()) << listen_side->output() << connect_side->output();
}

// Each end of this version against the other end of an earlier version, which proved no key: a
// TCP lane that begins with a frame, a UDP lane of bare IP packets. The helper refuses the lane
// naming the earlier version and asking for both ends to be updated, and lets nothing of it into
// its device.
TEST(TunHelperEarlierVersion, AFarEndOfAnEarlierVersionIsNamed) {
    struct Case {
        std::string name;
        std::vector<std::string> helper_options;
        std::string earlier_end;  // earlier_lane_end.py's mode
    };
    const std::vector<Case> cases = {
        {"tcp listener", {"--listen-addr", "127.0.0.1:7000", "--accept-from", "127.0.0.1"}, "stream-dialer"},
        {"tcp dialer", {"--connect-addr", "127.0.0.1:7000"}, "stream-listener"},
        {"udp listener", {"--carrier", "udp", "--listen-addr", "127.0.0.1:7000", "--accept-from", "127.0.0.1"},
         "datagram-dialer"},
        {"udp dialer", {"--carrier", "udp", "--connect-addr", "127.0.0.1:7000"}, "datagram-listener"},
    };
    const std::string earlier_script = testing::test_source_dir() + "/tunnels/earlier_lane_end.py";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NetworkNamespace ns;
        const auto start_earlier = [&] {
            return std::make_unique<BackgroundProcess>(
                "ip", ns.wrap(testing::kSystemPython, {earlier_script, c.earlier_end, "127.0.0.1", "7000"}));
        };
        std::unique_ptr<BackgroundProcess> earlier;
        const bool earlier_listens = c.earlier_end.ends_with("listener");
        if (earlier_listens) {
            earlier = start_earlier();
            ASSERT_TRUE(testing::wait_until([&] { return earlier->output().find("listening") != std::string::npos; }, 60s))
                << earlier->output();
        }
        std::vector<std::string> args{"tun-helper", "--interface", kTunName};
        args.insert(args.end(), c.helper_options.begin(), c.helper_options.end());
        BackgroundProcess helper("ip", ns.wrap(testing::node_binary(), args), {}, kLaneKey + "\n");
        if (!earlier_listens) {
            ASSERT_TRUE(testing::wait_until(
                [&] { return !ns.run("ss", {"-Hln", "sport", "=", ":7000"}).stdout_text().empty(); }, 60s))
                << helper.output();
            earlier = start_earlier();
        }
        EXPECT_TRUE(testing::wait_until(
            [&] {
                return helper.output().find("lane refused: " + std::string(kEarlierVersionFarEnd)) != std::string::npos;
            },
            60s))
            << helper.output() << earlier->output();
        EXPECT_EQ(trim(ns.run("cat", {std::string("/sys/class/net/") + kTunName + "/statistics/rx_packets"}).stdout_text()),
                  "0");
        EXPECT_EQ(helper.output().find("another tunnel key"), std::string::npos) << helper.output();
    }
}

TEST(TunHelperCommand, ErrorsEndTheProcessWithStatusOne) {
    const ProcessOutcome bare = testing::run_checked(testing::node_binary(), {"tun-helper"});
    EXPECT_EQ(bare.exit_code, 1);
    EXPECT_EQ(bare.stderr_bytes, "error: tun-helper needs --interface\n");
    EXPECT_EQ(bare.stdout_bytes, "");

    const ProcessOutcome unknown =
        testing::run_checked(testing::node_binary(), {"tun-helper", "--interface", "tun5", "--lanes", "2x"});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_EQ(unknown.stderr_bytes, "error: invalid value for --lanes\n");

    // The key never comes in the arguments or the environment.
    const ProcessOutcome keyless = testing::run_checked(
        testing::node_binary(), {"tun-helper", "--interface", "tun5", "--connect-addr", "127.0.0.1:9"}, "short\n");
    EXPECT_EQ(keyless.exit_code, 1);
    EXPECT_EQ(keyless.stderr_bytes, "error: tun-helper needs its lane key on standard input (64 hexadecimal digits)\n");

    const ProcessOutcome usage = testing::run_checked(testing::node_binary(), {"help"});
    EXPECT_EQ(usage.stdout_text().find("tun-helper"), std::string::npos);
}

}  // namespace
}  // namespace castellavor
