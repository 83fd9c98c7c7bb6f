// The real service in a namespace: every stored network control is in place after start-up,
// and again after the process was killed (-9) and its kernel state wiped as a reboot would, while
// the restart serves before its rebuild is over.

#include "network_controls/control_rows.hpp"
#include "network_controls/network_lab.hpp"
#include "network_controls/speed_limits.hpp"
#include "network_controls/stand_in_engine.hpp"
#include "support/node_instance.hpp"
#include "support/program_stand_ins.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::NetworkNamespace;
using testing::NodeInstance;

// Starts the real service on rows written straight into its database and checks what reaches the
// kernel, the rows' statuses and the service's output. This fixture stores one valid row per
// control and leaves the start to the test, so that a test can first change what the service will
// find. start() is used where the controls must be in place on return; start_serving() returns
// earlier, so tests then poll controls_rebuilt(). The second fixture mixes valid and bad rows and
// joins a second namespace, from which real traffic is sent.
class ServedControls : public ::testing::Test {
protected:
    // init creates the database that the rows are written to, so it comes first. The interface
    // exists before any start, because a limit on a missing one would wait instead of being
    // applied.
    void SetUp() override {
        node_.init();
        testing::must_run(ns_, "ip", {"link", "add", "cvshaped0", "type", "veth", "peer", "name", "cvshaped1"});
        testing::must_run(ns_, "ip", {"link", "set", "cvshaped0", "up"});
        testing::install_stand_in_engine(engine_.file("vantorel-bpf"));
        testing::write_text_file(engine_.file("reply"), "[]");

        testing::ControlRows rows(node_.db_path());
        // Watches the node's own port, so plain requests to the service are the traffic that makes
        // this counter grow.
        watcher_ = rows.watcher("ipv4", "input", "tcp", node_.port());
        limit_ = rows.speed_limit("cvshaped0", "tcp", 8443, 2, "mbps");
        rows.tcp_limit(true, 9443, 5);
        forward_ = rows.forward("web", "ipv4", "tcp", 8080, "192.0.2.50", 80);
        source_ = rows.source_rule("peer", "ipv4", "198.51.100.20", "203.0.113.7");
        // A monitor every ten seconds, so the cycles that read the counters come quickly.
        node_.sql("INSERT INTO checks (check_id, label, kind, enabled, public_visible, display_group, group_logo_url,"
                  " group_logo_shape, check_json, created_at_unix, updated_at_unix) VALUES ('panel', 'Panel', 'tcp', 1, 0,"
                  " '', '', 'rounded', '{\"kind\":\"tcp\",\"id\":\"panel\",\"target\":\"127.0.0.1\",\"port\":" +
                  std::to_string(node_.port()) + ",\"interval_secs\":10}', 1, 0);");
    }

    // The tests expect every control's result as soon as this returns, unlike start_serving
    // further down.
    void start() { node_.start({{"VANTOREL_BPF_HELPER", engine_.file("vantorel-bpf")}}); }

    // Takes the first row without checking that there is one, so the id has to exist. The TCP
    // limit is read as id 1.
    std::string status(const std::string& table, std::int64_t id) const {
        return node_.rows("SELECT last_status FROM " + table + " WHERE id = " + std::to_string(id) + ";")[0]["last_status"];
    }

    // Everything the five controls put in place, in the kernel and in the rows.
    void expect_all_in_place() {
        const auto v4_filter = testing::saved_rules(ns_, "iptables-save", "filter");
        EXPECT_EQ(testing::count_containing(v4_filter, "vtwatch-" + std::to_string(watcher_)), 1u);
        // The TCP limit names no address family, so one stored row has to give one rule in IPv4
        // and another in IPv6.
        EXPECT_EQ(testing::count_containing(v4_filter, "connlimit"), 1u);
        EXPECT_EQ(testing::count_containing(testing::saved_rules(ns_, "ip6tables-save", "filter"), "connlimit"), 1u);
        EXPECT_EQ(testing::count_containing(testing::saved_rules(ns_, "iptables-save", "nat"),
                                            "vtfwd-" + std::to_string(forward_)), 3u);
        // The class id depends on the slot that the service gave the row, so the slot is read from
        // the table and not fixed in the test.
        const auto slot = node_.rows("SELECT tc_slot FROM speed_limits WHERE id = " + std::to_string(limit_) + ";")[0]
                              ["tc_slot"].get<std::uint16_t>();
        const std::string class_id = speed_limit_handles(slot).value().class_id;
        EXPECT_NE(testing::must_run(ns_, "tc", {"class", "show", "dev", "cvshaped0"}).find("class htb " + class_id + " "),
                  std::string::npos);
        // The status speaks in tc's units: the stored rate of 2 with unit mbps reads 2mbit.
        EXPECT_EQ(status("speed_limits", limit_), "applied egress speed limit of 2mbit on cvshaped0 port 8443");
        EXPECT_EQ(status("tcp_conn_limit", 1), "applied tcp conn limit of 5 per source ip on port 9443");
        EXPECT_EQ(status("port_forward_rules", forward_), "applied ipv4 tcp:8080 -> 192.0.2.50:80");
        EXPECT_EQ(status("source_ip_rules", source_), "active");
        EXPECT_NE(testing::read_text_file(engine_.file("request")).find("\"destination_ip\":\"198.51.100.20\""),
                  std::string::npos);
    }

