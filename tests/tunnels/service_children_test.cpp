#include "app/earlier_run_leftovers.hpp"
#include "model/check_definition.hpp"
#include "network_controls/control_rows.hpp"
#include "network_controls/stand_in_engine.hpp"
#include "storage/checks_table.hpp"
#include "support/namespace_thread.hpp"
#include "support/node_instance.hpp"
#include "tunnels/ptunnel_lane.hpp"
#include "tunnels/tunnel_host.hpp"
#include "tunnels/tunnel_peers.hpp"
#include "util/files.hpp"
#include "util/leftover_processes.hpp"
#include "util/process.hpp"
#include "util/text.hpp"
#include "util/text_split.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

namespace castellavor {
namespace {

using namespace std::chrono_literals;
using testing::NetworkNamespace;
using testing::NodeInstance;

constexpr const char* kNodeSide = "10.77.4.1";
constexpr const char* kPeerSide = "10.77.4.2";
// The node's second address, above the peer's: it dials the ICMP tunnel from there.
constexpr const char* kNodeIcmpSide = "10.77.4.3";
constexpr const char* kChildrenIcmpKey = "children-icmp-key";
constexpr const char* kChildrenTcpKey = "children-tcp-key";

struct NodeProcess {
    testing::ProcessIdentity identity;
    std::string command;  // the argument list, joined by blanks
};

// The processes the node started, and theirs: they carry its owner mark.
std::vector<NodeProcess> node_processes(const std::string& mark) {
    std::vector<NodeProcess> found;
    for (const pid_t pid : find_marked_processes("/proc", mark))
        found.push_back({testing::process_identity(pid), testing::process_command_line(pid)});
    return found;
}

// Which long-lived child it is: "tun-helper", "sshpass", "ssh", "ptunnel-ng" (which gives up
// root, and with it the kernel's tie to the service), "iperf3" (the diagnostics' servers, daemons
// of their own), or "" for anything else (a short run of ip).
std::string helper_kind(const NodeProcess& process) {
    if (process.command.find(" tun-helper ") != std::string::npos) return "tun-helper";
    for (const char* kind : {"sshpass", "ssh", "ptunnel-ng", "iperf3"})
        if (process.command.starts_with(std::string(kind) + " ")) return kind;
    return "";
}

// The real user id a process runs as, "" once it has ended.
std::string process_user(pid_t pid) {
    std::istringstream status(testing::read_text_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Uid:")) return std::string(split_white_space(line).at(1));
    return "";
}

// The account the node gives its ICMP forwarders here: one that exists and that no other
// program of the test runs as (the node's own is made only where none is named).
const std::pair<std::string, std::string> kForwarderAccount{"CASTELLAVOR_PTUNNEL_ACCOUNT", "daemon"};

std::string node_ptunnel_uid() { return std::to_string(::getpwnam(kForwarderAccount.second.c_str())->pw_uid); }

std::size_t count_helpers(const std::vector<NodeProcess>& processes, const std::string& kind) {
    return static_cast<std::size_t>(
        std::count_if(processes.begin(), processes.end(), [&](const NodeProcess& p) { return helper_kind(p) == kind; }));
}

// An SSH tunnel's session, as against the short ssh run that sets up the peer's end: it asks
// for the tunnel device.
bool tunnel_session(const NodeProcess& process) {
    const std::string kind = helper_kind(process);
    return (kind == "ssh" || kind == "sshpass") && process.command.find(" -w ") != std::string::npos;
}

std::size_t count_sessions(const std::vector<NodeProcess>& processes, const std::string& kind) {
    return static_cast<std::size_t>(std::count_if(processes.begin(), processes.end(), [&](const NodeProcess& p) {
        return tunnel_session(p) && helper_kind(p) == kind;
    }));
}

std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : "; ") + part;
    return text;
}

// The rules of the node's fence around the ICMP tunnel's forward port (none once its chain is gone).
std::vector<std::string> fence_rules(const NetworkNamespace& ns, const std::string& mark) {
    std::vector<std::string> rules;
    std::istringstream listed(ns.run("iptables", {"-S", lane_fence_chain(mark)}).stdout_text());
    for (std::string line; std::getline(listed, line);)
        if (line.starts_with("-A ")) rules.push_back(line);
    return rules;
}

// A real node in one namespace holding a TCP TUN tunnel, an ICMP TUN tunnel and two SSH tunnels
// (key and password) to real peers in another: a tun-helper dialing in, the listening end of
// the ICMP tunnel, and an sshd. Beside them the node keeps its diagnostics' iperf3 servers.
class ServiceChildren : public ::testing::Test {
protected:
    void SetUp() override {
        testing::connect_with_veth(node_ns_, "cvouter", std::string(kNodeSide) + "/24", peer_ns_, "cvouter",
                                   std::string(kPeerSide) + "/24");
        ASSERT_TRUE(node_ns_.run("ip", {"addr", "add", std::string(kNodeIcmpSide) + "/24", "dev", "cvouter"}).succeeded());
        sshd_ = std::make_unique<testing::SshdPeer>(peer_ns_, kPeerSide, node_ns_);
        peer_helper_ = std::make_unique<testing::BackgroundProcess>(
            "ip",
            peer_ns_.wrap(testing::node_binary(),
                          {"tun-helper", "--interface", "cvtun0", "--connect-addr", std::string(kNodeSide) + ":7100"}),
            std::vector<std::pair<std::string, std::string>>{}, tun_lane_key(kChildrenTcpKey) + "\n");
        ASSERT_TRUE(NodeInstance::wait_until([&] { return interface_exists(peer_ns_, "cvtun0"); }, 30s))
            << peer_helper_->output();
        ASSERT_TRUE(peer_ns_.run("ip", {"addr", "add", "10.201.0.2/30", "dev", "cvtun0"}).succeeded());
        icmp_peer_ = std::make_unique<testing::IcmpListener>(peer_ns_, kChildrenIcmpKey, 7200, "cvicmp0", "10.202.0.1/30");

        admin_password_ = node_.init()["password"].get<std::string>();
        node_.sql("DELETE FROM checks;");
        store(tun_monitor());
        store(icmp_monitor());
        TunnelCheck with_key = ssh_monitor("ssh-key", 42);
        with_key.ssh_private_key = sshd_->client_key();
        store(with_key);
        TunnelCheck with_password = ssh_monitor("ssh-password", 43);
        with_password.ssh_password = testing::SshdPeer::kPassword;
        store(with_password);
        mark_ = data_dir_owner_mark(node_.data_dir());
    }

