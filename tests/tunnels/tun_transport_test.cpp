#include "support/namespace_thread.hpp"
#include "support/node_instance.hpp"
#include "support/program_stand_ins.hpp"
#include "tunnels/tunnel_peers.hpp"
#include "tunnels/port_listeners.hpp"
#include "tunnels/ptunnel_account.hpp"
#include "tunnels/lane_proof.hpp"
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
#include <filesystem>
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

// An account that exists under the forwarders' name is used only when it is the system account
// useradd --system makes: a uid below login.defs' UID_MIN (not root) and no login shell. Any other
// is left alone, never made again, and the forwarders run as nobody, said once per name.
TEST(PtunnelAccount, OnlyASystemAccountWithoutALoginIsTheForwarders) {
    testing::StandInDir programs;
    const std::string calls = programs.file("calls");
    programs.add("useradd", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + calls + "'\nexit 1\n");
    testing::ScopedEnvironment path("PATH", programs.path_first());
    testing::TempDir dir;
    const AccountFiles files{dir.file("passwd"), dir.file("login.defs")};
    testing::write_text_file(files.passwd, "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
                                           "castellavor-ptunnel:x:2001:65534:Ann:/home/ann:/bin/bash\n"
                                           "cv-shell:x:998:65534::/nonexistent:/bin/sh\n"
                                           "cv-blank-shell:x:997:65534::/nonexistent:\n"
                                           "cv-root:x:0:65534::/nonexistent:/usr/sbin/nologin\n"
                                           "cv-login-uid:x:2000:65534::/nonexistent:/usr/sbin/nologin\n"
                                           "cv-system:x:996:65534::/nonexistent:/usr/sbin/nologin\n"
                                           "cv-false:x:1500:65534::/nonexistent:/bin/false\n");
    // Ordinary accounts begin at 2000 here, so 1500 is a system uid.
    testing::write_text_file(files.login_defs, "# accounts\nUID_MIN\t\t\t 2000\nUID_MAX 60000\n");
    const std::string nogroup = ::getgrgid(65534)->gr_name;
    struct Case {
        std::string wanted;
        std::string user;
        uid_t uid;
        std::string said;  // the one line of the fallback, or nothing
    };
    const std::string fallback = "ICMP tunnel forwarders run as nobody, which other programs share: the account ";
    const std::vector<Case> cases = {
        {"castellavor-ptunnel", "nobody", 65534,
         fallback + "castellavor-ptunnel is no system account the node made (uid 2001, login shell /bin/bash)\n"},
        {"cv-shell", "nobody", 65534, fallback + "cv-shell is no system account the node made (login shell /bin/sh)\n"},
        {"cv-blank-shell", "nobody", 65534,
         fallback + "cv-blank-shell is no system account the node made (login shell /bin/sh)\n"},
        {"cv-root", "nobody", 65534, fallback + "cv-root is no system account the node made (uid 0)\n"},
        {"cv-login-uid", "nobody", 65534, fallback + "cv-login-uid is no system account the node made (uid 2000)\n"},
        {"cv-system", "cv-system", 996, ""},
        {"cv-false", "cv-false", 1500, ""},
        {"nobody", "nobody", 65534, ""},
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStderr();
        const PtunnelAccount first = ptunnel_account(c.wanted, files);
        const PtunnelAccount again = ptunnel_account(c.wanted, files);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.said) << c.wanted;
        for (const PtunnelAccount& account : {first, again}) {
            EXPECT_EQ(account.user, c.user) << c.wanted;
            EXPECT_EQ(account.uid, c.uid) << c.wanted;
            EXPECT_EQ(account.group, nogroup) << c.wanted;
        }
    }
    // Without login.defs, ordinary accounts begin at 1000.
    const AccountFiles defaults{dir.file("passwd-again"), dir.file("no-login.defs")};
    std::filesystem::copy_file(files.passwd, defaults.passwd);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ptunnel_account("cv-false", defaults).user, "nobody");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              fallback + "cv-false is no system account the node made (uid 1500)\n");
    EXPECT_FALSE(std::filesystem::exists(calls)) << "an account that exists is never made again";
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