    // What a reboot leaves: empty own chains, no shaping, rows as they were stored.
    void wipe_kernel_state() {
        // -F empties a chain but keeps the chain itself, so the next start finds its chains
        // present and without rules. Without -t the tools work on the filter table.
        for (const char* tool : {"iptables", "ip6tables"}) {
            for (const char* chain : {"CASTELLAVOR_STATS_IN", "CASTELLAVOR_STATS_OUT", "CASTELLAVOR_GUARD",
                                      "CASTELLAVOR_FWD_ALLOW"})
                testing::must_run(ns_, tool, {"-F", chain});
            // The forwarding chains of address translation live in the nat table and have to be
            // named with it.
            for (const char* chain : {"CASTELLAVOR_FWD_PRE", "CASTELLAVOR_FWD_OUT", "CASTELLAVOR_FWD_POST"})
                testing::must_run(ns_, tool, {"-t", "nat", "-F", chain});
        }
        // Deleting the root queueing discipline takes its classes and filters with it.
        testing::must_run(ns_, "tc", {"qdisc", "del", "dev", "cvshaped0", "root"});
        // Statuses are reset so that an "applied" or "active" seen later can only come from the
        // next rebuild. The watcher's total is not reset, which is why expect_counting_from is
        // given the old value. The request file goes for the same reason as the statuses.
        node_.sql("UPDATE speed_limits SET applied = 0, last_status = 'pending';"
                  "UPDATE tcp_conn_limit SET last_status = 'not_applied';"
                  "UPDATE port_forward_rules SET last_status = 'pending';"
                  "UPDATE source_ip_rules SET last_status = 'pending';");
        std::remove(engine_.file("request").c_str());
    }

    // This is the total stored in the row, so it moves when the service writes a reading and not
    // at the moment the traffic passes.
    std::uint64_t watched_bytes() const {
        return node_.rows("SELECT total_bytes FROM traffic_watchers WHERE id = " + std::to_string(watcher_) + ";")[0]
            ["total_bytes"].get<std::uint64_t>();
    }

    void visit_panel(int times) {
        // The content does not matter; the request and its answer are the traffic that the watcher
        // counts.
        for (int i = 0; i < times; ++i) node_.curl({"-o", "/dev/null"}, "/status.json");
    }

    // Waits for a reading other than `than` (and above 0), then, after more traffic, a higher
    // one: the cycle reads without rebuilding, so the counts only grow.
    void expect_counting_from(std::uint64_t than) {
        // After a restart the row can still show the total from before, so a reading equal to
        // `than` is not taken as new. The traffic is made first, so that the first reading is
        // above 0.
        visit_panel(3);
        std::uint64_t first = 0;
        // The lambda stores the value while testing it, so `first` is the very reading that passed
        // and the later comparison starts from it. A failed ASSERT leaves this helper only; the
        // calling test goes on.
        ASSERT_TRUE(NodeInstance::wait_until([&] { return (first = watched_bytes()) > 0 && first != than; },
                                             std::chrono::seconds(60)))
            << node_.service_output();
        visit_panel(3);
        ASSERT_TRUE(NodeInstance::wait_until([&] { return watched_bytes() > first; }, std::chrono::seconds(60)))
            << node_.service_output();
    }

    // Declared before node_, which is built with its address and must be destroyed first.
    NetworkNamespace ns_;
    NodeInstance node_{&ns_};
    testing::TempDir engine_;
    std::int64_t watcher_ = 0, limit_ = 0, forward_ = 0, source_ = 0;
};

