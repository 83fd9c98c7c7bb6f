#include "support/namespace_thread.hpp"
#include "tunnels/tunnel_peers.hpp"
#include "tunnels/ssh_tunnel.hpp"
#include "tunnels/tunnel_check_driver.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace castellavor {
namespace {

using namespace std::chrono_literals;
using testing::NetworkNamespace;

constexpr const char* kServerSide = "10.77.2.1";
constexpr const char* kPassword = testing::SshdPeer::kPassword;

TEST(SshTunnel, UnitsAndPeerCommands) {
    const std::vector<std::pair<std::string, std::optional<uint16_t>>> units = {
        {"tun42", 42}, {" tun7 ", 7}, {"tun+3", 3}, {"tun", std::nullopt}, {"tun-1", std::nullopt},
        {"tun70000", std::nullopt}, {"eth0", std::nullopt}, {"tun4x", std::nullopt},
    };
    for (const auto& [name, unit] : units) EXPECT_EQ(ssh_tun_unit(name), unit) << name;

    EXPECT_EQ(ssh_peer_command(42, " 10.0.0.1 ", "10.0.0.2").value(),
              "ip link set dev tun42 up && ip address replace 10.0.0.1 peer 10.0.0.2 dev tun42");
    EXPECT_EQ(ssh_peer_command(5, "FD00:0:0::1/127", "fd00::0").value(),
              "ip link set dev tun5 up && ip address replace fd00::1 peer fd00:: dev tun5");
    EXPECT_EQ(ssh_peer_command(5, "10.0.0.1; touch /tmp/x", "10.0.0.2").error(),
              "SSH tunnel peer address must be an IP address, got 10.0.0.1; touch /tmp/x");
    EXPECT_EQ(ssh_peer_command(5, "10.0.0.1", "$(reboot)").error(),
              "SSH tunnel local inner address must be an IP address, got $(reboot)");

    EXPECT_TRUE(check_ssh_destination("root", "10.0.0.1"));
    EXPECT_EQ(check_ssh_destination("-oProxyCommand=x", "h").error(),
              "SSH username must not begin with \"-\": -oProxyCommand=x");
    EXPECT_EQ(check_ssh_destination("root", " -F/x").error(), "SSH host must not begin with \"-\":  -F/x");

    // The password reaches sshpass only through its environment; a key wins over it elsewhere.
    const SshInvocation with_password = ssh_invocation(SshCredentials{std::nullopt, "pw"}, {"-p", "22"});
    EXPECT_EQ(with_password.program, "sshpass");
    EXPECT_EQ(with_password.args, (ArgList{"-e", "ssh", "-p", "22"}));
    EXPECT_EQ(with_password.environment, (std::vector<std::pair<std::string, std::string>>{{"SSHPASS", "pw"}}));
    EXPECT_EQ(ssh_invocation(SshCredentials{}, {"-p", "22"}).program, "ssh");
}

// An sshd that allows point-to-point tunnels in one namespace; the monitors run in another.
class SshPair : public ::testing::Test {
protected:
    // Waits for an ssh login and the session's interface long enough for a machine at load 60;
    // a probe's ping waits as long for its answer.
    static constexpr uint64_t kBusyMachineTimeoutMs = 30000;

    void SetUp() override {
        testing::connect_with_veth(server_ns_, "cvouter", std::string(kServerSide) + "/24", client_ns_, "cvouter",
                                   "10.77.2.2/24");
        sshd_ = std::make_unique<testing::SshdPeer>(server_ns_, kServerSide, client_ns_);
    }

    TunnelCheck client_check() const {
        TunnelCheck check;
        check.id = "ssh-pair";
        check.protocol = TunnelProtocol::ssh;
        check.interface = "tun42";
        check.outer_remote = kServerSide;
        check.transport_port = 2222;
        check.inner_probe = "10.202.0.1";
        check.inner_local_cidr = "10.202.0.2/30";
        return check;
    }

    TunnelCheck server_check() const {
        TunnelCheck check;
        check.id = "ssh-pair-reverse";
        check.protocol = TunnelProtocol::reverse_ssh;
        check.interface = "tun42";
        check.inner_probe = "10.202.0.2";
        check.inner_local_cidr = "10.202.0.1/30";
        return check;
    }

    TunnelHost host(uint64_t hold_ms) const {
        TunnelHost host{"/sys/class/net", "", "", dir_.file("logs"), dir_.file("known_hosts")};
        host.hold_override_ms = hold_ms;
        host.ssh_key_dir = dir_.file("ssh-keys");
        return host;
    }