// A connection that arrived is the process's that made it, by the kernel's own record of its two
// ends: not another process's, whatever else connects, and nobody's once it closed.
TEST(PortListeners, AConnectionIsHeldOnlyByTheProcessThatMadeIt) {
    const auto address_of = [](int fd, bool far) {
        ProbeAddress address;
        address.length = sizeof address.storage;
        auto* raw = reinterpret_cast<sockaddr*>(&address.storage);
        EXPECT_EQ(far ? ::getpeername(fd, raw, &address.length) : ::getsockname(fd, raw, &address.length), 0);
        return address;
    };
    // Started before the sockets are there: a child between its fork and its program holds what
    // its parent held.
    testing::BackgroundProcess other("sleep", {"60"});
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback), 0);
    ASSERT_EQ(::listen(listener.get(), 8), 0);
    const ProbeAddress server = address_of(listener.get(), false);
    std::vector<UniqueFd> clients;
    for (int i = 0; i < 3; ++i) {
        clients.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(::connect(clients.back().get(), server.raw(), server.length), 0);
    }
    UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    const ProbeAddress from = address_of(accepted.get(), true);
    const ProbeAddress own = address_of(accepted.get(), false);
    EXPECT_EQ(holds_connection("/proc", ::getpid(), from, own), true);
    EXPECT_EQ(holds_connection("/proc", ::getpid(), own, from), true) << "the accepted end is this process's too";
    const auto by_other = holds_connection("/proc", other.pid(), from, own);
    EXPECT_EQ(by_other, false) << (by_other ? "" : by_other.error());
    ProbeAddress elsewhere = from;
    reinterpret_cast<sockaddr_in*>(&elsewhere.storage)->sin_port = htons(9);
    EXPECT_EQ(holds_connection("/proc", ::getpid(), elsewhere, own), false) << "no such connection";
    for (UniqueFd& client : clients) client.reset();
    accepted.reset();
    EXPECT_EQ(holds_connection("/proc", ::getpid(), from, own), false);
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

    // The end's runs until one is up, three at most: the last one's result.
    CheckResult run_cycles(const NetworkNamespace& ns, const TunnelCheck& check, const std::string& name) {
        CheckResult result = run_side(ns, check, name);
        for (int cycle = 1; cycle < 3 && result.status != CheckStatus::up; ++cycle) result = run_side(ns, check, name);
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

// Another account on a tunnel end's host, playing the UDP lane's far end with everything it can
// make up: bare IP packets as an earlier version's lane sent them (echo requests and replies
// between the inner addresses), an opening with made-up proofs, and packets with made-up tags. As
// the dialer (DIALER is the listener's address) it sends first and answers what comes; as the
// listener it takes the port nobody holds and answers the dialer. It prints every kind of datagram
// the first time it hears one ("heard 0xc2"), for two minutes at most.
const std::string kDatagramPoser = R"(
import os, select, socket, struct, time
def checksum(data):
    total = sum(struct.unpack('!%dH' % (len(data) // 2), data))
    while total >> 16: total = (total >> 16) + (total & 0xffff)
    return ~total & 0xffff
def echo(kind, source, destination, sequence):
    icmp = struct.pack('!BBHHH', kind, 0, 0, 7, sequence) + b'stranger' * 7
    icmp = icmp[:2] + struct.pack('!H', checksum(icmp)) + icmp[4:]
    header = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 20 + len(icmp), sequence, 0, 64, 1, 0,
                         socket.inet_aton(source), socket.inet_aton(destination))
    return header[:10] + struct.pack('!H', checksum(header)) + header[12:] + icmp
lane = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
if DIALER:
    lane.bind((OWN, 0))
    peer = (DIALER, PORT)
    inner = ('10.201.0.2', '10.201.0.1')
else:
    lane.bind((OWN, PORT))
    peer = None
    inner = ('10.201.0.1', '10.201.0.2')
print('ready', flush=True)
heard = set()
sequence = 0
deadline = time.monotonic() + 120
while time.monotonic() < deadline:
    if peer:
        sequence += 1
        for forged in (echo(8, inner[0], inner[1], sequence), echo(0, inner[0], inner[1], sequence),
                       b'\xc1' + os.urandom(32), b'\xc3' + os.urandom(96),
                       b'\xc6' + struct.pack('!Q', sequence) + echo(0, inner[0], inner[1], sequence) + os.urandom(16)):
            lane.sendto(forged, peer)
    if not select.select([lane], [], [], 0.05)[0]:
        continue
    datagram, sender = lane.recvfrom(65536)
    kind = '0x%02x' % datagram[0] if datagram else 'empty'
    if kind not in heard:
        heard.add(kind)
        print('heard', kind, flush=True)
    if not DIALER:
        peer = sender
    answers = {0xc1: b'\xc2' + datagram[1:33] + os.urandom(32), 0xc2: b'\xc3' + datagram[1:65] + os.urandom(32),
               0xc3: b'\xc4' + datagram[1:65] + os.urandom(32)}
    if datagram and datagram[0] in answers:
        lane.sendto(answers[datagram[0]], sender)
)";

// What the tunnel's device had taken in when the run probed it.
std::optional<uint64_t> device_packets_in(const CheckResult& result) {
    if (!result.details.contains("rx_packets")) return std::nullopt;
    return result.details.at("rx_packets").get<uint64_t>();
}

std::unique_ptr<testing::BackgroundProcess> datagram_poser(const NetworkNamespace& ns, const std::string& own,
                                                            const std::string& dialing_to, uint16_t port) {
    const std::string dialer = dialing_to.empty() ? "None" : "'" + dialing_to + "'";
    auto poser = as_stranger(ns, "OWN, DIALER, PORT = '" + own + "', " + dialer + ", " + std::to_string(port) + "\n" +
                                     kDatagramPoser);
    EXPECT_TRUE(testing::wait_until([&] { return poser->output().find("ready") != std::string::npos; }, 60s))
        << poser->output();
    return poser;
}

// A UDP tunnel end with nobody but another account (uid 65534) in its peer's place stays down and
// says why, and nothing the stranger sends reaches its device: the listener with the stranger
// sending from the peer's address, the dialer with the stranger holding the listener's port,
// both at once. Then two real ends come up while the stranger sends from the dialer's address
// first, and it never hears an answer or a packet of the tunnel.
TEST_F(TunPair, UdpLanesAdmitOnlyTheirPeer) {
    TunnelCheck listener = side("udp", true);
    TunnelCheck dialer = side("udp", false);
    listener.id = "udp-alone-listener";
    dialer.id = "udp-alone-dialer";
    dialer.transport_port = 7101;
    listener.timeout_ms = dialer.timeout_ms = 1000;  // each of the probe's pings through a tunnel that stays down
    auto in_dialers_place = datagram_poser(b_ns_, "10.77.1.2", "10.77.1.1", 7100);
    auto in_listeners_place = datagram_poser(a_ns_, "10.77.1.1", "", 7101);
    CheckResult listener_result, dialer_result;
    std::thread listener_side([&] { listener_result = run_side(a_ns_, listener, "a"); });
    std::thread dialer_side([&] { dialer_result = run_side(b_ns_, dialer, "b"); });
    listener_side.join();
    dialer_side.join();
    for (const CheckResult* result : {&listener_result, &dialer_result}) {
        EXPECT_EQ(result->status, CheckStatus::down) << result->message;
        EXPECT_NE(result->message.find("; tunnel lane refused: "), std::string::npos) << result->message;
        EXPECT_EQ(device_packets_in(*result), 0u) << "a stranger's packet reached the device";
    }
    // The listener answered the stranger's hellos with challenges, and nothing else.
    EXPECT_NE(in_dialers_place->output().find("heard 0xc2"), std::string::npos) << in_dialers_place->output();
    EXPECT_EQ(in_dialers_place->output().find("heard 0x4"), std::string::npos) << in_dialers_place->output();
    for (const char* kind : {"heard 0xc4", "heard 0xc6"})
        EXPECT_EQ(in_dialers_place->output().find(kind), std::string::npos) << in_dialers_place->output();
    // The dialer opened, and proved itself to the challenge it got; it sent no packet.
    for (const char* kind : {"heard 0xc1", "heard 0xc3"})
        EXPECT_NE(in_listeners_place->output().find(kind), std::string::npos) << in_listeners_place->output();
    EXPECT_EQ(in_listeners_place->output().find("heard 0xc6"), std::string::npos) << in_listeners_place->output();
    EXPECT_EQ(in_listeners_place->output().find("heard 0x4"), std::string::npos) << in_listeners_place->output();
    in_listeners_place->stop();
    in_dialers_place->stop();

    // Each end runs cycles as the node does: on a loaded machine the dialer may come after the
    // listener's first probe gave up, and is then met by its next.
    auto first = datagram_poser(b_ns_, "10.77.1.2", "10.77.1.1", 7100);
    CheckResult a_result, b_result;
    std::thread a_side([&] { a_result = run_cycles(a_ns_, side("udp", true), "a"); });
    EXPECT_TRUE(testing::wait_until([&] { return first->output().find("heard 0xc2") != std::string::npos; }, 60s))
        << "the stranger reached the listener before the dialer\n"
        << first->output();
    std::thread b_side([&] { b_result = run_cycles(b_ns_, side("udp", false), "b"); });
    a_side.join();
    b_side.join();
    for (const CheckResult* result : {&a_result, &b_result})
        EXPECT_EQ(result->message, "interface cvtun0 is ready and inner probe succeeded");
    for (const char* kind : {"heard 0xc4", "heard 0xc6", "heard 0x4"})
        EXPECT_EQ(first->output().find(kind), std::string::npos) << first->output();
}

// Holds as many as 16 idle connections to a local port, connecting again, every 50 ms, whenever
// one is refused or closed; prints "held N" whenever the count it holds changes.
const std::string kConnectionHolder = R"(
import socket, time
held, last = [], None
deadline = time.monotonic() + 120
while time.monotonic() < deadline:
    held = [c for c in held if c.fileno() >= 0]
    while len(held) < 16:
        try:
            held.append(socket.create_connection(('127.0.0.1', PORT), timeout=1))
        except OSError:
            break
    if len(held) != last:
        last = len(held)
        print('held', last, flush=True)
    time.sleep(0.05)
)";

// Connects to a local port and closes again, as fast as it can; prints "churning" after the
// first connection it made, "refused" after the first one refused.
const std::string kConnectionChurn = R"(
import socket, time
made = refused = 0
deadline = time.monotonic() + 150
while time.monotonic() < deadline:
    try:
        socket.create_connection(('127.0.0.1', PORT), timeout=1).close()
        made += 1
        if made == 1: print('churning', flush=True)
    except OSError:
        refused += 1
        if refused == 1: print('refused', flush=True)
        time.sleep(0.01)
)";

