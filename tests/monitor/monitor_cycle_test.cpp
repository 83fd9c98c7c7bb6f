#include "monitor/check_runner.hpp"
#include "monitor/monitor_cycle.hpp"

#include "support/program_stand_ins.hpp"
#include "support/scoped_environment.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

CheckResult result_with(CheckStatus status) {
    CheckResult result;
    result.status = status;
    return result;
}

std::vector<CheckResult> results_of(int up, int degraded, int down) {
    std::vector<CheckResult> results;
    for (int i = 0; i < up; ++i) results.push_back(result_with(CheckStatus::up));
    for (int i = 0; i < degraded; ++i) results.push_back(result_with(CheckStatus::degraded));
    for (int i = 0; i < down; ++i) results.push_back(result_with(CheckStatus::down));
    return results;
}

TEST(MonitorLoop, WaitAfterACycle) {
    struct Case {
        std::optional<uint64_t> interval;
        uint64_t elapsed;
        uint64_t wait;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 3, 27}, {60, 75, 1}, {60, 0, 60}, {5, 0, 10}, {10, 10, 1}, {std::nullopt, 0, 30}, {300, 299, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(monitor_wait_secs(c.interval, c.elapsed), c.wait) << c.interval.value_or(0) << " " << c.elapsed;
}

TEST(MonitorCycle, OverallStatus) {
    struct Case {
        int up, degraded, down;
        std::string overall;
    };
    const std::vector<Case> cases = {
        {0, 0, 0, "up"},       {3, 0, 0, "up"},       {1, 0, 1, "down"},     {2, 0, 1, "degraded"},
        {0, 3, 0, "degraded"}, {2, 0, 2, "down"},     {3, 1, 1, "degraded"}, {0, 1, 1, "down"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(overall_status_of_results(results_of(c.up, c.degraded, c.down)), c.overall)
            << c.up << "/" << c.degraded << "/" << c.down;
}

TEST(MonitorCycle, SummaryJsonHasSortedCompactCounts) {
    const std::string json = build_snapshot_summary_json(results_of(2, 0, 1)).value();
    const std::string prefix = R"({"degraded_checks":0,"down_checks":1,"observed_at_unix":)";
    ASSERT_TRUE(json.starts_with(prefix)) << json;
    EXPECT_TRUE(json.ends_with(R"(,"total_checks":3,"up_checks":2})")) << json;
    const SnapshotSummary summary = summarize_results(results_of(1, 2, 3), 42);
    EXPECT_EQ(summary, (SnapshotSummary{42, 6, 1, 2, 3}));
}

TEST(MonitorCycle, IntervalIsTheSmallestOfTheChecksAtLeastTen) {
    const auto definitions = [](std::vector<std::string> intervals) {
        std::vector<CheckDefinition> list;
        for (const auto& interval : intervals)
            list.push_back(parse_check_definition(R"({"kind":"icmp","id":"x","target":"t","interval_secs":)" +
                                                  interval + "}")
                               .value());
        return list;
    };
    EXPECT_EQ(cycle_interval_secs({}), 60u);
    EXPECT_EQ(cycle_interval_secs(definitions({"5", "30", "300"})), 10u);
    EXPECT_EQ(cycle_interval_secs(definitions({"45", "30"})), 30u);
}

TEST(MonitorCycle, StoredRowsSelectionAndParsing) {
    const auto row = [](std::string id, bool enabled, std::string json) {
        StoredCheck check;
        check.check_id = std::move(id);
        check.enabled = enabled;
        check.check_json = std::move(json);
        return check;
    };
    const StoredCheck on = row("on", true, R"({"kind":"icmp","id":"on","target":"h"})");
    const StoredCheck off = row("off", false, "not json");
    const StoredCheck broken = row("broken", true, "{");
    const auto runnable = select_runnable_checks({off, on});
    ASSERT_EQ(runnable.size(), 1u);
    EXPECT_EQ(parse_stored_check_definitions(runnable).value().size(), 1u);
    EXPECT_EQ(parse_stored_check_definitions({on, broken}).error(),
              "failed to parse check broken from database: EOF while parsing an object at line 1 column 1");
}

// The entries of a monitor go with its row: a swap keeps each with its own monitor, a deleted
// monitor's go, a key of no known row stays unless a moved monitor took it.
TEST(MonitorCycle, StateEntriesFollowTheirRows) {
    PersistedState state;
    const auto result = [](const std::string& id, const std::string& message) {
        CheckResult r;
        r.id = id;
        r.message = message;
        return r;
    };
    for (const auto& [id, message] : std::vector<std::pair<std::string, std::string>>{
             {"a", "of row 1"}, {"b", "of row 2"}, {"gone", "of row 3"}, {"loose", "of no row"}, {"d", "of row 4"}}) {
        state.last_results[id] = result(id, message);
        state.last_check_run_unix[id] = message.size();
        state.failure_counters[id].consecutive_failures = static_cast<uint32_t>(message.size());
    }
    state.tunnel_counters["a"].rx_packets = 5;
    std::map<std::string, std::int64_t> rows{{"a", 1}, {"b", 2}, {"gone", 3}, {"d", 4}};
    // Row 1 and 2 swapped their IDs, row 3 was deleted, row 4 took the ID "loose".
    follow_monitor_moves(state, rows, {{1, "b"}, {2, "a"}, {4, "loose"}});
    EXPECT_EQ(state.last_results.at("a").message, "of row 2");
    EXPECT_EQ(state.last_results.at("a").id, "a");
    EXPECT_EQ(state.last_results.at("b").message, "of row 1");
    EXPECT_EQ(state.last_results.at("b").id, "b");
    EXPECT_EQ(state.last_results.at("loose").message, "of row 4");
    EXPECT_FALSE(state.last_results.contains("gone"));
    EXPECT_FALSE(state.last_results.contains("d"));
    EXPECT_EQ(state.last_check_run_unix.size(), 3u);
    EXPECT_EQ(state.failure_counters.at("a").consecutive_failures, std::string("of row 2").size());
    EXPECT_EQ(state.tunnel_counters.at("a").rx_packets, 5u);  // the teardown's, by the old ID
    EXPECT_EQ(rows, (std::map<std::string, std::int64_t>{{"a", 2}, {"b", 1}, {"loose", 4}}));
}

TEST(CheckRunner, DueDecision) {
    PersistedState state;
    state.last_check_run_unix["ran"] = 1000;
    state.last_results["ran"] = result_with(CheckStatus::up);
    state.last_check_run_unix["no-result"] = 1000;
    struct Case {
        std::string id;
        uint64_t interval;
        uint64_t now;
        bool due;
    };
    const std::vector<Case> cases = {
        {"never-ran", 60, 1000, true},  {"no-result", 60, 1001, true}, {"ran", 60, 1059, false},
        {"ran", 60, 1060, true},        {"ran", 0, 1009, false},       {"ran", 5, 1010, true},
        {"ran", 60, 999, true},  // the clock went back behind the stored run
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_is_due(state, c.id, c.interval, c.now), c.due) << c.id << " " << c.interval << " " << c.now;
}

TEST(CheckRunner, NotDueReusesTheStoredResultUnchanged) {
    auto state = std::make_shared<Guarded<PersistedState>>("failed to lock persisted state");
    const auto definition = parse_check_definition(R"({"kind":"icmp","id":"loop","target":"127.0.0.1"})").value();
    const CheckResult first = run_check(definition, state, TunnelHost{});
    EXPECT_EQ(first.status, CheckStatus::up) << first.message;
    EXPECT_EQ(first.message, "icmp echo succeeded");
    EXPECT_EQ(first.endpoint, "127.0.0.1");
    EXPECT_EQ(first.details.at("target"), "127.0.0.1");
    EXPECT_TRUE(first.details.contains("probe_output"));
    const CheckResult again = run_check(definition, state, TunnelHost{});
    EXPECT_EQ(again, first);
    EXPECT_EQ((*state->lock())->last_check_run_unix.at("loop"), first.observed_at_unix);
}

TEST(CheckRunner, ProxySimulationAndTunnelChecksRunTheirProbes) {
    auto state = std::make_shared<Guarded<PersistedState>>("failed to lock persisted state");
    const auto proxy = parse_check_definition(
        R"({"kind":"v2ray","id":"edge","proxy_type":"vless","local_entry_type":"direct","server_host":"127.0.0.1"})").value();
    const CheckResult result = run_check(proxy, state, TunnelHost{});
    EXPECT_EQ(result.kind, "v2ray");
    EXPECT_EQ(result.status, CheckStatus::down);
    EXPECT_EQ(result.message, "remote listener port is required when no local entry is configured");
    EXPECT_EQ(result.details.at("proxy_type"), "vless");
    EXPECT_EQ((*state->lock())->last_results.at("edge"), result);

    const auto tunnel = parse_check_definition(R"({"kind":"tunnel","id":"t","protocol":"gre"})");
    ASSERT_TRUE(tunnel) << tunnel.error();
    const CheckResult tunnel_result = run_check(*tunnel, state, TunnelHost{});
    EXPECT_EQ(tunnel_result.kind, "tunnel");
    EXPECT_EQ(tunnel_result.message, "interface-based tunnel checks need an interface name");
    EXPECT_EQ(tunnel_result.details.at("protocol_number"), 47);
}

// Values an earlier version stored that the save refuses now, of several kinds: each monitor is
// down with the refusal, and no program is started with the value as it would read it.
TEST(CheckRunner, StoredValuesTheSaveRefusesReachNoProgram) {
    testing::StandInDir programs;
    for (const char* program : {"ping", "curl", "ip", "ssh"})
        programs.add(program, "#!/bin/sh\necho \"$0 $*\" >> \"$(dirname \"$0\")/calls\"\n");
    testing::ScopedEnvironment path("PATH", programs.path_first());
    auto state = std::make_shared<Guarded<PersistedState>>("failed to lock persisted state");
    const struct {
        std::string json;
        std::string refused;
    } cases[] = {
        {R"({"kind":"icmp","id":"a","target":"0177.1"})", "the stored target 0177.1 is refused: it reads as a number"},
        {R"({"kind":"https","id":"b","host":"h","connect_host":"010.1.1.1"})",
         "the stored connect_host 010.1.1.1 is refused: it reads as a number"},
        {R"({"kind":"tcp","id":"c","target":"h","port":0})", "the stored port 0 is refused: port 0 names no service"},
        {R"({"kind":"tunnel","id":"d","protocol":"gre","interface":"gre9","auto_create_interface":true,)"
         R"("outer_remote":"198.51.100.2","tunnel_key":"010"})",
         "the stored tunnel_key is refused: it is no GRE key as ip reads it"},
        {R"({"kind":"v2ray","id":"e","proxy_type":"socks5","proxy_host":"h","proxy_port":1080,)"
         R"("test_url":"http://op:s3cret@0177.1:070/"})",
         "the stored test_url http://0177.1:070/ is refused: its host reads as a number"},
        {R"({"kind":"https","id":"f","host":"h","expected_status":[0]})",
         "the stored expected_status [0] is refused: HTTP status codes run from 100 to 599"},
    };
    for (const auto& c : cases) {
        const CheckResult result = run_check(parse_check_definition(c.json).value(), state, TunnelHost{});
        EXPECT_EQ(result.status, CheckStatus::down) << c.json;
        EXPECT_TRUE(result.message.starts_with(c.refused)) << result.message;
        EXPECT_TRUE(result.message.ends_with("; edit the monitor and save it to use it again")) << result.message;
    }
    EXPECT_FALSE(std::filesystem::exists(programs.file("calls"))) << testing::read_text_file(programs.file("calls"));
}

}  // namespace
}  // namespace castellavor
