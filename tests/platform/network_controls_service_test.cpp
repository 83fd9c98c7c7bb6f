// The real service in a namespace: every stored network control is in place after start-up,
// and again after the process was killed (-9) and its kernel state wiped as a reboot would.

#include "platform/control_rows.hpp"
#include "platform/network_lab.hpp"
#include "platform/speed_limits.hpp"
#include "platform/stand_in_engine.hpp"
#include "support/node_instance.hpp"

#include <gtest/gtest.h>

namespace castellavor {
namespace {

using testing::NetworkNamespace;
using testing::NodeInstance;

class ServedControls : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to come first: the rows below go into this node's database and use its port.
        node_.init();
        // Gives tc a device with a known name to shape. It lives only in the test's namespace, so
        // the host's interfaces are not touched.
        testing::must_run(ns_, "ip", {"link", "add", "cvshaped0", "type", "veth", "peer", "name", "cvshaped1"});
        testing::must_run(ns_, "ip", {"link", "set", "cvshaped0", "up"});
        testing::install_stand_in_engine(engine_.file("vantorel-bpf"));
        testing::write_text_file(engine_.file("reply"), "[]");

        testing::ControlRows rows(node_.db_path());
        // The watcher counts the service's own port, so fetching a page from the service is enough
        // to raise its byte count.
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

    // Both starts go through here, so the restarted process gets the same engine path as the first
    // one.
    void start() { node_.start({{"VANTOREL_BPF_HELPER", engine_.file("vantorel-bpf")}}); }

    std::string status(const std::string& table, std::int64_t id) const {
        // Indexes the first row without a check, so the id must exist. The connection limit keeps
        // its single row under id 1.
        return node_.rows("SELECT last_status FROM " + table + " WHERE id = " + std::to_string(id) + ";")[0]["last_status"];
    }

    // Everything the five controls put in place, in the kernel and in the rows.
    void expect_all_in_place() {
        const auto v4_filter = testing::saved_rules(ns_, "iptables-save", "filter");
        // Exact counts, not mere presence, so that a restart which added a second copy of a rule
        // would fail the test.
        EXPECT_EQ(testing::count_containing(v4_filter, "vtwatch-" + std::to_string(watcher_)), 1u);
        EXPECT_EQ(testing::count_containing(v4_filter, "connlimit"), 1u);
        EXPECT_EQ(testing::count_containing(testing::saved_rules(ns_, "ip6tables-save", "filter"), "connlimit"), 1u);
        // Counts the nat table alone. The chain CASTELLAVOR_FWD_ALLOW is in the filter table and
        // plays no part in the three.
        EXPECT_EQ(testing::count_containing(testing::saved_rules(ns_, "iptables-save", "nat"),
                                            "vtfwd-" + std::to_string(forward_)), 3u);
        const std::string class_id = speed_limit_handles(limit_).value().class_id;
        // The blank after the class id stops a longer id that begins with the same digits from
        // matching.
        EXPECT_NE(testing::must_run(ns_, "tc", {"class", "show", "dev", "cvshaped0"}).find("class htb " + class_id + " "),
                  std::string::npos);
        EXPECT_EQ(status("speed_limits", limit_), "applied egress speed limit of 2mbit on cvshaped0 port 8443");
        EXPECT_EQ(status("tcp_conn_limit", 1), "applied tcp conn limit of 5 per source ip on port 9443");
        EXPECT_EQ(status("port_forward_rules", forward_), "applied ipv4 tcp:8080 -> 192.0.2.50:80");
        EXPECT_EQ(status("source_ip_rules", source_), "active");
        EXPECT_NE(testing::read_text_file(engine_.file("request")).find("\"destination_ip\":\"198.51.100.20\""),
                  std::string::npos);
    }