// Another account churns connections to the ICMP listener's bridge and holds (or tries to hold)
// 16 idle connections to the dialer's forward port while the tunnel is made: neither a lane's
// helper nor its forwarder ever takes one of them, the tunnel comes up within its run, and no
// end blames the key. The node's run is the dialer first, then the listener, whose bridge port
// then takes connections of the forwarders' account alone.
TEST_F(TunPair, IcmpLanesHoldAgainstAnotherAccountsConnections) {
    ptunnel_account_ = "daemon";
    std::unique_ptr<testing::BackgroundProcess> churn;
    testing::IcmpListener listener(a_ns_, "pair-secret", 7100, "cvtun0", "10.201.0.1/30", [&] {
        churn = as_stranger(a_ns_, "PORT = 7100\n" + kConnectionChurn);
        EXPECT_TRUE(testing::wait_until([&] { return churn->output().find("churning") != std::string::npos; }, 60s))
            << churn->output();
    });
    auto holder = as_stranger(b_ns_, "PORT = 7200\n" + kConnectionHolder);
    CheckResult result;
    std::thread dialer([&] { result = run_side(b_ns_, side("icmp", false), "b"); });
    const bool up = testing::wait_until(
        [&] { return a_ns_.run("ping", {"-c", "1", "-W", "1", "10.201.0.2"}).succeeded(); }, 60s, 200ms);
    EXPECT_TRUE(up) << listener.output();
    if (up) {
        // The forward port listens, and the dialer's helper alone is connected to it.
        EXPECT_EQ(split_lines(b_ns_.run("ss", {"-Htn", "state", "established", "dport", "=", ":7200"}).stdout_text()).size(),
                  1u);
    }
    dialer.join();
    EXPECT_EQ(result.status, CheckStatus::up) << result.message << "\n" << listener.output();
    EXPECT_EQ(result.message.find("key"), std::string::npos) << result.message;
    EXPECT_EQ(holder->output().find("held 1"), std::string::npos) << holder->output();
    EXPECT_TRUE(churn->running()) << "the churn went on through the run\n" << churn->output();
    const std::string dialer_log = testing::read_text_file(dir_.file("b-logs") + "/tun-helper-cvtun0.log");
    for (const std::string& said : {listener.output(), dialer_log})
        EXPECT_EQ(said.find("lane refused"), std::string::npos) << said;
}

