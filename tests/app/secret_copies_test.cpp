// What the node leaves when it is killed in the middle of writing out a secret: a WireGuard
// configuration handed to `wg setconf`, a proxy client's configuration with the share link's
// credentials. The real node runs in a network namespace and a mount namespace of its own, where
// a directory of the test stands for the system's WireGuard directory and another for the place
// of the proxy client program; stand-ins for `wg` and the client hold the node at the moment the
// copy is on disk.
#include "app/earlier_run_leftovers.hpp"
#include "model/check_definition.hpp"
#include "storage/checks_table.hpp"
#include "support/node_instance.hpp"
#include "support/program_stand_ins.hpp"
#include "util/files.hpp"
#include "util/owned_scratch.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace castellavor {
namespace {

using namespace std::chrono_literals;
using testing::NodeInstance;
using testing::TempDir;

constexpr const char* kProfileUuid = "5c1e7a52-93b1-4c38-9a0e-0d2b8f6e4a17";

bool on_disk(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// The processes whose argument list holds the text.
std::vector<testing::ProcessIdentity> processes_running(const std::string& text) {
    std::vector<testing::ProcessIdentity> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (testing::process_command_line(pid).find(text) != std::string::npos)
            found.push_back(testing::process_identity(pid));
    }
    return found;
}

class LeftoverSecretCopies : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::is_directory("/etc/wireguard")) << "wireguard-tools makes /etc/wireguard";
        node_.init();
        node_.sql("DELETE FROM checks;");
        mark_ = data_dir_owner_mark(node_.data_dir());
        other_tag_ = scratch_tag(data_dir_owner_mark(marks_.file("another-node")));

        // The `wg` that receives the configuration says where it is, then holds until it is ended.
        stand_ins_.add("wg", "#!/bin/sh\nif [ \"$1\" = setconf ]; then\n  printf '%s' \"$3\" > " + marks_.file("wg.part") +
                                 " && mv " + marks_.file("wg.part") + " " + wg_reached() + "\n  exec sleep 600\nfi\n" +
                                 "exec /usr/bin/wg \"$@\"\n");
        const std::string client = client_dir_.file("xray");
        std::filesystem::copy_file(testing::test_source_dir() + "/proxy/stand_in_client.py", client);
        ASSERT_EQ(::chmod(client.c_str(), 0755), 0);
        testing::write_text_file(client_dir_.file("behaviour.json"),
                                 nlohmann::json{{"mode", "hold"}, {"report", client_dir_.file("report.jsonl")},
                                                {"reached", client_reached()}}
                                     .dump());
        ASSERT_TRUE(node_.run("ip", {"tuntap", "add", "dev", "cvwgheld0", "mode", "tun"}).succeeded());

        store(CheckDefinition{wireguard_monitor()});
        store(CheckDefinition{proxy_monitor()});

        // Beside the node's copies: an operator's files, and the scratch of another node.
        testing::write_text_file(wg_dir_.file("wg0.conf"), "[Interface]\nPrivateKey = operator's own\n");
        testing::write_text_file(wg_dir_.file("castellavor-wireguard-wg9-1-" + other_tag_ + "-As12Df.conf"), "node B\n");
        testing::write_text_file(temp_.file("operator-notes.txt"), "kept\n");
        ASSERT_TRUE(ensure_dir(temp_.file("castellavor-xray-b-1080-1-" + other_tag_ + "-Qw12Er"), 0700));
        testing::write_text_file(temp_.file("castellavor-xray-b-1080-1-" + other_tag_ + "-Qw12Er/config.json"), "{}");
        ASSERT_TRUE(ensure_dir(key_dir(), 0700));
        testing::write_text_file(join_path(key_dir(), "operator-key"), "an operator's own key\n");
    }

    TunnelCheck wireguard_monitor() const {
        TunnelCheck check;
        check.id = "wg-held";
        check.interval_secs = 10;
        check.protocol = TunnelProtocol::wireguard;
        check.interface = "cvwgheld0";
        check.auto_create_interface = false;
        check.outer_remote = "10.77.9.2";
        check.transport_port = 51820;
        check.wireguard_private_key = wg_private_key_;
        check.wireguard_peer_public_key = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
        return check;
    }

    static V2raySimulationCheck proxy_monitor() {
        V2raySimulationCheck check;
        check.id = "edge-proxy";
        check.interval_secs = 10;
        check.proxy_type = ProxyType::vless;
        check.local_entry_type = LocalEntryType::socks5;
        check.proxy_host = "127.0.0.1";
        check.proxy_port = 1080;  // nothing listens there: the node starts its client
        check.profile_import = std::string("vless://") + kProfileUuid + "@127.0.0.1:443?security=none#edge";
        check.test_url = "http://127.0.0.1:9/generate_204";
        check.timeout_ms = 120000;  // the held request is ended with the node, long before
        return check;
    }

    void store(const CheckDefinition& definition) { node_.store_check(definition); }

    // The node in its namespace, where the test's directories stand for /usr/local/bin (the
    // client program) and /etc/wireguard, with `wg` stood in for and the test's temporary
    // directory.
    void start() {
        const std::vector<std::string> in_own_mounts{
            "unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
            "mount --bind \"$1\" /usr/local/bin && mount --bind \"$2\" /etc/wireguard && shift 2 && exec \"$@\"",
            "sh", client_dir_.path(), wg_dir_.path()};
        node_.start({{"PATH", stand_ins_.path_first()}, {"TMPDIR", temp_.path()}}, in_own_mounts);
    }

    // Waits until both stand-ins hold the node with its copies on disk; the paths of the two
    // copies as the test sees them (the configuration, the client's work directory).
    std::pair<std::string, std::string> held_copies() {
        EXPECT_TRUE(NodeInstance::wait_until([&] { return on_disk(wg_reached()) && on_disk(client_reached()); }, 240s))
            << "results: " << (on_disk(node_.state_path()) ? testing::read_text_file(node_.state_path()) : "none")
            << "\nservice: " << node_.service_output();
        if (::testing::Test::HasFailure()) return {};
        const std::filesystem::path config = testing::read_text_file(wg_reached());
        EXPECT_EQ(config.parent_path(), "/etc/wireguard");
        const std::string wg_copy = wg_dir_.file(config.filename().string());
        const std::filesystem::path client_config = testing::read_text_file(client_reached());
        EXPECT_EQ(client_config.parent_path().parent_path(), temp_.path());
        // What a leftover would give away.
        EXPECT_NE(testing::read_text_file(wg_copy).find("PrivateKey = " + wg_private_key_), std::string::npos);
        EXPECT_NE(testing::read_text_file(client_config).find(kProfileUuid), std::string::npos);
        std::filesystem::remove(wg_reached());
        std::filesystem::remove(client_reached());
        return {wg_copy, client_config.parent_path()};
    }

    // An operator's files and another node's scratch are all still there.
    void expect_others_kept() const {
        for (const std::string& path :
             {wg_dir_.file("wg0.conf"), wg_dir_.file("castellavor-wireguard-wg9-1-" + other_tag_ + "-As12Df.conf"),
              temp_.file("operator-notes.txt"), temp_.file("castellavor-xray-b-1080-1-" + other_tag_ + "-Qw12Er/config.json"),
              join_path(key_dir(), "operator-key")})
            EXPECT_TRUE(on_disk(path)) << path << " was removed";
    }

    // The node and its end watcher, a copy of it.
    std::vector<testing::ProcessIdentity> serving_copies() const {
        return processes_running("serve --data-dir " + node_.data_dir() + " ");
    }

    std::string key_dir() const { return join_path(node_.data_dir(), "ssh-keys"); }
    std::string wg_reached() const { return marks_.file("wg-reached"); }
    std::string client_reached() const { return marks_.file("client-reached"); }

    testing::NetworkNamespace ns_;
    NodeInstance node_{&ns_};
    TempDir marks_, temp_, wg_dir_, client_dir_;
    testing::StandInDir stand_ins_;
    std::string mark_, other_tag_;
    std::string wg_private_key_ = "8GboYh0YF3q/hJhoPFoL3HM/ObgOuC8YI6UXWsgWL2M=";
};

