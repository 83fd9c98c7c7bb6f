#include "support/namespace_thread.hpp"
#include "support/node_instance.hpp"
#include "support/secret_watch.hpp"
#include "tunnels/esp_tunnel.hpp"
#include "tunnels/fake_ip.hpp"
#include "tunnels/tun_transport.hpp"
#include "tunnels/tunnel_check_driver.hpp"
#include "tunnels/tunnel_peers.hpp"
#include "util/files.hpp"
#include "util/leftover_processes.hpp"
#include "util/process.hpp"
#include "util/random.hpp"
#include "util/text.hpp"
#include "util/text_split.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace castellavor {
namespace {

using namespace std::chrono_literals;
using testing::NetworkNamespace;

constexpr const char* kSecretsServerSide = "10.77.5.1";
constexpr const char* kClientSide = "10.77.5.2";
constexpr const char* kWireGuardKey = "WGprivateKEYc2VjcmV0IHdpcmVndWFyZCBrZXk=";
constexpr const char* kWireGuardPsk = "WGpresharedKEYYW5vdGhlciBzZWNyZXQga2V5IQ=";
constexpr const char* kEspLabel = "esp-label-77d1";

// The children of this test's runs carry this mark (and pass it on), so that the scan looks at
// them alone.
class MarkedChildren {
public:
    MarkedChildren() { set_child_owner_mark(mark_); }
    ~MarkedChildren() { set_child_owner_mark(""); }
    const std::string& mark() const { return mark_; }

private:
    std::string mark_ = "argument-scan-" + std::to_string(::getpid());
};

// ICMP, SSH (password and key), WireGuard and ESP tunnels run at once while the argument lists
// of every process they start are read, from /proc while they run and as each outside program
// was started, and every process's argument list and environment are polled: no stored key or
// password is in any of them, nor the key the ICMP lanes prove. The ICMP and SSH tunnels hold
// real peers; WireGuard and ESP go through the stand-in `ip` and `wg` (this kernel has neither),
// which record every argument list they were given.
TEST(TunnelArguments, NoKeyOrPasswordInAnyArgumentList) {
    // Of this run alone: the poller reads every process on the machine.
    const std::string icmp_key = "icmp-stored-key-" + random_hex_token(8).value();
    NetworkNamespace server_ns, client_ns;
    testing::connect_with_veth(server_ns, "cvouter", std::string(kSecretsServerSide) + "/24", client_ns, "cvouter",
                               std::string(kClientSide) + "/24");
    testing::SshdPeer sshd(server_ns, kSecretsServerSide, client_ns);
    // A line from the middle of the private key: its first ones are the same in every key.
    const std::string client_key = sshd.client_key();
    const auto key_lines = split_lines(client_key);
    const std::string key_line(key_lines.at(key_lines.size() / 2));
    testing::FakeIp fake(true);
    testing::write_text_file(fake.host().esp_key_label_path, std::string(kEspLabel) + "\n");
    const std::vector<std::string> lane_secrets = {icmp_key, tun_lane_key(icmp_key)};
    testing::SecretPoller poller(lane_secrets, {testing::SshdPeer::kPassword, key_line, kWireGuardKey, kWireGuardPsk, kEspLabel});
    testing::IcmpListener listener(server_ns, icmp_key, 7100, "cvtun0", "10.201.0.1/30");
    testing::ArgumentRecorders recorders({"ptunnel-ng", "sshpass", "ssh"});
    testing::TempDir dir;
    MarkedChildren marked;

    TunnelCheck icmp;
    icmp.id = "icmp";
    icmp.protocol = TunnelProtocol::tun;
    icmp.tun_transport = "icmp";
    icmp.interface = "cvtun0";
    icmp.local_outer = kClientSide;
    icmp.outer_remote = kSecretsServerSide;
    icmp.tunnel_key = icmp_key;
    icmp.transport_port = 7100;
    icmp.listen_port = 7200;
    icmp.inner_local_cidr = "10.201.0.2/30";
    icmp.inner_probe = "10.201.0.1";
    icmp.timeout_ms = 30000;

    const auto ssh = [](const std::string& id, int unit) {
        TunnelCheck check;
        check.id = id;
        check.protocol = TunnelProtocol::ssh;
        check.interface = "tun" + std::to_string(unit);
        check.outer_remote = kSecretsServerSide;
        check.transport_port = testing::SshdPeer::kPort;
        check.inner_probe = "10.2" + std::to_string(unit) + ".0.1";
        check.inner_local_cidr = "10.2" + std::to_string(unit) + ".0.2/30";
        check.timeout_ms = 30000;  // the machine is busy with five tunnels at once
        return check;
    };
    TunnelCheck ssh_password = ssh("ssh-password", 42);
    ssh_password.ssh_password = testing::SshdPeer::kPassword;
    TunnelCheck ssh_key = ssh("ssh-key", 43);
    ssh_key.ssh_private_key = sshd.client_key();

    TunnelCheck wireguard;
    wireguard.id = "wg";
    wireguard.protocol = TunnelProtocol::wireguard;
    wireguard.interface = "wg1";
    wireguard.outer_remote = kSecretsServerSide;
    wireguard.transport_port = 51820;
    wireguard.wireguard_private_key = kWireGuardKey;
    wireguard.wireguard_peer_public_key = "cGVlciBwdWJsaWMga2V5IG9mIHRoZSBvdGhlciBlbmQ=";
    wireguard.wireguard_preshared_key = kWireGuardPsk;
    wireguard.inner_local_cidr = "10.9.1.1/30";

    TunnelCheck esp;
    esp.id = "esp";
    esp.protocol = TunnelProtocol::esp;
    esp.interface = "xfrm1";
    esp.source_interface = "cvouter";
    esp.local_outer = kClientSide;
    esp.outer_remote = kSecretsServerSide;
    esp.inner_local_cidr = "10.9.0.1/30";
    esp.inner_probe = "10.9.0.2";

    TunnelHost real{"/sys/class/net", "", "", dir.file("logs"), dir.file("known_hosts")};
    real.ssh_key_dir = dir.file("ssh-keys");
    real.program_file = testing::node_binary();
    real.hold_override_ms = 6000;
    const std::vector<std::pair<TunnelCheck, TunnelHost>> runs = {
        {icmp, real}, {ssh_password, real}, {ssh_key, real}, {wireguard, fake.host()}, {esp, fake.host()}};

    Guarded<PersistedState> state{"failed to lock persisted state"};
    std::vector<CheckResult> results(runs.size());
    std::atomic<std::size_t> finished = 0;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        threads.emplace_back([&, i] {
            testing::run_inside(client_ns, [&] { results[i] = run_tunnel_check(runs[i].first, state, 10, runs[i].second); });
            ++finished;
        });
    }
    // Every argument list of a marked process, read again and again while the runs last.
    std::map<pid_t, std::set<std::string>> seen;
    while (finished < runs.size()) {
        for (const pid_t pid : find_marked_processes("/proc", marked.mark())) seen[pid].insert(testing::process_command_line(pid));
        std::this_thread::sleep_for(50ms);
    }
    for (std::thread& thread : threads) thread.join();
    poller.stop();
    EXPECT_GT(poller.rounds(), 10u);
    EXPECT_EQ(poller.hits(), std::vector<std::string>{}) << "a secret stood where another account could read it";