TEST_F(TunPair, AnIcmpListenersBridgeTakesOnlyItsForwarders) {
    ptunnel_account_ = "daemon";
    auto churn = as_stranger(a_ns_, "PORT = 7100\n" + kConnectionChurn);
    CheckResult result;
    std::thread listener([&] { result = run_side(a_ns_, side("icmp", true), "a"); });
    // The bridge listens behind its fence, which lets the forwarders' account through alone.
    const std::string fence = lane_owner_fence_chain(child_owner_mark());
    EXPECT_TRUE(testing::wait_until(
        [&] {
            return a_ns_.run("iptables", {"-S", fence}).stdout_text().find(
                       "--uid-owner " + std::to_string(::getpwnam("daemon")->pw_uid) + " -j RETURN") !=
                       std::string::npos &&
                   !a_ns_.run("ss", {"-Hltn", "sport", "=", ":7100"}).stdout_text().empty();
        },
        60s));
    EXPECT_TRUE(testing::wait_until([&] { return churn->output().find("refused") != std::string::npos; }, 60s))
        << churn->output();
    testing::IcmpDialer dialer(b_ns_, "pair-secret", "10.77.1.1", 7200, 7100, "cvtun0", "10.201.0.2/30");
    listener.join();
    EXPECT_EQ(result.status, CheckStatus::up) << result.message << "\n" << dialer.output();
    EXPECT_EQ(churn->output().find("churning"), std::string::npos) << "the stranger reached the bridge\n"
                                                                  << churn->output();
    EXPECT_EQ(testing::read_text_file(dir_.file("a-logs") + "/tun-helper-cvtun0.log").find("lane refused"),
              std::string::npos);
}