    CheckResult run_on(const NetworkNamespace& ns, const TunnelCheck& check, uint64_t hold_ms) {
        CheckResult result;
        testing::run_inside(ns, [&] { result = run_tunnel_check(check, state_, 10, host(hold_ms)); });
        return result;
    }

    // Only this test's own key directory is looked at: other tests make key files meanwhile.
    bool no_key_files_left() const {
        std::error_code missing;
        return std::filesystem::directory_iterator(dir_.file("ssh-keys"), missing) == std::filesystem::directory_iterator();
    }

    // Both ends of tun42 as the kernel sees them, and a ping from the server's end with all it
    // printed: what a failed probe leaves unsaid.
    std::string both_ends() const {
        std::string text;
        for (const auto& [side, ns] : {std::pair{"server", &server_ns_}, std::pair{"client", &client_ns_}})
            text += std::string(side) + ": " + ns->run("ip", {"-s", "addr", "show", "dev", "tun42"}).combined_output() + "\n";
        return text + server_ns_.run("ping", {"-n", "-c", "2", "-W", "2", "-I", "tun42", "10.202.0.2"}).combined_output();
    }

    // What the client's ssh session said, and the server's sshd.
    std::string ssh_output() const {
        std::error_code missing;
        const bool logged = std::filesystem::exists(dir_.file("logs/ssh-tun42.log"), missing);
        return "\nssh: " + (logged ? testing::read_text_file(dir_.file("logs/ssh-tun42.log")) : std::string("(no log)")) +
               "\nsshd: " + sshd_->output();
    }

    testing::TempDir dir_;
    NetworkNamespace server_ns_;
    NetworkNamespace client_ns_;
    std::unique_ptr<testing::SshdPeer> sshd_;
    Guarded<PersistedState> state_{"failed to lock persisted state"};
};

TEST_F(SshPair, TunnelComesUpWithKeyAndWithPassword) {
    struct Case {
        std::string name;
        bool key;
    };
    for (const Case& c : {Case{"key", true}, Case{"password", false}}) {
        TunnelCheck check = client_check();
        check.timeout_ms = kBusyMachineTimeoutMs;
        if (c.key) check.ssh_private_key = "\n" + sshd_->client_key() + "\n";
        else check.ssh_password = std::string(" ") + kPassword + " ";

        // With the key, the server's node watches the same tunnel as "reverse_ssh", and the
        // server's login shell, which runs the client's setup of the server's end, starts only
        // once that probe has ended: the probe must get through while that setup still waits,
        // as it does on a server whose login shell takes a minute to start.
        CheckResult reverse;
        std::string ends_when_reverse_failed;
        if (c.key) sshd_->close_login_gate();
        std::thread server_side([&] {
            if (!c.key) return;
            // The hold bounds its wait for the session's interface.
            reverse = run_on(server_ns_, server_check(), 120000);
            if (reverse.status != CheckStatus::up) ends_when_reverse_failed = both_ends();
            sshd_->open_login_gate();
        });
        const CheckResult result = run_on(client_ns_, check, 1000);
        server_side.join();

        EXPECT_EQ(result.status, CheckStatus::up) << c.name << ": " << result.message << ssh_output();
        EXPECT_EQ(result.message, "interface tun42 is ready and inner probe succeeded") << c.name;
        EXPECT_EQ(result.details.at("ssh_tun_unit"), 42);
        EXPECT_EQ(result.details.at("ssh_endpoint"), "root@10.77.2.1:2222");
        EXPECT_EQ(result.details.at("managed_inner_address_mode"), "point_to_point_peer");
        if (c.key) {
            EXPECT_EQ(reverse.status, CheckStatus::up)
                << "the server's probe of tun42, made while the client's setup of the server's end waited: "
                << reverse.message << "\n" << ends_when_reverse_failed << ssh_output();
            EXPECT_EQ(reverse.endpoint, "tun42");
        }
        // The session, its interface and the key went with the run; the host key stays known.
        EXPECT_FALSE(client_ns_.run("ip", {"link", "show", "tun42"}).succeeded()) << c.name;
        EXPECT_TRUE(no_key_files_left()) << c.name;
        EXPECT_NE(testing::read_text_file(dir_.file("known_hosts")).find("ssh-ed25519"), std::string::npos);
    }
}

// A peer whose login shell never gets to the setup of its end holds the run no longer than the
// setup's limit; the run says so and leaves nothing behind.
TEST_F(SshPair, APeerThatNeverSetsUpItsEndEndsTheRunAtTheLimit) {
    TunnelCheck check = client_check();
    check.timeout_ms = kBusyMachineTimeoutMs;
    check.ssh_private_key = sshd_->client_key();
    sshd_->close_login_gate();
    TunnelHost limited = host(1000);
    limited.peer_setup_limit_ms = 2000;
    CheckResult result;
    testing::run_inside(client_ns_, [&] { result = run_tunnel_check(check, state_, 10, limited); });
    sshd_->open_login_gate();

    EXPECT_EQ(result.status, CheckStatus::down);
    EXPECT_EQ(result.message, "failed to configure remote SSH tunnel peer: the peer did not finish the command within 2 s")
        << ssh_output();
    EXPECT_EQ(result.endpoint, std::nullopt);
    EXPECT_FALSE(client_ns_.run("ip", {"link", "show", "tun42"}).succeeded()) << "the session outlived the run";
    EXPECT_TRUE(no_key_files_left());
}

// Each way a session fails shows ssh's own reason, as soon as ssh gives up.
TEST_F(SshPair, FailuresCarrySshsOwnReason) {
    struct Case {
        std::string name;
        std::function<void(TunnelCheck&)> change;
        std::string message;
    };
    const std::string ended = "SSH tunnel session ended before interface tun42 appeared: ";
    const std::vector<Case> cases = {
        {"changed host key",
         [&](TunnelCheck& c) {
             testing::write_text_file(dir_.file("known_hosts"), sshd_->impostor_known_host());
             c.ssh_private_key = sshd_->client_key();
         },
         ended + "Host key verification failed."},
        {"wrong password",
         [&](TunnelCheck& c) {
             std::filesystem::remove(dir_.file("known_hosts"));
             c.ssh_password = "not-the-password";
         },
         ended + "Permission denied, please try again."},
        {"sshd down",
         [&](TunnelCheck& c) {
             sshd_->stop();
             c.ssh_password = kPassword;
         },
         ended + "ssh: connect to host " + kServerSide + " port 2222: Connection refused"},
    };
    for (const auto& c : cases) {
        TunnelCheck check = client_check();
        // Far longer than ssh takes to give up, even on a busy machine.
        check.timeout_ms = 180000;
        c.change(check);
        const auto started = std::chrono::steady_clock::now();
        const CheckResult result = run_on(client_ns_, check, 1000);
        EXPECT_EQ(result.status, CheckStatus::down) << c.name;
        EXPECT_EQ(result.message, c.message) << c.name << ssh_output();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 150s)
            << c.name << ": the run waited for the 180 s timeout, not for ssh to give up";
        EXPECT_TRUE(no_key_files_left()) << c.name;
    }
}