    std::string outcomes;
    for (std::size_t i = 0; i < runs.size(); ++i) outcomes += runs[i].first.id + ": " + results[i].message + "\n";
    for (std::size_t i : {0, 1, 2}) EXPECT_EQ(results[i].status, CheckStatus::up) << outcomes;
    std::vector<std::string> lists;
    for (const auto& [pid, commands] : seen) lists.insert(lists.end(), commands.begin(), commands.end());
    for (const auto& call : fake.calls()) lists.push_back(call.joined());
    for (const std::string& recorded : recorders.lists()) lists.push_back(recorded);
    for (const std::string wanted : {"ptunnel-ng ", " tun-helper ", "sshpass ", "ssh ", "wg setconf ", "ip -batch "}) {
        const bool found = std::any_of(lists.begin(), lists.end(),
                                       [&](const std::string& list) { return list.find(wanted) != std::string::npos; });
        EXPECT_TRUE(found) << "no argument list of " << wanted << "was seen\n" << outcomes;
    }

    const std::string esp_key = derive_esp_aead_key(esp, kEspLabel).substr(2);
    const std::vector<std::string> secrets = {icmp_key,      tun_lane_key(icmp_key), testing::SshdPeer::kPassword,
                                              key_line,      kWireGuardKey,          kWireGuardPsk,
                                              kEspLabel,     esp_key};
    for (const std::string& list : lists)
        for (const std::string& secret : secrets) EXPECT_EQ(list.find(secret), std::string::npos) << list;
    // The ESP key did reach `ip`, through its standard input.
    const auto calls = fake.calls();
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const testing::FakeCall& call) {
        return call.stdin_text && call.stdin_text->find(esp_key) != std::string::npos;
    }));
}

}  // namespace
}  // namespace castellavor