    static TunnelCheck tun_monitor() {
        TunnelCheck check;
        check.id = "tun-tcp";
        check.interval_secs = 10;
        check.protocol = TunnelProtocol::tun;
        check.interface = "cvtun0";
        check.tun_transport = "tcp";
        check.tunnel_key = kChildrenTcpKey;
        check.local_outer = kNodeSide;
        check.outer_remote = kPeerSide;
        check.transport_port = 7100;
        check.inner_local_cidr = "10.201.0.1/30";
        check.inner_probe = "10.201.0.2";
        return check;
    }

    // The dialing end: the ptunnel-ng client (and the forward-port fence) run on the node.
    static TunnelCheck icmp_monitor() {
        TunnelCheck check;
        check.id = "tun-icmp";
        check.interval_secs = 10;
        check.protocol = TunnelProtocol::tun;
        check.interface = "cvicmp1";
        check.tun_transport = "icmp";
        check.local_outer = kNodeIcmpSide;
        check.outer_remote = kPeerSide;
        check.transport_port = 7200;
        check.listen_port = 7300;
        check.tunnel_key = kChildrenIcmpKey;
        check.inner_local_cidr = "10.202.0.2/30";
        check.inner_probe = "10.202.0.1";
        return check;
    }

    static TunnelCheck ssh_monitor(const std::string& id, int unit) {
        TunnelCheck check;
        check.id = id;
        check.interval_secs = 10;
        check.protocol = TunnelProtocol::ssh;
        check.interface = "tun" + std::to_string(unit);
        check.outer_remote = kPeerSide;
        check.transport_port = testing::SshdPeer::kPort;
        check.inner_probe = "10.2" + std::to_string(unit) + ".0.1";
        check.inner_local_cidr = "10.2" + std::to_string(unit) + ".0.2/30";
        check.timeout_ms = 30000;  // a session may take long to come up on a busy machine
        return check;
    }