// A monitor whose far end runs an earlier version says so in its message: a UDP listener whose
// peer sends bare IP packets as socat did, and a TCP dialer whose peer's lane begins with a frame.
TEST_F(TunPair, AFarEndOfAnEarlierVersionIsNamedInTheMessage) {
    const std::string earlier_script = testing::test_source_dir() + "/tunnels/earlier_lane_end.py";
    testing::BackgroundProcess earlier_listener(
        "ip", a_ns_.wrap(testing::kSystemPython, {earlier_script, "stream-listener", "10.77.1.1", "7101"}));
    ASSERT_TRUE(testing::wait_until([&] { return earlier_listener.output().find("listening") != std::string::npos; }, 60s))
        << earlier_listener.output();
    testing::BackgroundProcess earlier_dialer(
        "ip", b_ns_.wrap(testing::kSystemPython, {earlier_script, "datagram-dialer", "10.77.1.1", "7100"}));
    TunnelCheck listener = side("udp", true);
    TunnelCheck dialer = side("tcp", false);
    listener.id = "earlier-peer-udp";
    dialer.id = "earlier-peer-tcp";
    dialer.transport_port = 7101;
    listener.timeout_ms = dialer.timeout_ms = 1000;
    CheckResult listener_result, dialer_result;
    std::thread listener_side([&] { listener_result = run_side(a_ns_, listener, "a"); });
    std::thread dialer_side([&] { dialer_result = run_side(b_ns_, dialer, "b"); });
    listener_side.join();
    dialer_side.join();
    const std::string refusal = "; tunnel lane refused: " + std::string(kEarlierVersionFarEnd);
    EXPECT_EQ(listener_result.status, CheckStatus::down);
    EXPECT_NE(listener_result.message.find(refusal + " (from 10.77.1.2:"), std::string::npos) << listener_result.message;
    EXPECT_EQ(dialer_result.status, CheckStatus::down);
    EXPECT_TRUE(dialer_result.message.ends_with(refusal)) << dialer_result.message;
    for (const CheckResult* result : {&listener_result, &dialer_result})
        EXPECT_EQ(device_packets_in(*result), 0u);
}

}  // namespace
}  // namespace castellavor
