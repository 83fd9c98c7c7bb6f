/*
 * Runs reapply_network_controls over one database holding rows for five controls: traffic
 * watchers, speed limits, the TCP connection limit, source IP rules and port forwards. The fixture
 * stores the rows and the engine's paths, and each test supplies a runner that records commands
 * instead of running them. The tests then compare the printed error text, the recorded commands
 * and the last_status the run left in each row. Canned failures must be set on a recorder before
 * the call that uses it.
 */
#include "network_controls/control_rows.hpp"
#include "network_controls/network_controls_startup.hpp"
#include "network_controls/recording_runner.hpp"
#include "network_controls/stand_in_engine.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace castellavor {
namespace {

using testing::ControlRows;
using testing::RecordingRunner;
using testing::TempDir;

class StartupControls : public ::testing::Test {
protected:
    void SetUp() override {
        testing::install_stand_in_engine(engine_dir_.file("vantorel-bpf"));
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without
        // the engine key.
        ASSERT_TRUE(ensure_source_ip_engine_key(data_.path()));
        setup_.program_dir = engine_dir_.path();
        // The fixture puts nothing at this path, so the engine that runs is the one in
        // program_dir.
        setup_.installed_engine = engine_dir_.file("absent");
        setup_.key_file = data_.file(".engine.key");
        watcher_ = rows_.watcher("ipv4", "input", "tcp", 443);
        // "bps" is not one of the units bad_unit_ lists, so this row is stored but skipped on
        // apply.
        broken_limit_ = rows_.speed_limit("lo", "tcp", 80, 1, "bps");
        waiting_limit_ = rows_.speed_limit("cvgone0", "tcp", 82, 1, "mbit");
        limit_ = rows_.speed_limit("lo", "tcp", 81, 1, "mbit");
        rows_.tcp_limit(true, 9443, 5);
        source_ = rows_.source_rule("peer", "ipv4", "198.51.100.20", "203.0.113.7");
        forward_ = rows_.forward("web", "ipv4", "tcp", 8080, "192.0.2.50", 80);
    }

    // The engine's reply as the recording runner gives it: no per-rule outcomes.
    std::string reapply(RecordingRunner& record) {
        record.print(engine_dir_.file("vantorel-bpf"), "[]");
        std::ostringstream errors;
        reapply_network_controls(rows_.db(), setup_, errors, record.runner());
        return errors.str();
    }

    std::string status_of(const std::string& table, std::int64_t id) {
        // The JSON value converts to std::string on return, which throws if the column is not
        // text.
        return rows_.rows("SELECT last_status FROM " + table + " WHERE id = " + std::to_string(id) + ";")[0]["last_status"];
    }

    TempDir engine_dir_, data_;
    SourceIpEngineSetup setup_;
    ControlRows rows_;
    std::int64_t watcher_ = 0, broken_limit_ = 0, waiting_limit_ = 0, limit_ = 0, source_ = 0, forward_ = 0;
    const std::string bad_unit_ = "speed limit rate unit must be kbps, mbps or gbps";
};

TEST_F(StartupControls, AllFiveApplyInOrderAndOnlyTheSkippedRowPrintsALine) {
    RecordingRunner record;
    EXPECT_EQ(reapply(record), "speed limit " + std::to_string(broken_limit_) + " skipped: " + bad_unit_ + "\n");
    const auto lines = record.lines();
    // Gives the index of the first recorded line holding the needle, or lines.size() when none
    // does: with 3 lines and no match, 3.
    const auto first = [&](const std::string& needle) {
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find(needle) != std::string::npos) return i;
        return lines.size();
    };
    EXPECT_LT(first("vtwatch-"), first("tc "));
    EXPECT_LT(first("tc "), first("connlimit"));
    EXPECT_LT(first("connlimit"), first("vantorel-bpf"));
    EXPECT_LT(first("vantorel-bpf"), first("vtfwd-"));
    // A missing needle yields lines.size(), which could satisfy the right side of a comparison
    // above. Bounding the last index closes that gap: the chain rises strictly, so all five were
    // found.
    EXPECT_LT(first("vtfwd-"), lines.size());
    EXPECT_EQ(status_of("speed_limits", broken_limit_), bad_unit_);
    EXPECT_EQ(status_of("speed_limits", waiting_limit_), "waiting for interface cvgone0") << "no failure: no line";
    EXPECT_EQ(status_of("speed_limits", limit_), "applied egress speed limit of 1mbit on lo port 81");
    EXPECT_EQ(status_of("tcp_conn_limit", 1), "applied tcp conn limit of 5 per source ip on port 9443");
    EXPECT_EQ(status_of("source_ip_rules", source_), "active");
    EXPECT_EQ(status_of("port_forward_rules", forward_), "applied ipv4 tcp:8080 -> 192.0.2.50:80");
}