// Runs through three starts: a plain one, one after a kill and a wipe with the rebuild held, and
// one with a thousand more forwards of which one is refused. Each part uses the state left by the
// one before, so their order cannot be changed.
TEST_F(ServedControls, EveryStoredControlIsRebuiltAfterAKillAndRestart) {
    start();
    expect_all_in_place();
    expect_counting_from(0);
    // These are the lines for a control that failed as a whole; a start with valid rows must print
    // none of them.
    for (const char* line : {"traffic watcher rules error", "speed limits error", "tcp conn limit error",
                             "source ip rules error", "port forward rules error", "monitor cycle error"})
        EXPECT_EQ(node_.service_output().find(line), std::string::npos) << node_.service_output();

    // Read before the kill. The row keeps this total through the wipe, and the last check of this
    // part needs it to tell a new reading from the old one.
    const std::uint64_t before_kill = watched_bytes();
    node_.stop();  // SIGKILL
    // Comes after the kill, so that no running service can put rules back or rewrite a status
    // while the state is being wiped.
    wipe_kernel_state();
    // The restart serves while its rebuild is held (a source-address engine that does not answer):
    // the panel, the public page and the monitor loop do not wait for it.
    testing::write_text_file(engine_.file("hold"), "");
    // The number of stored snapshots serves as a sign of life of the monitor loop: it grows when a
    // cycle has been written.
    const auto snapshots = [&] { return node_.rows("SELECT COUNT(*) AS n FROM snapshots;")[0]["n"].get<int>(); };
    const int snapshots_before = snapshots();
    const auto began = std::chrono::steady_clock::now();
    // The engine's limit of 600000 ms is ten minutes, far longer than the wait of up to 120 s
    // below. With a short limit the held engine would be given up and the rebuild would go on
    // before the checks were made.
    node_.start_serving({{"VANTOREL_BPF_HELPER", engine_.file("vantorel-bpf")},
                         {"CASTELLAVOR_SOURCE_IP_ENGINE_TIME_LIMIT_MS", "600000"}});
    EXPECT_EQ(node_.fetch("/admin/login?lang=en").status, 200);
    const std::chrono::duration<double> answered = std::chrono::steady_clock::now() - began;
    std::cout << "the panel answered " << answered.count() << " s after the start, its controls' rebuild held\n";
    EXPECT_EQ(node_.fetch("/").status, 200);
    EXPECT_TRUE(NodeInstance::wait_until([&] { return snapshots() > snapshots_before; }, std::chrono::seconds(120)))
        << "no snapshot while the rebuild was held\n" << node_.service_output();
    // Has to be asked while the hold file is still there. Together with the two pending rows it
    // shows that the answers above came during the rebuild and not after it.
    EXPECT_FALSE(node_.controls_rebuilt()) << node_.service_output();
    EXPECT_EQ(status("source_ip_rules", source_), "pending");
    EXPECT_EQ(status("port_forward_rules", forward_), "pending") << "the controls after the held one waited for it";

    // Lets the engine finish, and with it the source rules and the controls that come after them.
    std::remove(engine_.file("hold").c_str());
    EXPECT_TRUE(NodeInstance::wait_until([&] { return node_.controls_rebuilt(); }, std::chrono::seconds(240)))
        << node_.service_output();
    expect_all_in_place();
    // The old total stands in for 0 here, since the row has held it since before the kill.
    expect_counting_from(before_kill);

    // A thousand forwards more are stored, one of which the kernel refuses (here every restore
    // holding its rules is refused, and the tool names only the COMMIT of that table, so the row
    // is found by halving). A restart answers the panel within seconds all the same; its rebuild
    // leaves that row out, naming it, and puts the others in.
    constexpr int kForwards = 1000;
    testing::ControlRows rows(node_.db_path());
    // The service still runs while this is written. One transaction takes the write lock once and
    // commits once, instead of a thousand times.
    std::string inserts = "BEGIN IMMEDIATE;\n";
    // The listen ports run from 20000 to 20999. The refused forward listens on 21001 and the first
    // one on 8080, so no two rows want the same port.
    for (int i = 0; i < kForwards; ++i)
        inserts += "INSERT INTO port_forward_rules (label, family, protocol, interface_name, source_ip, listen_port,"
                   " target_host, target_port, enabled, last_status, created_at_unix, updated_at_unix) VALUES ('f" +
                   std::to_string(i) + "', 'ipv4', 'tcp', '', '', " + std::to_string(20000 + i) +
                   ", '192.0.2.50', 80, 1, 'pending', 1, 0);\n";
    rows.sql(inserts + "COMMIT;");
    const auto refused = rows.forward("refused", "ipv4", "tcp", 21001, "192.0.2.50", 80);
    const ProcessOutcome real_restore = testing::run_checked("sh", {"-c", "command -v iptables-restore"});
    const testing::StandInDir tools;
    tools.add("iptables-restore",
              "#!/bin/sh\nbatch=$(mktemp)\ncat > \"$batch\"\n"
              "line=$(awk 'index($0, \"vtfwd-" + std::to_string(refused) + " \") { held = 1 } held && /^COMMIT/ { print NR; exit }' \"$batch\")\n"
              "if [ -n \"$line\" ]; then rm -f \"$batch\"; echo \"iptables-restore: line $line failed\" >&2; exit 1; fi\n" +
                  std::string(trim(real_restore.stdout_text())) + " \"$@\" < \"$batch\"\nstatus=$?\nrm -f \"$batch\"\nexit $status\n");
    // The kernel state is not wiped this time, so the rebuild meets the rules of the last run. The
    // exact count at the end would show any left twice.
    node_.stop();
    const auto restarted = std::chrono::steady_clock::now();
    // Only the service gets the changed PATH; the test's own calls keep using the real tools.
    node_.start_serving({{"VANTOREL_BPF_HELPER", engine_.file("vantorel-bpf")}, {"PATH", tools.path_first()}});
    EXPECT_EQ(node_.fetch("/admin/login?lang=en").status, 200);
    // Measured in the same way as `answered`, from just before the start to the first page, so
    // that the two can be compared. If the held start took 1.5 s, the bound below is 13 s.
    const std::chrono::duration<double> answered_again = std::chrono::steady_clock::now() - restarted;
    EXPECT_TRUE(NodeInstance::wait_until([&] { return node_.controls_rebuilt(); }, std::chrono::seconds(240)))
        << node_.service_output();
    // Includes the time between two looks at the rebuild, so it is an upper bound, and it is
    // printed as one.
    const std::chrono::duration<double> rebuilt = std::chrono::steady_clock::now() - restarted;
    std::cout << "[ figures  ] " << kForwards + 1 << " stored forwards, one refused: the panel answered "
              << answered_again.count() << " s after the restart, the rebuild was over within " << rebuilt.count()
              << " s\n";
    // Within seconds of a start whose rebuild is held (this machine's own start time): the
    // rebuild, however long it takes, is not waited for.
    EXPECT_LT(answered_again, answered * 2 + std::chrono::seconds(10));
    EXPECT_EQ(status("port_forward_rules", refused), "iptables refused the rule");
    EXPECT_NE(node_.service_output().find("port forward rule " + std::to_string(refused) +
                                          " skipped: iptables refused the rule\n"),
              std::string::npos)
        << node_.service_output();
    EXPECT_EQ(status("port_forward_rules", forward_), "applied ipv4 tcp:8080 -> 192.0.2.50:80");
    const auto nat = testing::saved_rules(ns_, "iptables-save", "nat");
    // A thousand forwards and the first one make 1001 rows with three rules each, 3003 lines.
    // Fewer would mean that the refused row took others with it.
    EXPECT_EQ(testing::count_containing(nat, "vtfwd-"), 3u * (kForwards + 1));
    // The blank ends the id, so that a tag such as vtfwd-10 does not match vtfwd-100.
    EXPECT_EQ(testing::count_containing(nat, "vtfwd-" + std::to_string(refused) + " "), 0u);
}