TEST_F(LeftoverSecretCopies, KilledDuringWireGuardSetUpAndProxyCheckNoCopyOutlivesItsEndOrTheNextStart) {
    // kill -9: the end watcher removes both copies at once.
    start();
    if (HasFatalFailure()) return;
    std::string wg_copy, client_dir;
    std::tie(wg_copy, client_dir) = held_copies();
    ASSERT_FALSE(HasFailure());
    // As a backup run in progress leaves it: its work folder with a copy of the database, beside
    // a finished archive.
    const std::string archives = join_path(node_.data_dir(), "backups/archives");
    const std::string backup_run = join_path(archives, "run-XyZ789");
    ASSERT_TRUE(ensure_dir(backup_run, 0700));
    testing::write_text_file(join_path(backup_run, "castellavor.db"), "a copy of the database\n");
    testing::write_text_file(join_path(archives, "job-1-20260101-000000.tar.gz"), "a finished archive\n");
    const std::vector<testing::ProcessIdentity> node_and_watcher = serving_copies();
    ASSERT_EQ(node_and_watcher.size(), 2u);
    ASSERT_EQ(::kill(node_.service_pid(), SIGKILL), 0);
    EXPECT_TRUE(NodeInstance::wait_until(
        [&] { return !on_disk(wg_copy) && !on_disk(client_dir) && !on_disk(backup_run); }, 60s))
        << wg_copy << ", " << client_dir << " or " << backup_run << " outlived the node";
    expect_others_kept();
    EXPECT_TRUE(on_disk(join_path(archives, "job-1-20260101-000000.tar.gz")));
    for (const testing::ProcessIdentity& process : node_and_watcher)
        ASSERT_TRUE(NodeInstance::wait_until([&] { return testing::process_ended(process); }, 60s));

    // kill -9 of the node and of its end watcher: the next start removes both copies, and a key
    // copy an earlier run left, and the chains a refill killed midway and an earlier version left.
    start();
    if (HasFatalFailure()) return;
    std::tie(wg_copy, client_dir) = held_copies();
    ASSERT_FALSE(HasFailure());
    const pid_t service = node_.service_pid();
    const std::vector<testing::ProcessIdentity> killed = serving_copies();
    ASSERT_EQ(killed.size(), 2u);
    for (const testing::ProcessIdentity& process : killed)
        if (process.pid != service) {
            ASSERT_EQ(::kill(process.pid, SIGKILL), 0);
        }
    ASSERT_EQ(::kill(service, SIGKILL), 0);
    for (const testing::ProcessIdentity& process : killed)
        ASSERT_TRUE(NodeInstance::wait_until([&] { return testing::process_ended(process); }, 60s));
    ASSERT_TRUE(on_disk(wg_copy) && on_disk(client_dir)) << "nothing was left for the start to remove";
    const std::string key_copy = join_path(key_dir(), "castellavor-ssh-key-AbC123");
    ASSERT_TRUE(ensure_dir(key_copy, 0700));
    testing::write_text_file(join_path(key_copy, "castellavor-ssh-key-1-2"), "a key\n");
    ASSERT_TRUE(ns_.run("iptables-restore", {"--noflush"},
                        "*filter\n:CASTELLAVOR_TRIAL_0 - [0:0]\n-A CASTELLAVOR_TRIAL_0 -p tcp --dport 80 -j RETURN\n"
                        ":CASTELLAVOR_TUN_LANES - [0:0]\n-A INPUT -j CASTELLAVOR_TUN_LANES\nCOMMIT\n"
                        "*nat\n:CASTELLAVOR_TRIAL_1 - [0:0]\n-A CASTELLAVOR_TRIAL_1 -p tcp --dport 80 -j RETURN\nCOMMIT\n")
                    .succeeded());
    node_.sql("UPDATE checks SET enabled = 0;");

    start();
    if (HasFatalFailure()) return;
    EXPECT_FALSE(on_disk(wg_copy)) << wg_copy;
    EXPECT_FALSE(on_disk(client_dir)) << client_dir;
    EXPECT_FALSE(on_disk(key_copy)) << key_copy;
    expect_others_kept();
    const std::string said = node_.service_output();
    EXPECT_NE(said.find("leftover secret copies and scratch of an earlier run removed: 3\n"), std::string::npos) << said;
    EXPECT_NE(said.find("leftover chains removed: iptables filter CASTELLAVOR_TRIAL_0, iptables filter "
                        "CASTELLAVOR_TUN_LANES, iptables nat CASTELLAVOR_TRIAL_1\n"),
              std::string::npos)
        << said;
    for (const char* table : {"filter", "nat"}) {
        const std::string listed = ns_.run("iptables", {"-t", table, "-S"}).stdout_text();
        for (const char* chain : {"CASTELLAVOR_TRIAL_", "CASTELLAVOR_TUN_LANES"})
            EXPECT_EQ(listed.find(chain), std::string::npos) << listed;
    }
}

}  // namespace
}  // namespace castellavor