TEST_F(StartupControls, EachFailurePrintsItsLineAndTheOthersStillRun) {
    RecordingRunner record;
    // Only "watch refused" is expected to survive in the status: the tool's name and version
    // before it and the second line are dropped.
    record.fail("iptables-restore < -A CASTELLAVOR_STATS_IN", "iptables-restore v1.8.9 (nf_tables): watch refused\n"
                                                              "Error occurred at line: 4");
    record.fail("iptables-restore < -A CASTELLAVOR_GUARD", "guard refused");
    // A failing -C means the jump is not in place yet, which leads to the -I that the next line
    // makes fail.
    record.fail("ip6tables -t nat -C", "");
    record.fail("ip6tables -t nat -I", "no nat table");
    testing::write_text_file(engine_dir_.file("exit"), "1");
    testing::write_text_file(engine_dir_.file("stderr"), "busy");
    // The engine runs as a real process here; the recording runner hands it on.
    const ProcessRunner recorded = record.runner();
    const ProcessRunner runner = [&](const ProcessRequest& request) {
        return request.program.ends_with("vantorel-bpf") ? run_process(request) : recorded(request);
    };
    std::ostringstream errors;
    reapply_network_controls(rows_.db(), setup_, errors, runner);
    // "skipped" lines name a single row, while "error" lines report a whole control.
    EXPECT_EQ(errors.str(), "traffic watcher " + std::to_string(watcher_) + " skipped: iptables refused the rule: "
                            "watch refused\n"
                            "speed limit " + std::to_string(broken_limit_) + " skipped: " + bad_unit_ + "\n"
                            "tcp conn limit error: iptables-restore: guard refused\n"
                            "source ip rules error: " + engine_dir_.file("vantorel-bpf") + ": busy\n"
                            "port forward rules error: ip6tables: no nat table\n");
    // Both commands belong to controls that run after a failed one, so finding them shows the run
    // went on.
    EXPECT_GT(testing::count_containing(record.lines(), "tc filter replace"), 0u);
    EXPECT_GT(testing::count_containing(record.lines(), "iptables-restore < -A CASTELLAVOR_FWD_PRE"), 0u);
    EXPECT_EQ(status_of("traffic_watchers", watcher_), "iptables refused the rule: watch refused");
    EXPECT_EQ(status_of("tcp_conn_limit", 1), "iptables-restore: guard refused");
    EXPECT_EQ(status_of("source_ip_rules", source_), engine_dir_.file("vantorel-bpf") + ": busy");
    // IPv6 failing leaves the IPv4 rule in force.
    EXPECT_EQ(status_of("port_forward_rules", forward_), "applied ipv4 tcp:8080 -> 192.0.2.50:80");

    // A table that cannot be read is a failure of its control alone.
    rows_.sql("DROP TABLE traffic_watchers; DROP TABLE speed_limits;");
    RecordingRunner fine;
    // The recorder answers for the engine here, so the "exit" file written above has no effect and
    // the other three controls print nothing.
    const std::string printed = reapply(fine);
    EXPECT_TRUE(printed.starts_with("traffic watcher rules error: ")) << printed;
    // The leading newline requires this message to start a line of its own after the watcher
    // error.
    EXPECT_NE(printed.find("\nspeed limits error: "), std::string::npos) << printed;
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 2);
}

}  // namespace
}  // namespace castellavor