    void store(const CheckDefinition& definition) { node_.store_check(definition); }
    void store(const TunnelCheck& check) { store(CheckDefinition{check}); }

    static bool interface_exists(const NetworkNamespace& ns, const std::string& name) {
        return ns.run("ip", {"link", "show", "dev", name}).succeeded();
    }

    bool interface_has(const std::string& name, const std::string& address) const {
        return node_ns_.run("ip", {"-o", "addr", "show", "dev", name}).stdout_text().find(address) != std::string::npos;
    }

    std::string key_dir() const { return join_path(node_.data_dir(), kSshKeyDirName); }

    void expect_second_starts_change_nothing();

    // What of the four held tunnels is not there among these processes and on the node now;
    // nothing once all are held.
    std::vector<std::string> missing_of_four_tunnels(const std::vector<NodeProcess>& processes) const {
        std::vector<std::string> missing;
        for (const auto& [name, address] : {std::pair{"cvtun0", "10.201.0.1"}, std::pair{"cvicmp1", "10.202.0.2"},
                                            std::pair{"tun42", "10.242.0.2"}, std::pair{"tun43", "10.243.0.2"}})
            if (!interface_has(name, address)) missing.push_back(std::string(name) + " without " + address);
        const auto want = [&](std::size_t found, std::size_t wanted, const std::string& what) {
            if (found != wanted)
                missing.push_back(what + ": " + std::to_string(found) + " of " + std::to_string(wanted));
        };
        want(count_helpers(processes, "tun-helper"), 2, "tun-helper");
        want(count_helpers(processes, "ptunnel-ng"), 1, "ptunnel-ng");
        for (const NodeProcess& process : processes)
            if (helper_kind(process) == "ptunnel-ng" && process_user(process.identity.pid) != node_ptunnel_uid())
                missing.push_back("ptunnel-ng as the node's own account (it runs as uid " +
                                  process_user(process.identity.pid) + ")");
        want(count_sessions(processes, "ssh"), 2, "ssh tunnel sessions");
        want(count_sessions(processes, "sshpass"), 1, "sshpass tunnel sessions");
        want(count_helpers(processes, "iperf3"), 2, "iperf3");
        if (fence_rules(node_ns_, mark_).empty()) missing.push_back("no rule fences the ICMP tunnel's forward port");
        return missing;
    }

    // The last result of each tunnel monitor the node saved, with what its SSH sessions said.
    std::string tunnel_results() const {
        std::string text;
        std::error_code missing;
        if (std::filesystem::exists(node_.state_path(), missing)) {
            const auto state = nlohmann::json::parse(testing::read_text_file(node_.state_path()), nullptr, false);
            if (state.is_object() && state.contains("last_results") && state["last_results"].is_object())
                for (const auto& [id, result] : state["last_results"].items())
                    text += "\n" + id + ": " + result.value("status", std::string("?")) + ", " +
                            result.value("message", std::string());
        }
        for (const char* log : {"ssh-tun42.log", "ssh-tun43.log"}) {
            const std::string path = join_path(node_.data_dir(), "tunnel-logs/" + std::string(log));
            const std::string said = std::filesystem::exists(path, missing) ? testing::read_text_file(path) : "";
            if (!trim(said).empty()) text += "\n" + std::string(log) + ": " + said;
        }
        return text.empty() ? "\n(no results saved yet)" : text;
    }

