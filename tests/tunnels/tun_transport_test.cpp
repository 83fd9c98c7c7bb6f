#include "support/namespace_thread.hpp"
#include "support/node_instance.hpp"
#include "support/program_stand_ins.hpp"
#include "tunnels/tunnel_peers.hpp"
#include "tunnels/port_listeners.hpp"
#include "tunnels/ptunnel_account.hpp"
#include "tunnels/ptunnel_lane.hpp"
#include "tunnels/tun_transport.hpp"
#include "tunnels/tunnel_check_driver.hpp"
#include "util/text.hpp"
#include "util/text_split.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using namespace std::chrono_literals;
using testing::NetworkNamespace;
using testing::as_stranger;

TEST(TunTransport, RoleFollowsTheLowerOuterAddress) {
    struct Case {
        std::string local, remote;
        TunRole role;
    };
    const std::vector<Case> cases = {
        {"10.0.0.1", "10.0.0.2", TunRole::listener},
        {"10.0.0.2", "10.0.0.1", TunRole::dialer},
        {"10.0.0.10", "10.0.0.9", TunRole::dialer},  // as numbers, not as texts
        {"10.0.0.9", "10.0.0.10", TunRole::listener},
        {"10.0.0.1", "10.0.0.1", TunRole::dialer},  // equal: both ends dial
        {"fd00::9", "fd00::10", TunRole::listener},  // 0x9 < 0x10
        {"peer.example", "10.0.0.1", TunRole::dialer},  // texts: "p" > "1"
        {"10.0.0.1", "fd00::1", TunRole::listener},  // families differ: texts
        {"node", "node-b", TunRole::listener},       // a proper prefix is the lower
    };
    for (const auto& c : cases) EXPECT_EQ(tun_role(c.local, c.remote), c.role) << c.local << " vs " << c.remote;
}

TEST(TunTransport, AddressTextsAndLaneSecrets) {
    EXPECT_EQ(helper_listen_address(false, 7000, false), "0.0.0.0:7000");
    EXPECT_EQ(helper_listen_address(false, 7000, true), "127.0.0.1:7000");
    EXPECT_EQ(helper_listen_address(true, 7000, false), "[::]:7000");
    EXPECT_EQ(helper_listen_address(true, 7000, true), "[::1]:7000");
    EXPECT_EQ(join_host_port("10.0.0.2", 7000, false), "10.0.0.2:7000");
    EXPECT_EQ(join_host_port("[fd00::2]", 7000, true), "[fd00::2]:7000");
    EXPECT_EQ(join_host_port("fd00::2", 7000, false), "[fd00::2]:7000");
    EXPECT_EQ(join_host_port("peer.example", 7000, true), "[peer.example]:7000");

    // Both ends derive the same values; lanes and secrets differ; the password is not the magic.
    EXPECT_EQ(tun_lane_password("key", 0), tun_lane_password("key", 0));
    EXPECT_NE(tun_lane_password("key", 0), tun_lane_password("key", 1));
    EXPECT_NE(tun_lane_password("key", 0), tun_lane_password("kez", 0));
    // The password reaches ptunnel-ng's arguments: the key must not show in it.
    const std::string key = "stored-tunnel-key";
    EXPECT_EQ(tun_lane_password(key, 1).find(key), std::string::npos);
    EXPECT_EQ(tun_lane_password(key, 1).find("key"), std::string::npos);
    EXPECT_EQ(tun_lane_magic("key", 0), tun_lane_magic("key", 0));
    EXPECT_NE(tun_lane_magic("key", 0), tun_lane_magic("key", 1));
    EXPECT_NE(tun_lane_magic("key", 0), tun_lane_magic("other", 0));
    EXPECT_NE(tun_lane_magic("", 0), 0u);
}

TunnelCheck tun_check(const std::string& transport) {
    TunnelCheck check;
    check.id = "tun-a";
    check.protocol = TunnelProtocol::tun;
    check.interface = "cvtun0";
    check.tun_transport = transport;
    check.local_outer = "10.77.1.1";
    check.outer_remote = "10.77.1.2";
    check.inner_local_cidr = "10.201.0.1/30";
    check.inner_probe = "10.201.0.2";
    check.transport_port = 7100;
    check.listen_port = 7200;
    return check;
}