// The engine is removed before the start, so running it fails at once. The message has to reach
// the service's output as well as the row.
TEST_F(ServedControls, AFailingControlIsPrintedAndTheOthersStillStart) {
    std::remove(engine_.file("vantorel-bpf").c_str());
    start();
    EXPECT_NE(node_.service_output().find("source ip rules error: failed to execute " + engine_.file("vantorel-bpf")),
              std::string::npos)
        << node_.service_output();
    // The row holds the whole message with the system's reason: error 2 is the missing file.
    EXPECT_EQ(status("source_ip_rules", source_),
              "failed to execute " + engine_.file("vantorel-bpf") + ": No such file or directory (os error 2)");
    // Source rules come before forwards in the rebuild, as the held start above shows, so an
    // applied forward means that the failure did not end it.
    EXPECT_EQ(status("port_forward_rules", forward_), "applied ipv4 tcp:8080 -> 192.0.2.50:80");
    EXPECT_EQ(status("tcp_conn_limit", 1), "applied tcp conn limit of 5 per source ip on port 9443");
}

// Rows written straight into the tables, as an earlier version or a hand edit could leave them:
// each bad one is left out with its own line at start-up and its error on its row, while the
// valid ones work with real traffic; the panel's apply buttons do the same. A limit whose
// interface is not there waits for it, and applies whenever it (re)appears.
class ServedWithBadRows : public ::testing::Test {
protected:
    // Each bad row is wrong in one respect and has a valid row of the same control beside it, so a
    // test can tell a row left out from a control that failed.
    void SetUp() override {
        password_ = node_.init()["password"];
        testing::join_namespaces(ns_, "cvn0", {"10.77.1.1/24"}, far_, "cvf0", {"10.77.1.2/24"});
        testing::install_stand_in_engine(engine_.file("vantorel-bpf"));
        testing::write_text_file(engine_.file("reply"), "[]");

        testing::ControlRows rows(node_.db_path());
        watcher_ = rows.watcher("ipv4", "input", "tcp", node_.port());
        bad_watcher_ = rows.watcher("ipv4", "input", "tcp", node_.port(), "10.0.0.300");
        // IPv6 has no bad row of its own. It shows whether an error among the IPv4 rows stays with
        // IPv4.
        v6_watcher_ = rows.watcher("ipv6", "input", "tcp", node_.port());
        limit_ = rows.speed_limit("cvn0", "tcp", kIperfPort, 8, "mbps");
        // No interface of this name exists yet; the end of the test creates it.
        later_limit_ = rows.speed_limit("cvlater0", "tcp", 5202, 8, "mbps");
        float_limit_ = rows.speed_limit("cvn0", "tcp", 5203, 1, "mbps");
        // The number is beyond SQLite's largest integer, 9223372036854775807, so the column ends
        // up holding a floating-point value. It is set by an UPDATE because the row is first
        // written with an ordinary rate.
        rows.sql("UPDATE speed_limits SET rate_value = 18446744073709551615 WHERE id = " +
                 std::to_string(float_limit_) + ";");
        forward_ = rows.forward("far", "ipv4", "tcp", 8080, "10.77.1.2", 8000);
        pending_forward_ = rows.forward("named", "ipv4", "tcp", 8090, "no such host", 8000);
        source_ = rows.source_rule("peer", "ipv4", "198.51.100.20", "203.0.113.7");
        bad_source_ = rows.source_rule("named", "ipv4", "peer.example", "203.0.113.7");
        // Values no kernel can carry: names whose UTF-8 holds 0xA0, a blank to the kernel, a
        // forward's source filter no connection comes from, and a source-address rule's source in
        // 0.0.0.0/8.
        dagger_limit_ = rows.speed_limit("a\u2020b", "tcp", 5204, 1, "mbps");
        // In UTF-8, U+0660 is D9 A0 and the U+2020 of the rows named dagger is E2 80 A0, so both
        // names hold the byte A0.
        digit_forward_ = rows.forward("digit", "ipv4", "tcp", 8092, "10.77.1.2", 8000, "x\u0660");
        any_forward_ = rows.forward("any", "ipv4", "tcp", 8091, "10.77.1.2", 8000, "", "0.0.0.0");
        // Both addresses are usable; the interface name alone makes the row bad.
        dagger_source_ = rows.source_rule("dagger", "ipv4", "198.51.100.21", "203.0.113.7", "", true, "a\u2020b");
        martian_source_ = rows.source_rule("martian", "ipv4", "198.51.100.22", "0.0.0.9");
        node_.sql("INSERT INTO checks (check_id, label, kind, enabled, public_visible, display_group, group_logo_url,"
                  " group_logo_shape, check_json, created_at_unix, updated_at_unix) VALUES ('panel', 'Panel', 'tcp', 1, 0,"
                  " '', '', 'rounded', '{\"kind\":\"tcp\",\"id\":\"panel\",\"target\":\"127.0.0.1\",\"port\":" +
                  std::to_string(node_.port()) + ",\"interval_secs\":10}', 1, 0);");
        // Stands behind the valid forward: whoever reaches port 8080 on the node should be
        // answered with this text from the far side.
        far_listener_ = testing::start_listener(far_, {"text", "8000", "through the forward"}, 8000);
    }