TEST_F(SshPair, ValuesThatWouldRunCommandsAreRefused) {
    const std::string marker = dir_.file("ran");
    struct Case {
        std::string name;
        std::function<void(TunnelCheck&)> change;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"inner probe", [&](TunnelCheck& c) { c.inner_probe = "10.0.0.1; touch " + marker; },
         "SSH tunnel peer address must be an IP address, got 10.0.0.1; touch " + marker},
        {"username", [&](TunnelCheck& c) { c.ssh_username = "-oProxyCommand=touch " + marker; },
         "SSH username must not begin with \"-\": -oProxyCommand=touch " + marker},
    };
    for (const auto& c : cases) {
        TunnelCheck check = client_check();
        check.ssh_password = kPassword;
        c.change(check);
        const CheckResult result = run_on(client_ns_, check, 1000);
        EXPECT_EQ(result.status, CheckStatus::down) << c.name;
        EXPECT_EQ(result.message, c.message) << c.name;
        std::this_thread::sleep_for(500ms);
        EXPECT_FALSE(std::filesystem::exists(marker)) << c.name;
        EXPECT_FALSE(server_ns_.run("ip", {"link", "show", "tun42"}).succeeded()) << "no session was opened";
    }
    // Refused before any connection: no login ever reached the server.
    EXPECT_EQ(sshd_->output().find("Accepted"), std::string::npos) << sshd_->output();
}

TEST(ReverseSshTunnel, WaitsForThePeersSession) {
    NetworkNamespace ns;
    testing::TempDir dir;
    TunnelCheck check;
    check.id = "reverse";
    check.protocol = TunnelProtocol::reverse_ssh;
    check.interface = "tun9";
    check.timeout_ms = 1000;
    TunnelHost host{"/sys/class/net", "", "", dir.file("logs"), dir.file("known_hosts")};
    host.hold_override_ms = 1000;
    Guarded<PersistedState> state{"failed to lock persisted state"};
    CheckResult result;
    testing::run_inside(ns, [&] { result = run_tunnel_check(check, state, 10, host); });
    EXPECT_EQ(result.status, CheckStatus::down);
    EXPECT_EQ(result.message, "reverse SSH tunnel is waiting for the peer to initiate a tunnel session on tun9");
    EXPECT_EQ(result.endpoint, "tun9");
}

}  // namespace
}  // namespace castellavor