    bool key_dir_empty() const {
        std::error_code missing;
        return std::filesystem::directory_iterator(key_dir(), missing) == std::filesystem::directory_iterator();
    }

    NetworkNamespace node_ns_;
    NetworkNamespace peer_ns_;
    std::unique_ptr<testing::SshdPeer> sshd_;
    std::unique_ptr<testing::BackgroundProcess> peer_helper_;
    std::unique_ptr<testing::IcmpListener> icmp_peer_;
    NodeInstance node_{&node_ns_};
    std::string mark_;
    std::string admin_password_;
};

// Every rule of every table in the namespace, both families.
std::vector<std::string> all_rules(const NetworkNamespace& ns) {
    std::vector<std::string> rules;
    for (const char* save_tool : {"iptables-save", "ip6tables-save"}) {
        std::istringstream saved(ns.run(save_tool, {}).stdout_text());
        for (std::string line; std::getline(saved, line);)
            if (line.starts_with("-A ")) rules.push_back(std::string(save_tool) + " " + line);
    }
    return rules;
}

// The processes whose argument list holds the text.
std::vector<pid_t> processes_running(const std::string& text) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (testing::process_command_line(pid).find(text) != std::string::npos) found.push_back(pid);
    }
    std::ranges::sort(found);
    return found;
}