    std::string status(const std::string& table, std::int64_t id) const {
        return node_.rows("SELECT last_status FROM " + table + " WHERE id = " + std::to_string(id) + ";")[0]["last_status"];
    }

    // What the far side receives through the forward on the node's port; -1 when nothing answers.
    int bytes_through_forward(std::uint16_t port) const {
        // Runs in the far namespace, because the forward has to be met by a connection coming in
        // from outside.
        const auto outcome =
            far_.run(testing::kSystemPython, {testing::net_peer_script(), "fetch", "10.77.1.1", std::to_string(port)});
        // The script prints JSON with the number of bytes it received. A failed run gives -1,
        // which cannot be confused with an empty answer of 0 bytes.
        return outcome.succeeded() ? nlohmann::json::parse(outcome.stdout_bytes)["bytes"].get<int>() : -1;
    }

    std::uint64_t watched_bytes() const {
        return node_.rows("SELECT total_bytes FROM traffic_watchers WHERE id = " + std::to_string(watcher_) + ";")[0]
            ["total_bytes"].get<std::uint64_t>();
    }

    // Posts a form with the session; the flash of the redirect.
    std::string submit(const std::string& path, const std::vector<std::string>& fields) {
        // The empty --data makes curl send a POST even without fields, as the apply buttons do.
        std::vector<std::string> args{"-b", cookie_, "--data", ""};
        for (const std::string& field : fields) args.insert(args.end(), {"--data-urlencode", field});
        const testing::HttpAnswer answer = node_.fetch(path, args);
        EXPECT_EQ(answer.status, 302) << path;
        const std::string location = answer.header("Location");
        const std::size_t flash = location.find("flash=");
        return flash == std::string::npos ? "" : location.substr(flash + 6);
    }