TEST(TunTransport, HelperLaneArgumentsAcceptOnlyThePeer) {
    struct Case {
        std::string name;
        std::function<void(TunnelCheck&)> change;
        TunRole role;
        std::string carrier;
        std::string expected;  // the arguments joined by blanks, or the error
    };
    const std::vector<Case> cases = {
        {"udp listener", [](TunnelCheck&) {}, TunRole::listener, "udp",
         "--carrier udp --listen-addr 0.0.0.0:7100 --accept-from 10.77.1.2"},
        {"ipv6 udp listener", [](TunnelCheck& c) { c.outer_remote = "FD00:0::2"; }, TunRole::listener, "udp",
         "--carrier udp --listen-addr [::]:7100 --accept-from fd00::2"},
        {"udp dialer from its source port", [](TunnelCheck&) {}, TunRole::dialer, "udp",
         "--carrier udp --connect-addr 10.77.1.2:7100 --source-port 7200"},
        {"udp dialer without source port", [](TunnelCheck& c) { c.listen_port.reset(); }, TunRole::dialer, "udp",
         "--carrier udp --connect-addr 10.77.1.2:7100"},
        {"ipv6 udp dialer", [](TunnelCheck& c) { c.outer_remote = "fd00::2"; }, TunRole::dialer, "udp",
         "--carrier udp --connect-addr [fd00::2]:7100 --source-port 7200"},
        {"udp dialer to a host name", [](TunnelCheck& c) { c.outer_remote = "peer.example"; }, TunRole::dialer, "udp",
         "--carrier udp --connect-addr peer.example:7100 --source-port 7200"},
        {"tcp listener", [](TunnelCheck&) {}, TunRole::listener, "tcp", "--listen-addr 0.0.0.0:7100 --accept-from 10.77.1.2"},
        {"tcp dialer has no source port", [](TunnelCheck&) {}, TunRole::dialer, "tcp", "--connect-addr 10.77.1.2:7100"},
        {"listener needs the peer's address", [](TunnelCheck& c) { c.outer_remote = "peer.example"; },
         TunRole::listener, "udp",
         "a TUN listener accepts only its peer, so Outer Remote must be the peer's IP address, got peer.example"},
    };
    for (const auto& c : cases) {
        TunnelCheck check = tun_check(c.carrier);
        c.change(check);
        auto args = helper_lane_arguments(check, c.role, c.carrier);
        std::string got = args ? "" : args.error();
        if (args)
            for (const std::string& word : *args) got += (got.empty() ? "" : " ") + word;
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

// Failures before any program starts: the message, the role and the mode recorded so far.
TEST(TunTransport, SettingsThatStopARunEarly) {
    struct Case {
        std::string name;
        std::function<void(TunnelCheck&)> change;
        std::string message;
        std::string role;  // empty: not recorded
    };
    const std::vector<Case> cases = {
        {"no peer", [](TunnelCheck& c) { c.outer_remote.reset(); },
         "TUN tunnel creation needs Outer Remote set to the peer address", ""},
        {"no inner address",
         [](TunnelCheck& c) {
             c.inner_local_cidr.reset();
             c.inner_probe.reset();
         },
         "managed tunnel creation needs Local Tunnel Address / CIDR or an Inner Probe that lets Castellavor derive it "
         "automatically",
         ""},
        {"no local address", [](TunnelCheck& c) { c.local_outer.reset(); },
         "managed TUN creation needs Outer Local set to this server address", ""},
        {"unknown transport", [](TunnelCheck& c) { c.tun_transport = " GRE "; },
         "unsupported TUN transport gre; choose udp, tcp, icmp, or bip", "listener"},
        {"udp without port", [](TunnelCheck& c) { c.transport_port.reset(); }, "TUN over udp needs a transport port",
         "listener"},
        {"bip without port",
         [](TunnelCheck& c) {
             c.tun_transport = "bip";
             c.transport_port.reset();
         },
         "TUN over bip needs a transport port", "listener"},
        {"tcp without port",
         [](TunnelCheck& c) {
             c.tun_transport = "tcp";
             c.transport_port.reset();
         },
         "TUN over TCP needs a transport port", "listener"},
        {"icmp without bridge port",
         [](TunnelCheck& c) {
             c.tun_transport = " icmp ";
             c.transport_port.reset();
         },
         "TUN over ICMP needs a bridge transport port", "listener"},
        {"icmp dialer without forward port",
         [](TunnelCheck& c) {
             c.tun_transport = "icmp";
             c.tunnel_key = "shared";
             std::swap(c.local_outer, c.outer_remote);
             c.listen_port.reset();
         },
         "TUN over ICMP needs a local forward port", "dialer"},
        // Stored without a key (before keys were generated, or posted as JSON): the lanes would
        // follow from the monitor's public id, so nothing starts.
        {"icmp without key", [](TunnelCheck& c) { c.tun_transport = "icmp"; },
         "TUN over ICMP needs a tunnel key that only its two ends know: type one into \"Tunnel Key / IF-ID\" of this "
         "monitor and of the peer's (Edit), or save this monitor to have one generated and copy it from \"Peer Keys\" "
         "in its row to the peer's monitor",
         "listener"},
        {"icmp with a blank key",
         [](TunnelCheck& c) {
             c.tun_transport = "icmp";
             c.tunnel_key = " ";
         },
         tun_key_missing_text("icmp"), "listener"},
        // Every lane proves the key: without one, only an address would tell the peer apart.
        {"tcp without key", [](TunnelCheck& c) { c.tun_transport = "tcp"; }, tun_key_missing_text("tcp"), "listener"},
        {"udp without key", [](TunnelCheck&) {}, tun_key_missing_text("udp"), "listener"},
        {"bip without key", [](TunnelCheck& c) { c.tun_transport = "bip"; }, tun_key_missing_text("bip"), "listener"},
    };
    Guarded<PersistedState> state{"failed to lock persisted state"};
    for (const auto& c : cases) {
        TunnelCheck check = tun_check("udp");
        c.change(check);
        const CheckResult result = run_tunnel_check(check, state, 10, TunnelHost{});
        EXPECT_EQ(result.status, CheckStatus::down) << c.name;
        EXPECT_EQ(result.message, c.message) << c.name;
        EXPECT_FALSE(result.endpoint) << c.name;
        if (c.role.empty()) {
            EXPECT_FALSE(result.details.contains("tun_role")) << c.name;
        } else {
            EXPECT_EQ(result.details.at("tun_role"), c.role) << c.name;
        }
        EXPECT_FALSE(result.details.contains("tunnel_key")) << c.name;
    }
    EXPECT_TRUE(tun_key_missing_text("bip").starts_with("TUN over BIP needs a tunnel key"));
    TunnelCheck bip = tun_check("bip");
    bip.transport_port.reset();
    const CheckResult result = run_tunnel_check(bip, state, 10, TunnelHost{});
    EXPECT_EQ(result.details.at("managed_tunnel_mode"), "tun-bip");
    EXPECT_EQ(result.details.at("managed_tunnel_note"),
              "BIP compatibility mode uses the packet-oriented UDP carrier in this build");
}

TEST(PtunnelLane, ClientThatKeepsExitingIsRestartedUntilTheDeadline) {
    testing::StandInDir programs;
    const std::string count = programs.file("starts");
    programs.add("ptunnel-ng", "#!/bin/sh\necho start >> '" + count + "'\nprintf '\\n  lane refused: bad magic  \\n' >&2\nexit 3\n");
    testing::ScopedEnvironment path("PATH", programs.path_first());
    testing::TempDir logs;
    const uint16_t port = testing::free_tcp_port();
    auto lane = start_ptunnel_lane({"-l" + std::to_string(port)}, port, 1500, logs.path(),
                                   PtunnelLaneDelays{std::chrono::milliseconds(20), std::chrono::milliseconds(100)});
    ASSERT_FALSE(lane);
    EXPECT_EQ(lane.error(), "local tunnel forward 127.0.0.1:" + std::to_string(port) +
                                " did not become ready before the timeout; ptunnel-ng kept exiting early with status "
                                "exit status: 3; lane refused: bad magic");
    EXPECT_GE(testing::read_text_file(count).size(), std::string("start\nstart\n").size());
}

// Two ICMP runs at once: the second one's lane starts only after the first run ended.
TEST(TunTransport, IcmpRunsTakeTurns) {
    testing::StandInDir programs;
    const std::string starts = programs.file("starts");
    programs.add("ptunnel-ng", "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in -l*) echo \"${a#-l}\" >> '" + starts +
                                   "';; esac; done\nexit 1\n");
    testing::ScopedEnvironment path("PATH", programs.path_first());
    testing::TempDir logs;
    TunnelHost host{"/sys/class/net", "", "", logs.path()};
    host.hold_override_ms = 1200;
    Guarded<PersistedState> state{"failed to lock persisted state"};
    NetworkNamespace ns;  // the dialer fences its forward ports in the firewall
    std::vector<CheckResult> results(2);
    std::vector<std::thread> runs;
    for (int i = 0; i < 2; ++i) {
        runs.emplace_back([&, i] {
            TunnelCheck check = tun_check("icmp");
            check.id = "icmp-" + std::to_string(i);
            check.tunnel_key = "turns";
            std::swap(check.local_outer, check.outer_remote);  // the dialer, which starts the lanes here
            check.listen_port = static_cast<uint16_t>(7300 + i);
            testing::run_inside(ns, [&] { results[i] = run_tunnel_check(check, state, 10, host); });
        });
    }
    for (std::thread& run : runs) run.join();
    for (const CheckResult& result : results)
        EXPECT_TRUE(result.message.ends_with("ptunnel-ng kept exiting early with status exit status: 1")) << result.message;
    const std::string order = testing::read_text_file(starts);
    const std::size_t first_switch = order.find(order.starts_with("7300") ? "7301" : "7300");
    ASSERT_NE(first_switch, std::string::npos) << order;
    EXPECT_EQ(order.find(order.substr(0, 4), first_switch), std::string::npos) << "the runs overlapped:\n" << order;
}

// Two nodes in one network namespace: each raises, lowers and removes only its own fence, so the
// end of one leaves the other's ports closed to strangers.
TEST(PtunnelLane, EachNodeKeepsItsOwnFence) {
    NetworkNamespace ns;
    const std::string a = "/srv/node-a", b = "/srv/node-b";
    const auto listed = [&](const std::vector<std::string>& args, const std::string& word) {
        std::size_t count = 0;
        std::istringstream lines(ns.run("iptables", args).stdout_text());
        for (std::string line; std::getline(lines, line);) count += line.find(word) != std::string::npos;
        return count;
    };
    // Both chains of a node: the one INPUT reaches and the one OUTPUT reaches.
    const auto rules_of = [&](const std::string& mark) {
        return listed({"-S", lane_fence_chain(mark)}, "-A ") + listed({"-S", lane_owner_fence_chain(mark)}, "-A ");
    };
    const auto jumps_to = [&](const std::string& mark) {
        return listed({"-S", "INPUT"}, "-j " + lane_fence_chain(mark)) +
               listed({"-S", "OUTPUT"}, "-j " + lane_owner_fence_chain(mark));
    };
    EXPECT_NE(lane_fence_chain(a), lane_fence_chain(b));
    EXPECT_NE(lane_owner_fence_chain(a), lane_owner_fence_chain(b));
    testing::run_inside(ns, [&] {
        set_child_owner_mark(a);
        std::optional<LanePortFence> fence_a;
        if (auto raised = LanePortFence::raise({{7300, 0}, {7301, 0}}); raised) fence_a.emplace(std::move(*raised));
        else ADD_FAILURE() << raised.error();
        set_child_owner_mark(b);
        {
            auto fence_b = LanePortFence::raise({{7400, 65534}});
            ASSERT_TRUE(fence_b) << fence_b.error();
            EXPECT_EQ(rules_of(a), 8u);
            EXPECT_EQ(rules_of(b), 4u);
            EXPECT_EQ(listed({"-S", lane_owner_fence_chain(b)}, "--uid-owner 65534 -j RETURN"), 1u);
        }
        EXPECT_EQ(rules_of(b), 0u) << "the run's end empties its node's fence";
        EXPECT_EQ(rules_of(a), 8u);
        remove_lane_fence(b);
        EXPECT_FALSE(ns.run("iptables", {"-S", lane_fence_chain(b)}).succeeded()) << "the node's end removes its chain";
        EXPECT_FALSE(ns.run("iptables", {"-S", lane_owner_fence_chain(b)}).succeeded());
        EXPECT_EQ(jumps_to(b), 0u);
        EXPECT_EQ(rules_of(a), 8u);
        EXPECT_EQ(jumps_to(a), 2u);
        fence_a.reset();
        remove_lane_fence(a);
        EXPECT_EQ(listed({"-S"}, "CASTELLAVOR_LANE"), 0u);
        set_child_owner_mark("");
    });
}

TEST(PtunnelLane, ReadyOnceTheForwardPortListens) {
    testing::StandInDir programs;
    programs.add("ptunnel-ng",
                 "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in -l*) port=${a#-l};; esac; done\n"
                 "exec " + testing::kSystemPython +
                     " -c \"import socket,time; s=socket.socket(); s.bind(('127.0.0.1', $port)); s.listen(); "
                     "time.sleep(60)\"\n");
    testing::ScopedEnvironment path("PATH", programs.path_first());
    testing::TempDir logs;
    const uint16_t port = testing::free_tcp_port();
    auto lane = start_ptunnel_lane({"-l" + std::to_string(port)}, port, 20000, logs.path());
    ASSERT_TRUE(lane) << lane.error();
    EXPECT_TRUE(testing::wait_for_tcp_port("127.0.0.1", port, 60s));
    lane->stop();
    EXPECT_FALSE(testing::wait_for_tcp_port("127.0.0.1", port, 200ms));
}

// A missing account is made once with useradd; when that fails the forwarders run as nobody,
// and the service's error output says so once.
TEST(PtunnelAccount, MadeWhenMissingElseNobodySaidOnce) {
    testing::StandInDir programs;
    const std::string calls = programs.file("calls");
    programs.add("useradd", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + calls + "'\necho 'useradd: cannot lock' >&2\nexit 10\n");
    testing::ScopedEnvironment path("PATH", programs.path_first());
    const std::string wanted = "cvtest-ptun-" + std::to_string(::getpid());
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const std::string nobody_group = ::getgrgid(nobody->pw_gid)->gr_name;

    ::testing::internal::CaptureStderr();
    const PtunnelAccount first = ptunnel_account(wanted);
    const PtunnelAccount again = ptunnel_account(wanted);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(first.user, "nobody");
    EXPECT_EQ(first.group, nobody_group);
    EXPECT_EQ(again.user, "nobody");
    EXPECT_EQ(testing::read_text_file(calls), "--system --user-group --no-create-home --home-dir /nonexistent --shell "
                                              "/usr/sbin/nologin -- " + wanted + "\n");
    EXPECT_EQ(said, "ICMP tunnel forwarders run as nobody, which other programs share: the account " + wanted +
                        " could not be made: useradd: cannot lock\n");

    // An account that exists is used as it is.
    const PtunnelAccount daemon = ptunnel_account("daemon");
    EXPECT_EQ(daemon.user, "daemon");
    EXPECT_EQ(daemon.group, ::getgrgid(::getpwnam("daemon")->pw_gid)->gr_name);
    EXPECT_EQ(testing::read_text_file(calls).size(), ("--system --user-group --no-create-home --home-dir /nonexistent "
                                                      "--shell /usr/sbin/nologin -- " + wanted + "\n").size());
}

// A listener of another program on the forward port is never taken for the forwarder's, whoever
// came first: the helper would hand it the tunnel.
TEST(PtunnelLane, AnotherProgramOnThePortIsNeverReady) {
    testing::StandInDir programs;
    programs.add("ptunnel-ng", "#!/bin/sh\nexec sleep 60\n");
    testing::ScopedEnvironment path("PATH", programs.path_first());
    testing::TempDir logs;
    const uint16_t port = testing::free_tcp_port();
    UniqueFd stranger(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(stranger.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(stranger.get(), 4), 0);
    const auto taken = port_listeners("/proc", ::getpid(), port);
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_TRUE(taken->only_holder());

    auto lane = start_ptunnel_lane({"-l" + std::to_string(port)}, port, 1500, logs.path(),
                                   PtunnelLaneDelays{std::chrono::milliseconds(20), std::chrono::milliseconds(100)});
    ASSERT_FALSE(lane);
    EXPECT_EQ(lane.error(), "local tunnel forward 127.0.0.1:" + std::to_string(port) +
                                " did not become ready before the timeout; another program listens on 127.0.0.1:" +
                                std::to_string(port));
    pollfd waiting{stranger.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "nobody connected to the stranger";
}

// Two nodes in two namespaces joined by a veth: A (10.77.1.1, the listener) and B (10.77.1.2).
class TunPair : public ::testing::Test {
protected:
    void SetUp() override {
        testing::connect_with_veth(a_ns_, "cvouter", "10.77.1.1/24", b_ns_, "cvouter", "10.77.1.2/24");
    }

    // The monitor of each side, mirrored.
    static TunnelCheck side(const std::string& transport, bool a) {
        TunnelCheck check = tun_check(transport);
        check.id = "tun-pair";
        check.tunnel_key = "pair-secret";
        if (!a) {
            std::swap(check.local_outer, check.outer_remote);
            check.inner_local_cidr = "10.201.0.2/30";
            check.inner_probe = "10.201.0.1";
        }
        return check;
    }

    TunnelHost host(const std::string& name) const {
        TunnelHost host{"/sys/class/net", "", "", dir_.file(name + "-logs")};
        host.program_file = testing::node_binary();
        host.hold_override_ms = 8000;
        host.ptunnel_account = ptunnel_account_;
        return host;
    }

    CheckResult run_side(const NetworkNamespace& ns, const TunnelCheck& check, const std::string& name) {
        CheckResult result;
        testing::run_inside(ns, [&] { result = run_tunnel_check(check, state_, 10, host(name)); });
        return result;
    }

    bool interface_gone(const NetworkNamespace& ns) const {
        return !ns.run("ip", {"link", "show", "cvtun0"}).succeeded();
    }

    testing::TempDir dir_;
    std::string ptunnel_account_ = std::string(kSharedPtunnelAccount);
    NetworkNamespace a_ns_;
    NetworkNamespace b_ns_;
    Guarded<PersistedState> state_{"failed to lock persisted state"};
};

TEST_F(TunPair, UdpAndTcpTunnelsComeUpAcrossTheNamespaces) {
    for (const std::string transport : {"udp", "tcp"}) {
        CheckResult a_result, b_result;
        std::thread a_side([&] { a_result = run_side(a_ns_, side(transport, true), "a"); });
        // Once the UDP listener holds its port, another account cannot bind it beside it and take
        // the peer's datagrams.
        if (transport == "udp") {
            EXPECT_TRUE(testing::NodeInstance::wait_until(
                [&] { return !a_ns_.run("ss", {"-Hlun", "sport", "=", ":7100"}).stdout_text().empty(); }, 60s));
            auto beside = as_stranger(a_ns_, "import socket\nport = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                             "port.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                             "try:\n    port.bind(('0.0.0.0', 7100))\n    print('bound', flush=True)\n"
                                             "except OSError as error:\n    print(error.strerror, flush=True)\n");
            EXPECT_TRUE(testing::wait_until([&] { return !beside->running(); }, 60s));
            EXPECT_EQ(beside->output(), "Address already in use\n");
        }
        std::thread b_side([&] { b_result = run_side(b_ns_, side(transport, false), "b"); });
        a_side.join();
        b_side.join();
        for (const CheckResult* result : {&a_result, &b_result}) {
            EXPECT_EQ(result->status, CheckStatus::up) << transport << ": " << result->message;
            EXPECT_EQ(result->message, "interface cvtun0 is ready and inner probe succeeded") << transport;
            EXPECT_EQ(result->details.at("managed_tunnel_mode"), "tun-" + transport);
            EXPECT_EQ(result->endpoint, "cvtun0");
        }
        EXPECT_EQ(a_result.details.at("tun_role"), "listener");
        EXPECT_EQ(b_result.details.at("tun_role"), "dialer");
        const std::string a_command = a_result.details.at("managed_tunnel_command").at(0);
        const std::string b_command = b_result.details.at("managed_tunnel_command").at(0);
        if (transport == "udp") {
            EXPECT_EQ(a_command, testing::node_binary() + " tun-helper --interface cvtun0 --carrier udp --listen-addr "
                                                          "0.0.0.0:7100 --accept-from 10.77.1.2");
            EXPECT_EQ(b_command, testing::node_binary() + " tun-helper --interface cvtun0 --carrier udp --connect-addr "
                                                          "10.77.1.1:7100 --source-port 7200");
        } else {
            EXPECT_EQ(a_command, testing::node_binary() +
                                     " tun-helper --interface cvtun0 --listen-addr 0.0.0.0:7100 --accept-from 10.77.1.2");
            EXPECT_EQ(b_command, testing::node_binary() + " tun-helper --interface cvtun0 --connect-addr 10.77.1.1:7100");
        }
        EXPECT_EQ(a_result.details.at("managed_tunnel_log"), dir_.file("a-logs") + "/tun-helper-cvtun0.log");
        // The processes went with the run, and the interfaces with them.
        EXPECT_TRUE(interface_gone(a_ns_)) << transport;
        EXPECT_TRUE(interface_gone(b_ns_)) << transport;
    }
}

// Two ends with different keys (as two monitors saved apart each got a key of their own): both
// stay down, and each says that the other end's lane was refused for its key.
TEST_F(TunPair, TcpEndsWithDifferentKeysSayWhy) {
    TunnelCheck a = side("tcp", true);
    TunnelCheck b = side("tcp", false);
    b.tunnel_key = "another-secret";
    a.timeout_ms = b.timeout_ms = 1000;  // each of the probe's pings through a tunnel that stays down
    CheckResult a_result, b_result;
    std::thread a_side([&] { a_result = run_side(a_ns_, a, "a"); });
    std::thread b_side([&] { b_result = run_side(b_ns_, b, "b"); });
    a_side.join();
    b_side.join();
    EXPECT_EQ(a_result.status, CheckStatus::down);
    EXPECT_NE(a_result.message.find("; tunnel lane refused: a connection proved another tunnel key than this end's "
                                    "(from 10.77.1.2:"),
              std::string::npos)
        << a_result.message;
    EXPECT_EQ(b_result.status, CheckStatus::down);
    EXPECT_TRUE(b_result.message.ends_with("; tunnel lane refused: the lane's far end refused this end's proof of the "
                                           "tunnel key"))
        << b_result.message;
}

TEST_F(TunPair, IcmpTunnelComesUpThroughPtunnelLanes) {
    const std::string secret = "pair-secret";
    testing::IcmpListener listener(a_ns_, secret, 7100, "cvtun0", "10.201.0.1/30");

    const CheckResult result = run_side(b_ns_, side("icmp", false), "b");
    EXPECT_EQ(result.status, CheckStatus::up) << result.message << "\n" << listener.output();
    EXPECT_EQ(result.details.at("tun_role"), "dialer");
    EXPECT_EQ(result.details.at("tun_lanes"), 1);
    EXPECT_EQ(result.details.at("managed_tunnel_command").at(1),
              "ptunnel-ng x1 from 10.77.1.1 local-forwards [7200] -> 127.0.0.1:7100");
    EXPECT_EQ(nlohmann::json(result.details).dump().find(secret), std::string::npos) << "the secret stays out";
    EXPECT_TRUE(interface_gone(b_ns_));
    // The fence went with the run.
    const std::string fence = lane_fence_chain(child_owner_mark());
    EXPECT_EQ(b_ns_.run("iptables", {"-S", fence}).stdout_text(), "-N " + fence + "\n");
}

// ptunnel-ng binds the dialer's forward port on every address. A stranger beside the dialer
// that reached it would have a lane into the tunnel: its connection is refused while the
// tunnel runs, and the tunnel works on.
TEST_F(TunPair, AStrangerCannotReachTheIcmpLanes) {
    NetworkNamespace stranger;
    testing::connect_with_veth(b_ns_, "cvside", "10.77.9.1/24", stranger, "cvside", "10.77.9.2/24");
    ASSERT_TRUE(stranger.run("ip", {"route", "add", "10.77.1.0/24", "via", "10.77.9.1"}).succeeded());
    testing::IcmpListener listener(a_ns_, "pair-secret", 7100, "cvtun0", "10.201.0.1/30");
    CheckResult result;
    std::thread dialer([&] { result = run_side(b_ns_, side("icmp", false), "b"); });
    // Tunnel up: the dialer's end has its address and its forward port listens.
    const bool up = testing::NodeInstance::wait_until(
        [&] {
            return b_ns_.run("ip", {"-o", "addr", "show", "dev", "cvtun0"}).stdout_text().find("10.201.0.2") !=
                       std::string::npos &&
                   !b_ns_.run("ss", {"-Hltn", "sport", "=", ":7200"}).stdout_text().empty();
        },
        60s);
    EXPECT_TRUE(up) << listener.output();
    for (const std::string address : {"10.77.9.1", "10.77.1.2"}) {
        const ProcessOutcome attempt =
            stranger.run("timeout", {"10", "bash", "-c", "exec 3<>/dev/tcp/" + address + "/7200"});
        EXPECT_FALSE(attempt.succeeded()) << "the stranger reached the forward port on " << address;
        EXPECT_NE(attempt.stderr_trimmed().find("Connection refused"), std::string::npos) << attempt.stderr_trimmed();
    }
    if (up) {
        EXPECT_TRUE(a_ns_.run("ping", {"-c", "1", "-W", "5", "10.201.0.2"}).succeeded()) << "the tunnel works on";
    }
    dialer.join();
    EXPECT_EQ(result.status, CheckStatus::up) << result.message << "\n" << listener.output();
}

}  // namespace
}  // namespace castellavor

namespace castellavor {
namespace {

// Poses as the dialer on the listener's bridge port: takes the challenge, answers it with a
// made-up proof, sends a framed echo request from the dialer's inner address, and counts what
// comes back until the connection ends.
const std::string kLanePoser = R"(
import socket, struct
def checksum(data):
    total = sum(struct.unpack('!%dH' % (len(data) // 2), data))
    total = (total >> 16) + (total & 0xffff)
    return ~(total + (total >> 16)) & 0xffff
icmp = struct.pack('!BBHHH', 8, 0, 0, 7, 1) + b'poser'*8
icmp = icmp[:2] + struct.pack('!H', checksum(icmp)) + icmp[4:]
header = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 20 + len(icmp), 1, 0, 64, 1, 0,
                     socket.inet_aton('10.201.0.2'), socket.inet_aton('10.201.0.1'))
header = header[:10] + struct.pack('!H', checksum(header)) + header[12:]
packet = header + icmp
lane = socket.create_connection(('127.0.0.1', 7100))
lane.settimeout(60)
got = b''
try:
    while len(got) < 32:
        piece = lane.recv(32 - len(got))
        if not piece: break
        got += piece
    print('challenge', len(got), flush=True)
    lane.sendall(b'\x01' * 32 + b'\x02' * 32 + (struct.pack('!H', len(packet)) + packet) * 8)
    while True:
        piece = lane.recv(65536)
        if not piece: break
        got += piece
except OSError as error:
    print('error', error, flush=True)
print('received', len(got), flush=True)
)";

// Holds the dialer's forward port first, as any account may between two runs, and reports
// every connection it gets.
const std::string kForwardSquatter = R"(
import socket
port = socket.socket()
port.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
port.bind(('127.0.0.1', 7200))
port.listen(8)
print('listening', flush=True)
while True:
    lane, peer = port.accept()
    print('accepted', peer, flush=True)
    print('received', len(lane.recv(65536)), flush=True)
)";

std::string tun_counter(const NetworkNamespace& ns, const std::string& counter) {
    return std::string(trim(ns.run("cat", {"/sys/class/net/cvtun0/statistics/" + counter}).stdout_text()));
}

// The user id the process listening on the port runs as, as `ss` names the process.
std::string forward_user(const NetworkNamespace& ns, uint16_t port) {
    const std::string listed = ns.run("ss", {"-Hltnp", "sport", "=", ":" + std::to_string(port)}).stdout_text();
    const std::size_t at = listed.find("pid=");
    if (at == std::string::npos) return "";
    const std::string status = testing::read_text_file("/proc/" + std::to_string(std::stol(listed.substr(at + 4))) + "/status");
    const std::size_t uid = status.find("Uid:");
    if (uid == std::string::npos) return "";
    const std::string line = status.substr(uid, status.find('\n', uid) - uid);
    return std::string(split_white_space(line).at(1));
}

// Another account on either node tries to become the ICMP tunnel's lane: one connects to the
// listener's helper before the peer's forwarder does, one holds the dialer's forward port before
// its forwarder binds it. Neither gets or puts a packet through, and the tunnel comes up with the
// right peer.
TEST_F(TunPair, LocalStrangersGetNoIcmpLane) {
    ptunnel_account_ = "daemon";
    std::unique_ptr<testing::BackgroundProcess> poser;
    testing::IcmpListener listener(a_ns_, "pair-secret", 7100, "cvtun0", "10.201.0.1/30", [&] {
        poser = as_stranger(a_ns_, kLanePoser);
        EXPECT_TRUE(testing::wait_until([&] { return poser->output().find("received") != std::string::npos; }, 60s))
            << poser->output();
    });
    // Not the forwarder's connection: closed unseen, without so much as a challenge.
    EXPECT_NE(poser->output().find("challenge 0\n"), std::string::npos) << poser->output();
    EXPECT_NE(poser->output().find("received 0\n"), std::string::npos) << "no challenge, no frame\n"
                                                                          << poser->output();
    EXPECT_EQ(tun_counter(a_ns_, "rx_packets"), "0") << "nothing of the poser's reached the listener's device";

    auto squatter = as_stranger(b_ns_, kForwardSquatter);
    ASSERT_TRUE(testing::wait_until([&] { return squatter->output().find("listening") != std::string::npos; }, 60s))
        << squatter->output();
    const CheckResult refused = run_side(b_ns_, side("icmp", false), "b");
    EXPECT_EQ(refused.status, CheckStatus::down);
    EXPECT_TRUE(refused.message.ends_with("; another program listens on 127.0.0.1:7200")) << refused.message;
    EXPECT_EQ(squatter->output(), "listening\n") << "the dialer's helper never connected to the squatter";
    squatter->stop();

    CheckResult result;
    std::thread dialer([&] { result = run_side(b_ns_, side("icmp", false), "b"); });
    const bool up = testing::wait_until(
        [&] { return a_ns_.run("ping", {"-c", "1", "-W", "1", "10.201.0.2"}).succeeded(); }, 60s, 200ms);
    EXPECT_TRUE(up) << listener.output();
    if (up) {
        EXPECT_EQ(forward_user(b_ns_, 7200), std::to_string(::getpwnam("daemon")->pw_uid))
            << "the forwarder runs as its own account";
    }
    dialer.join();
    EXPECT_EQ(result.status, CheckStatus::up) << result.message << "\n" << listener.output();
    EXPECT_NE(tun_counter(a_ns_, "rx_packets"), "0");
    EXPECT_EQ(listener.output().find("lane refused"), std::string::npos) << "the poser was never heard\n"
                                                                          << listener.output();
}

}  // namespace
}  // namespace castellavor