// While the node holds its tunnels and rules, `serve` is started again by hand: on its data
// directory, and on a data directory of its own in the same network namespace. Each ends at once
// with one line naming the node and exit status 1; nothing of the node changes, neither then nor
// when the second start has ended: no process, rule (its fence included), row or file.
void ServiceChildren::expect_second_starts_change_nothing() {
    const pid_t node_pid = node_.service_pid();
    const std::string serve_line = "serve --data-dir " + node_.data_dir() + " ";
    const std::vector<NodeProcess> processes = node_processes(mark_);
    const std::vector<pid_t> node_copies = processes_running(serve_line);  // the node and its end watcher
    const std::vector<std::string> rules = all_rules(node_ns_);
    ASSERT_FALSE(fence_rules(node_ns_, mark_).empty());
    // What the steps of a start would change: a blank bind address is saved, a running backup is
    // marked interrupted, the state file's temporaries go, a loose directory is tightened, the
    // engine's key is made, rows take the outcomes of a rebuild without the engine.
    const std::string leftover = node_.state_path() + ".tmpAb3xZ9";
    const std::string engine_key = join_path(node_.data_dir(), ".engine.key");
    const std::string key = testing::read_text_file(engine_key);
    ASSERT_EQ(::unlink(engine_key.c_str()), 0);
    testing::write_text_file(leftover, "{\"half\":");
    ASSERT_EQ(::chmod(node_.data_dir().c_str(), 0750), 0);
    node_.sql("UPDATE settings SET value = '' WHERE key = 'bind_addr';"
              "INSERT INTO backup_runs (job_id, started_by, outcome, message, started_at_unix, finished_at_unix)"
              " VALUES (7, 'schedule', 'running', '', 1, 0);");
    const auto stored = [&] {
        return node_.rows("SELECT (SELECT json_group_array(last_status) FROM port_forward_rules) AS forwards,"
                          " (SELECT json_group_array(last_status) FROM source_ip_rules) AS sources,"
                          " (SELECT json_group_array(outcome) FROM backup_runs) AS runs,"
                          " (SELECT value FROM settings WHERE key = 'bind_addr') AS bind;");
    };
    const nlohmann::json rows = stored();
    std::vector<std::string> key_copies;
    for (const auto& entry : std::filesystem::directory_iterator(key_dir())) key_copies.push_back(entry.path());
    ASSERT_FALSE(key_copies.empty());

    testing::TempDir other;
    const std::string other_data = other.file("data");
    const std::string other_line = "serve --data-dir " + other_data + " ";
    struct Case {
        std::string data_dir, db, said;
    };
    const Case cases[] = {
        {node_.data_dir(), node_.db_path(),
         "error: another service uses " + node_.data_dir() + " (process " + std::to_string(node_pid) + ")\n"},
        {other_data, other.file("node.db"),
         "error: another service serves in this network namespace (process " + std::to_string(node_pid) +
             ", data directory " + mark_ + ")\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data_dir);
        // Under a time limit: a start that went on would serve on its own port.
        const ProcessOutcome second =
            node_ns_.run("timeout", {"120", testing::node_binary(), "serve", "--data-dir", c.data_dir, "--db", c.db,
                                     "--listen", "127.0.0.1:" + std::to_string(testing::free_tcp_port())});
        EXPECT_EQ(second.exit_code, 1);
        EXPECT_EQ(second.stdout_bytes + second.stderr_bytes, c.said);
    }
    // Nothing of the second starts is left to act later (no end watcher of theirs).
    EXPECT_EQ(processes_running(serve_line), node_copies);
    EXPECT_TRUE(processes_running(other_line).empty());
    EXPECT_FALSE(std::filesystem::exists(other_data));

    for (const NodeProcess& process : processes) {
        const std::string kind = helper_kind(process);
        // Short runs (of ip, or the ssh run that sets up a peer's end) end by themselves.
        if (kind.empty() || ((kind == "ssh" || kind == "sshpass") && !tunnel_session(process))) continue;
        EXPECT_FALSE(testing::process_ended(process.identity)) << process.command;
    }
    EXPECT_EQ(count_helpers(node_processes(mark_), "iperf3"), 2u);
    EXPECT_EQ(all_rules(node_ns_), rules);
    EXPECT_EQ(stored(), rows);
    EXPECT_TRUE(std::filesystem::exists(leftover));
    EXPECT_FALSE(std::filesystem::exists(engine_key));
    EXPECT_EQ(std::filesystem::status(node_.data_dir()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0750));
    for (const std::string& copy : key_copies) EXPECT_TRUE(std::filesystem::exists(copy)) << copy;

    // As it was for the node's own restart.
    std::filesystem::remove(leftover);
    testing::write_text_file(engine_key, key);
    ASSERT_EQ(::chmod(engine_key.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(node_.data_dir().c_str(), 0700), 0);
    node_.sql("UPDATE settings SET value = '127.0.0.1:" + std::to_string(node_.port()) + "' WHERE key = 'bind_addr';"
              "DELETE FROM backup_runs;");
}

TEST_F(ServiceChildren, NothingOfAKilledServiceRemainsAfterItsRestart) {
    // Rules of its own beside the tunnels: a forward, and a source-address rule its engine holds.
    testing::TempDir engine;
    testing::install_stand_in_engine(engine.file("vantorel-bpf"));
    testing::write_text_file(engine.file("reply"), "[]");
    testing::ControlRows rows(node_.db_path());
    rows.forward("web", "ipv4", "tcp", 8080, "192.0.2.50", 80);
    rows.source_rule("peer", "ipv4", "198.51.100.20", "203.0.113.7");
    for (const int signal_number : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(::sigabbrev_np(signal_number));
        node_.sql("UPDATE checks SET enabled = 1;");
        node_.start({{"VANTOREL_BPF_HELPER", engine.file("vantorel-bpf")}, kForwarderAccount});
        // All four tunnels held: their interfaces carry this node's inner addresses, the ICMP one's
        // forward port is fenced. A session that times out on a busy machine is tried again at the
        // next check, so the wait allows several tries.
        constexpr auto kHoldingWait = 240s;
        std::vector<NodeProcess> started;
        std::vector<std::string> missing;
        const bool holding = NodeInstance::wait_until(
            [&] {
                started = node_processes(mark_);
                missing = missing_of_four_tunnels(started);
                return missing.empty();
            },
            kHoldingWait);
        ASSERT_TRUE(holding) << "waited " << kHoldingWait.count() << " s for the four tunnels to be held at once; at the last look: "
                             << joined(missing) << "\nthe monitors' last results:" << tunnel_results()
                             << "\nservice: " << node_.service_output() << "\nsshd: " << sshd_->output()
                             << "\nICMP peer: " << icmp_peer_->output();
        ASSERT_FALSE(key_dir_empty());
        ASSERT_EQ(node_.rows("SELECT last_status FROM source_ip_rules;")[0]["last_status"], "active");
        if (signal_number == SIGTERM) {
            expect_second_starts_change_nothing();
            started = node_processes(mark_);
        }

        // Before any restart: nothing that carries the node's mark is left, whatever user it runs
        // as and whether it left the service's process group; the fence and the key copies went
        // with them.
        ASSERT_EQ(::kill(node_.service_pid(), signal_number), 0);
        for (const NodeProcess& process : started)
            EXPECT_TRUE(NodeInstance::wait_until([&] { return testing::process_ended(process.identity); }, 30s))
                << process.command << " outlived the service";
        EXPECT_TRUE(NodeInstance::wait_until([&] { return node_processes(mark_).empty(); }, 30s))
            << node_processes(mark_).size() << " marked processes left";
        EXPECT_TRUE(NodeInstance::wait_until([&] { return !node_ns_.run("iptables", {"-S", lane_fence_chain(mark_)})
                                                                .succeeded(); },
                                             30s))
            << fence_rules(node_ns_, mark_).size() << " fence rules left";
        for (const std::string name : {"cvtun0", "cvicmp1", "tun42", "tun43"})
            EXPECT_TRUE(NodeInstance::wait_until([&] { return !interface_exists(node_ns_, name); }, 30s)) << name;
        EXPECT_TRUE(NodeInstance::wait_until([&] { return key_dir_empty(); }, 30s)) << "an SSH key copy outlived the service";

        node_.sql("UPDATE checks SET enabled = 0;");
        node_.stop();
        node_.start({kForwarderAccount});
        for (const NodeProcess& process : started)
            EXPECT_TRUE(testing::process_ended(process.identity)) << process.command << " of the killed service remains";
        // The new run keeps its own iperf3 servers, and nothing else.
        for (const NodeProcess& process : node_processes(mark_)) {
            const std::string kind = helper_kind(process);
            EXPECT_TRUE(kind.empty() || kind == "iperf3") << process.command;
        }
        node_.stop();
    }
}

// Deleting a TUN monitor while its tunnel is held answers at once, the tunnel goes at once, and
// the monitor list shows the teardown until it is done: here until the cycle, which another
// monitor's slow probe (an SSH server that never greets) keeps busy, lets the teardown finish.
TEST_F(ServiceChildren, ADeleteDuringATunHoldAnswersAtOnceAndTheTunnelGoesSoonAfter) {
    node_.sql("DELETE FROM checks;");
    TunnelCheck held = tun_monitor();
    held.interval_secs = 60;  // a hold of 55 s
    store(held);
    SshCheck slow;
    slow.id = "silent-ssh";
    slow.target = kNodeSide;
    slow.port = 7200;
    slow.timeout_ms = 300000;
    store(CheckDefinition{SshPayload{slow}});
    auto silent = std::make_unique<testing::BackgroundProcess>(
        "ip", node_ns_.wrap(testing::kSystemPython,
                            {"-c", "import socket\ns = socket.create_server(('" + std::string(kNodeSide) +
                                       "', 7200))\nheld = []\nwhile True:\n    held.append(s.accept())\n"}));
    node_.start({kForwarderAccount});
    std::vector<NodeProcess> helpers;
    ASSERT_TRUE(NodeInstance::wait_until(
        [&] {
            helpers = node_processes(mark_);
            return interface_has("cvtun0", "10.201.0.1") && count_helpers(helpers, "tun-helper") == 1;
        },
        180s))
        << node_.service_output();

    const std::string cookie = node_.admin_session_cookie(admin_password_);
    const auto asked = std::chrono::steady_clock::now();
    const testing::HttpAnswer answer =
        node_.fetch("/admin/checks/delete", {"-b", cookie, "--data", "check_id=tun-tcp&return_to=%2Fadmin%2Fmonitors"});
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(answer.status, 302);
    EXPECT_NE(answer.header("Location").find("flash=check_deleted_tunnel_removing"), std::string::npos);
    EXPECT_LT(took, 10s) << "the delete waited for the tunnel's hold";

    for (const NodeProcess& process : helpers) {
        if (helper_kind(process) != "tun-helper") continue;
        EXPECT_TRUE(NodeInstance::wait_until([&] { return testing::process_ended(process.identity); }, 30s));
    }
    EXPECT_TRUE(NodeInstance::wait_until([&] { return !interface_exists(node_ns_, "cvtun0"); }, 30s));
    const auto monitors_page = [&] { return node_.fetch("/admin/monitors?lang=en", {"-b", cookie}).body; };
    EXPECT_NE(monitors_page().find("The tunnel of this deleted monitor is being taken down in the background."),
              std::string::npos);

    silent.reset();  // the slow probe ends, and with it the cycle that held the teardown's last step
    EXPECT_TRUE(NodeInstance::wait_until([&] { return monitors_page().find("<code>tun-tcp</code>") == std::string::npos; },
                                         120s))
        << node_.service_output();
    EXPECT_EQ(node_.service_output().find("tunnel teardown error"), std::string::npos) << node_.service_output();
}

// What a crash left (a helper process of the node, a key directory) goes at the next start;
// the same left by another node stays.
TEST_F(ServiceChildren, StartUpEndsTheLeftoversOfItsOwnDataDirectoryOnly) {
    node_.sql("UPDATE checks SET enabled = 0;");
    testing::TempDir other;
    const std::string other_mark = data_dir_owner_mark(other.path());
    testing::BackgroundProcess own("sleep", {"600"}, {{std::string(kChildOwnerVariable), mark_}});
    testing::BackgroundProcess foreign("sleep", {"600"}, {{std::string(kChildOwnerVariable), other_mark}});
    // Another service's child whose mark reads as this data directory's path, which in its own
    // mount view (a container's) is another directory.
    const auto elsewhere_line = testing::in_mount_view({{other.path(), mark_}}, {"sleep", "600"});
    testing::BackgroundProcess elsewhere(elsewhere_line.front(), {elsewhere_line.begin() + 1, elsewhere_line.end()},
                                         {{std::string(kChildOwnerVariable), mark_}});
    // Its view is in place once it runs sleep.
    ASSERT_TRUE(NodeInstance::wait_until(
        [&] { return testing::process_command_line(elsewhere.pid()).starts_with("sleep"); }, 60s));
    ASSERT_TRUE(ensure_dir(join_path(key_dir(), "castellavor-ssh-key-AbC123"), 0700).has_value());
    testing::write_text_file(join_path(key_dir(), "castellavor-ssh-key-AbC123/castellavor-ssh-key-1-2"), "key\n");
    ASSERT_TRUE(NodeInstance::wait_until([&] { return find_marked_processes("/proc", mark_).size() == 1; }, 60s));

    node_.start({kForwarderAccount});
    EXPECT_TRUE(key_dir_empty());
    EXPECT_TRUE(NodeInstance::wait_until([&] { return !own.running(); }, 60s));
    EXPECT_TRUE(foreign.running());
    EXPECT_TRUE(elsewhere.running());
    EXPECT_NE(node_.service_output().find("leftover processes of an earlier run ended: 1"), std::string::npos)
        << node_.service_output();
}

}  // namespace
}  // namespace castellavor