    // Every valid row at work: a connection through the forward, counted watcher bytes, and
    // a shaped rate within a fifth of the limit.
    void expect_valid_rows_working() {
        // The text is 19 bytes long, so a full answer gives 19.
        EXPECT_EQ(bytes_through_forward(8080), static_cast<int>(std::string("through the forward").size()));
        // A rebuild restarts the counts, so first a new reading, then one that grew from it.
        const std::uint64_t before = watched_bytes();
        // Keeps the reading that passed the first wait, so the second wait asks for growth within
        // one run of the counter and not across a rebuild.
        std::uint64_t first = 0;
        for (int i = 0; i < 3; ++i) node_.curl({"-o", "/dev/null"}, "/status.json");
        EXPECT_TRUE(NodeInstance::wait_until([&] { return (first = watched_bytes()) > 0 && first != before; },
                                             std::chrono::seconds(60)))
            << node_.service_output();
        for (int i = 0; i < 3; ++i) node_.curl({"-o", "/dev/null"}, "/status.json");
        EXPECT_TRUE(NodeInstance::wait_until([&] { return watched_bytes() > first; }, std::chrono::seconds(60)))
            << node_.service_output();
        // The limit shapes what leaves cvn0, so the far side measures a download. A fifth either
        // way of 8 Mbit/s allows 6.4 to 9.6.
        const double shaped = testing::fastest_iperf3_download_bps(far_, "10.77.1.1", kIperfPort, 8e6 * 0.8);
        std::cout << "iperf3 through the served 8 mbit limit: " << shaped / 1e6 << " Mbit/s\n";
        EXPECT_GE(shaped, 8e6 * 0.8);
        EXPECT_LE(shaped, 8e6 * 1.2);
    }

    static constexpr std::uint16_t kIperfPort = 5201;  // the iperf3 daemon that serve starts
    // Both namespaces come before node_ and far_listener_, which run inside them and have to be
    // gone first.
    NetworkNamespace ns_, far_;
    NodeInstance node_{&ns_};
    testing::TempDir engine_;
    std::string password_, cookie_;
    std::unique_ptr<testing::BackgroundProcess> far_listener_;
    std::int64_t watcher_ = 0, bad_watcher_ = 0, v6_watcher_ = 0, limit_ = 0, later_limit_ = 0, float_limit_ = 0,
                 forward_ = 0, pending_forward_ = 0, source_ = 0, bad_source_ = 0, dagger_limit_ = 0, digit_forward_ = 0,
                 any_forward_ = 0, dagger_source_ = 0, martian_source_ = 0;
};