    // What a reboot leaves: empty own chains, no shaping, rows as they were stored.
    void wipe_kernel_state() {
        for (const char* tool : {"iptables", "ip6tables"}) {
            for (const char* chain : {"CASTELLAVOR_STATS_IN", "CASTELLAVOR_STATS_OUT", "CASTELLAVOR_GUARD",
                                      "CASTELLAVOR_FWD_ALLOW"})
                testing::must_run(ns_, tool, {"-F", chain});
            for (const char* chain : {"CASTELLAVOR_FWD_PRE", "CASTELLAVOR_FWD_OUT", "CASTELLAVOR_FWD_POST"})
                testing::must_run(ns_, tool, {"-t", "nat", "-F", chain});
        }
        // Deleting the root qdisc also removes the classes and filters below it.
        testing::must_run(ns_, "tc", {"qdisc", "del", "dev", "cvshaped0", "root"});
        // The statuses are reset so that the texts checked after the restart must have been
        // written by the second start. total_bytes is left as it was, which is why the caller has
        // to pass the old reading on.
        node_.sql("UPDATE speed_limits SET applied = 0, last_status = 'pending';"
                  "UPDATE tcp_conn_limit SET last_status = 'not_applied';"
                  "UPDATE port_forward_rules SET last_status = 'pending';"
                  "UPDATE source_ip_rules SET last_status = 'pending';");
        // Otherwise the file from the first run would satisfy the check for the engine's request
        // after the restart.
        std::remove(engine_.file("request").c_str());
    }

    std::uint64_t watched_bytes() const {
        return node_.rows("SELECT total_bytes FROM traffic_watchers WHERE id = " + std::to_string(watcher_) + ";")[0]
            ["total_bytes"].get<std::uint64_t>();
    }

    void visit_panel(int times) {
        for (int i = 0; i < times; ++i) node_.curl({"-o", "/dev/null"}, "/status.json");
    }

    // Waits for a reading other than `than` (and above 0), then, after more traffic, a higher
    // one: the cycle reads without rebuilding, so the counts only grow.
    void expect_counting_from(std::uint64_t than) {
        visit_panel(3);
        std::uint64_t first = 0;
        // The test is for a different value, not a higher one, because wiped counters begin again
        // and may be read below the old total. The assignment inside the condition keeps the
        // reading that ended the wait, for the comparison further down. Forty seconds leave room
        // for several ten-second cycles.
        ASSERT_TRUE(NodeInstance::wait_until([&] { return (first = watched_bytes()) > 0 && first != than; },
                                             std::chrono::seconds(40)))
            << node_.service_output();
        visit_panel(3);
        ASSERT_TRUE(NodeInstance::wait_until([&] { return watched_bytes() > first; }, std::chrono::seconds(40)))
            << node_.service_output();
    }

    NetworkNamespace ns_;
    // The node holds a pointer to the namespace, so `ns_` is declared first and is destroyed after
    // it.
    NodeInstance node_{&ns_};
    testing::TempDir engine_;
    std::int64_t watcher_ = 0, limit_ = 0, forward_ = 0, source_ = 0;
};

TEST_F(ServedControls, EveryStoredControlIsRebuiltAfterAKillAndRestart) {
    start();
    expect_all_in_place();
    expect_counting_from(0);
    // These are the prefixes the service prints when a control or a monitor cycle fails. The
    // search comes after the counting, so cycles that have already run are covered too.
    for (const char* line : {"traffic watcher rules error", "speed limits error", "tcp conn limit error",
                             "source ip rules error", "port forward rules error", "monitor cycle error"})
        EXPECT_EQ(node_.service_output().find(line), std::string::npos) << node_.service_output();

    // Read before the kill, as the stored total outlives the process and would otherwise pass for
    // a fresh reading.
    const std::uint64_t before_kill = watched_bytes();
    node_.stop();  // SIGKILL
    // The wipe belongs between stop and start: the service must not be running while its chains
    // are emptied, and must find them empty when it comes back.
    wipe_kernel_state();
    start();
    expect_all_in_place();
    expect_counting_from(before_kill);
}

TEST_F(ServedControls, AFailingControlIsPrintedAndTheOthersStillStart) {
    // Only the file goes. The environment still names its path, so the service tries to run it and
    // prints the failure.
    std::remove(engine_.file("vantorel-bpf").c_str());
    start();
    EXPECT_NE(node_.service_output().find("source ip rules error: failed to execute " + engine_.file("vantorel-bpf")),
              std::string::npos)
        << node_.service_output();
    // The failed control keeps its stored "pending", while the two below reach their applied texts
    // in the same start.
    EXPECT_EQ(status("source_ip_rules", source_), "pending");
    EXPECT_EQ(status("port_forward_rules", forward_), "applied ipv4 tcp:8080 -> 192.0.2.50:80");
    EXPECT_EQ(status("tcp_conn_limit", 1), "applied tcp conn limit of 5 per source ip on port 9443");
}

}  // namespace
}  // namespace castellavor