TEST_F(ServedWithBadRows, BadRowsAreLeftOutAtStartAndAtApplyWhileTheValidOnesWork) {
    // Read before the start, since the start already applies the limit on cvn0. The deletes near
    // the end are compared with it.
    const std::string qdiscs_before = testing::must_run(ns_, "tc", {"qdisc", "show", "dev", "cvn0"});
    node_.start({{"VANTOREL_BPF_HELPER", engine_.file("vantorel-bpf")}});
    // Needs the running service; every submit() below sends this cookie.
    cookie_ = node_.admin_session_cookie(password_);

    const std::string watcher_error =
        "traffic watcher source IP must be an address, a network such as 198.51.100.0/24, or * for any";
    // A missing interface is a state and not an error, so this text appears on the row but in no
    // skipped line.
    const std::string waiting = "waiting for interface cvlater0";
    const std::string float_error = "speed limit rate must be a whole number from 1 to 1000000 mbps";
    const std::string forward_error = "forward rule 'named' needs a literal target IP address";
    const std::string source_error = "source ip rule 'named' has an invalid destination ip";
    const std::string dagger_limit_error = "speed limit interface name is not a valid interface name";
    const std::string digit_forward_error = "forward rule 'digit' has an invalid interface name";
    const std::string any_forward_error = "forward rule 'any' cannot take connections from the unspecified address "
                                          "0.0.0.0: no connection comes from it; leave the source empty for any source";
    const std::string dagger_source_error = "source ip rule 'dagger' has an invalid interface name";
    const std::string martian_source_error = "source ip rule 'martian' has a source ip no peer can answer: 0.0.0.9";
    const std::string output = node_.service_output();
    // The newline is part of the search, so the message must end there with nothing added to it.
    for (const std::string& line :
         {"traffic watcher " + std::to_string(bad_watcher_) + " skipped: " + watcher_error,
          "speed limit " + std::to_string(float_limit_) + " skipped: " + float_error,
          "speed limit " + std::to_string(dagger_limit_) + " skipped: " + dagger_limit_error,
          "port forward rule " + std::to_string(pending_forward_) + " skipped: " + forward_error,
          "port forward rule " + std::to_string(digit_forward_) + " skipped: " + digit_forward_error,
          "port forward rule " + std::to_string(any_forward_) + " skipped: " + any_forward_error,
          "source ip rule " + std::to_string(bad_source_) + " skipped: " + source_error,
          "source ip rule " + std::to_string(dagger_source_) + " skipped: " + dagger_source_error,
          "source ip rule " + std::to_string(martian_source_) + " skipped: " + martian_source_error})
        EXPECT_NE(output.find(line + "\n"), std::string::npos) << line << "\n" << output;
    EXPECT_EQ(status("speed_limits", dagger_limit_), dagger_limit_error) << "never waiting for an interface";
    EXPECT_EQ(status("port_forward_rules", digit_forward_), digit_forward_error);
    EXPECT_EQ(status("port_forward_rules", any_forward_), any_forward_error);
    EXPECT_EQ(status("source_ip_rules", dagger_source_), dagger_source_error);
    EXPECT_EQ(status("source_ip_rules", martian_source_), martian_source_error);
    // Bad rows have their own lines; none of them may turn into a failure of the whole control.
    for (const char* control : {"traffic watcher rules error", "speed limits error", "tcp conn limit error",
                                "source ip rules error", "port forward rules error"})
        EXPECT_EQ(output.find(control), std::string::npos) << output;
    EXPECT_EQ(status("traffic_watchers", bad_watcher_), watcher_error);
    EXPECT_EQ(status("traffic_watchers", v6_watcher_), "active") << "IPv6 is rebuilt whatever IPv4's rows hold";
    EXPECT_EQ(status("speed_limits", later_limit_), waiting);
    // The waiting limit must not be printed at all, under its id or as skipped.
    EXPECT_EQ(output.find("speed limit " + std::to_string(later_limit_)), std::string::npos) << output;
    EXPECT_EQ(status("speed_limits", float_limit_), float_error);
    EXPECT_EQ(status("port_forward_rules", pending_forward_), forward_error);
    EXPECT_EQ(status("source_ip_rules", bad_source_), source_error);
    EXPECT_EQ(status("source_ip_rules", source_), "active");
    // The bad destination must be left out before the engine is asked, and not merely refused by
    // it.
    EXPECT_EQ(testing::read_text_file(engine_.file("request")).find("peer.example"), std::string::npos);
    expect_valid_rows_working();

    // The apply buttons leave the same rows out, and say so.
    EXPECT_EQ(submit("/admin/controls/apply-speed-limits", {}), "speed_limits_skipped");
    // The flash ends in "skipped" instead of "applied" because bad rows are still stored. The same
    // is expected of each of the three apply buttons.
    EXPECT_EQ(submit("/admin/controls/apply-forward-rules", {}), "forward_rules_skipped");
    EXPECT_EQ(submit("/admin/source-ip/apply", {}), "source_ip_rules_skipped");
    // A new watcher can be saved and takes effect although the bad one is still in the table.
    EXPECT_EQ(submit("/admin/traffic-watchers/save", {"label=more", "family=any", "direction=input", "protocol=tcp",
                                                      "source_ip=*", "target_port=8443"}),
              "watcher_saved");
    // Fetched after the save, so it shows that the bad watcher keeps its error through another
    // rebuild.
    const std::string page = node_.fetch("/admin/enterprise?lang=en", {"-b", cookie_}).body;
    EXPECT_NE(page.find(watcher_error), std::string::npos) << "the bad watcher's row shows its error";
    EXPECT_NE(page.find(waiting), std::string::npos);
    EXPECT_NE(node_.fetch("/admin/forwarding?lang=en", {"-b", cookie_})
                  .body.find("forward rule &#39;named&#39; needs a literal target IP address"),
              std::string::npos);
    // U+200C is the invisible non-joiner inside Persian words. It is written as an escape to make
    // it visible in the source, and the text is found only if it stands in the same places.
    EXPECT_NE(node_.fetch("/admin/forwarding?lang=fa", {"-b", cookie_})
                  .body.find("نمی\u200cتواند اتصال\u200cها را از نشانی نامشخص"),
              std::string::npos)
        << "the row left out for its source shows why, in Persian";
    // Checked again because the applies and the save rebuilt the rules that were working before.
    expect_valid_rows_working();

    // Rows no kernel can carry stay deletable.
    EXPECT_EQ(submit("/admin/speed-limits/delete", {"rule_id=" + std::to_string(dagger_limit_)}), "speed_limit_deleted");
    EXPECT_EQ(submit("/admin/forward-rules/delete", {"rule_id=" + std::to_string(digit_forward_)}), "forward_rule_deleted");
    EXPECT_EQ(submit("/admin/forward-rules/delete", {"rule_id=" + std::to_string(any_forward_)}), "forward_rule_deleted");
    EXPECT_EQ(submit("/admin/source-ip/delete", {"source_ip_id=" + std::to_string(dagger_source_)}), "source_ip_deleted");
    // Collects what is left of the four deleted rows from three tables in one query, so an empty
    // result covers them all.
    EXPECT_EQ(node_.rows("SELECT id FROM speed_limits WHERE id = " + std::to_string(dagger_limit_) +
                         " UNION ALL SELECT id FROM port_forward_rules WHERE id IN (" + std::to_string(digit_forward_) +
                         ", " + std::to_string(any_forward_) + ") UNION ALL SELECT id FROM source_ip_rules WHERE id = " +
                         std::to_string(dagger_source_) + ";")
                  .size(),
              0u);

    // Deleting the working forward while the other one is pending: its port stops answering.
    EXPECT_EQ(submit("/admin/forward-rules/delete", {"rule_id=" + std::to_string(forward_)}), "forward_rule_deleted");
    // Nothing on the node itself answers on 8080, so the connection fails once the forward is
    // gone.
    EXPECT_EQ(bytes_through_forward(8080), -1);
    // The pending forward is still stored but has no rules, so no tag of any forward may remain.
    EXPECT_EQ(testing::count_containing(testing::saved_rules(ns_, "iptables-save", "nat"), "vtfwd-"), 0u);

    // Deleting the interface's last limit leaves its queueing disciplines as they were.
    EXPECT_EQ(submit("/admin/speed-limits/delete", {"rule_id=" + std::to_string(limit_)}), "speed_limit_deleted");
    // The limit with the oversized rate still names cvn0. It was never applied, yet its row keeps
    // the interface from being restored.
    EXPECT_NE(testing::must_run(ns_, "tc", {"qdisc", "show", "dev", "cvn0"}), qdiscs_before)
        << "another limit of the interface is still stored";
    EXPECT_EQ(submit("/admin/speed-limits/delete", {"rule_id=" + std::to_string(float_limit_)}), "speed_limit_deleted");
    // That was the last row for cvn0, as the dagger limit names another interface, so the original
    // state has to be back.
    EXPECT_EQ(testing::must_run(ns_, "tc", {"qdisc", "show", "dev", "cvn0"}), qdiscs_before);

    // The waiting limit's interface comes, goes and comes again, as a tunnel's does.
    const std::string applied = "applied egress speed limit of 8mbit on cvlater0 port 5202";
    // Looks in the kernel, as the status could say "applied" without a class being there. tc
    // prints the rate of 8 mbps as 8Mbit.
    const auto shaped = [&] {
        return ns_.run("tc", {"class", "show", "dev", "cvlater0"}).stdout_text().find("rate 8Mbit") != std::string::npos;
    };
    // Nothing is posted in this loop: the service has to notice the interface by itself. The
    // second round shows that a limit which was applied and lost its interface can be applied
    // again.
    for (int round = 0; round < 2; ++round) {
        testing::must_run(ns_, "ip", {"link", "add", "cvlater0", "type", "veth", "peer", "name", "cvlater1"});
        EXPECT_TRUE(NodeInstance::wait_until([&] { return status("speed_limits", later_limit_) == applied; },
                                             std::chrono::seconds(60)))
            << status("speed_limits", later_limit_);
        EXPECT_TRUE(shaped()) << round;
        // Deleting one end of a veth pair removes the other as well, so the next round can use
        // both names again.
        testing::must_run(ns_, "ip", {"link", "delete", "cvlater0"});
        EXPECT_TRUE(NodeInstance::wait_until([&] { return status("speed_limits", later_limit_) == waiting; },
                                             std::chrono::seconds(60)))
            << status("speed_limits", later_limit_);
    }
}

}  // namespace
}  // namespace castellavor
