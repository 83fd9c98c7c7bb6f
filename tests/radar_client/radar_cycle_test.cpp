// Whole radar cycles against the fake radar service in a network namespace: status, tasks run
// against local peers, reports, the state file's radar members after each, the failures and
// their wait, the refusals that happen before anything is sent, and the radar turn inside the
// monitor cycle and the real service.

#include "storage/service_record.hpp"
#include "fake_radar.hpp"
#include "radar_client/radar_cycle.hpp"
#include "monitor/monitor_cycle.hpp"
#include "radar_client/radar_transport.hpp"
#include "storage/schema.hpp"
#include "support/node_instance.hpp"
#include "support/program_stand_ins.hpp"
#include "util/clock.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using nlohmann::json;
using testing::FakeRadarService;
using testing::kDeadRadarAddress;
using testing::kNodeRadarLinkAddress;
using testing::kOtherRadarAddress;
using testing::kRadarAddress;
using testing::kRadarName;
using testing::NetworkNamespace;
using testing::ScopedEnvironment;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a step of the system time during a cycle cannot distort the
// bounds the tests put on a duration.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A fixture that carries one service record through all the cycles of a test. Poll time, stored
// interval and failure time therefore carry over from one cycle() call to the next, and a test
// moves them back with the age setters instead of sleeping.
class RadarCycle : public ::testing::Test {
protected:
    // The AS number and the agent id are given with blanks around them on purpose: the first test
    // expects them in the payload as "AS64500" and "edge-7". TMPDIR points to a directory of the
    // fixture's own, so whatever an exchange leaves behind can be seen there.
    RadarCycle() {
        for (const auto& [name, value] : fake_.environment()) environment_.set(name, value);
        environment_.set("TMPDIR", temp_.path());
        environment_.set("CASTELLAVOR_RADAR_ASN", " AS64500 ");
        environment_.set("CASTELLAVOR_RADAR_DC_NAME", "fra-1");
        context_.state_path = data_.file("monitor_state.json");
        settings_.agent_id = "  edge-7 ";
    }

    // Runs one cycle inside the node's namespace, where the fake's address can be reached. The
    // result starts out as a failure, so a cycle that was never entered cannot pass for one that
    // succeeded. Success alone does not mean that anything was sent: a cycle that is not yet due
    // also returns success, so tests check the fake's request count as well.
    Status cycle(const RadarCycleOptions& options = {}) {
        Status result = fail("the cycle did not run");
        testing::run_in_namespace(ns_, [&] { result = run_radar_cycle(context_, settings_, options); });
        return result;
    }

    // As if the last completed (or failed) cycle had begun `secs` ago.
    void set_poll_age(uint64_t secs) { context_.runtime.lock().value()->persisted.radar_last_poll_unix = unix_now() - secs; }
    // The time of the last failure is held in the runtime part of the record, apart from the
    // persisted state. It delays the next attempt just as the poll time does, so after a failed
    // cycle this is the value to move back.
    void set_failure_age(uint64_t secs) { context_.runtime.lock().value()->radar.failed_attempt_unix = unix_now() - secs; }

    // Reads the file again at each call, so the tests check what was written to disk and not what
    // the record holds in memory.
    PersistedState state_file() const { return load_persisted_state(context_.state_path).value(); }

    // The temporary files of every exchange are gone again.
    bool temp_dir_empty() const { return std::filesystem::is_empty(temp_.path()); }

    // Gives null when the fake's entry has no payload.
    static json payload_of(const json& request) { return request.value("payload", json()); }

    // Declaration order matters here: the fake keeps a reference to ns_, and the constructor reads
    // the fake's settings into environment_. Since members are destroyed in reverse, the namespace
    // also outlives the fake that uses it.
    NetworkNamespace ns_;
    FakeRadarService fake_{ns_};
    ScopedEnvironment environment_;
    TempDir temp_;
    TempDir data_;
    ServiceRecord context_;
    AppSettings settings_ = default_settings();
};

// Six cycles on one record, followed by the fake's running total of requests: 2 after the first,
// still 2 after two that are not due, 4 after the next, still 4 at an age of 570 s, and 6 at 600
// s. A completed cycle adds two, the status and the report.
TEST_F(RadarCycle, FullCyclesRunTheTasksReportAndKeepTheirTiming) {
    // The types are spelled in mixed case, and two tasks share the code h1, so the results can be
    // told apart by position alone. The dns task has a type the client does not support and must
    // still come back as a result.
    const json checks = json::array({
        {{"code", "p1"}, {"type", "ICMP"}, {"target", kRadarAddress}, {"details", {{"timeout_seconds", 1}}}},
        {{"code", "h1"}, {"type", "https"}, {"target", fake_.target_url("200")}},
        {{"code", "h1"}, {"type", "https"}, {"target", fake_.target_url("404")}},
        {{"code", "h3"}, {"type", "HTTPS"}, {"target", fake_.target_url("301")}, {"interval_seconds", 60}},
        {{"code", "d1"}, {"type", "Dns"}, {"target", "example.test"}},
    });
    // ok false with a message: the tasks are run all the same.
    fake_.push_sealed("status", json{{"ok", false}, {"message", "busy"}, {"interval_seconds", 3600}, {"checks", checks}});
    // Taken on both sides of the cycle: the poll time it stores must lie between the two, ends
    // included.
    const uint64_t before = unix_now();
    const Status first = cycle();
    ASSERT_TRUE(first.has_value()) << first.error() << fake_.output();
    const uint64_t after = unix_now();

    const json requests = fake_.requests();
    // Stops the test here if the number is wrong, since the checks below index both entries.
    ASSERT_EQ(requests.size(), 2u);
    const std::regex hex64("[0-9a-f]{64}");
    for (const json& request : requests) {
        EXPECT_EQ(request["content_type"], "application/vnd.vantorel.radar+json");
        EXPECT_EQ(request["user_agent"], std::string(kRadarClientTag));
        EXPECT_TRUE(request["signature_ok"].get<bool>()) << request.dump();
        EXPECT_TRUE(request["timestamp_hash_ok"].get<bool>()) << request.dump();
        // The nonce is 32 lowercase hex digits, half the length of the 64-digit timestamp hash
        // matched further down.
        EXPECT_TRUE(std::regex_match(request["nonce"].get<std::string>(), std::regex("[0-9a-f]{32}")));
        EXPECT_EQ(request["host"], kRadarAddress + ":" + std::to_string(fake_.port()));
    }
    // A nonce belongs to a single request: the report must not reuse the one from the status
    // request of the same cycle.
    EXPECT_NE(requests[0]["nonce"], requests[1]["nonce"]);
    EXPECT_EQ(requests[0]["path"], "/api/radar/status");
    // Matched against the text as it was sent, because a parsed object would no longer show the
    // order of the keys. The pattern covers the whole payload, so an added field would fail it
    // too; the AS number and data centre name belong to the report alone.
    EXPECT_TRUE(std::regex_match(
        requests[0]["payload_text"].get<std::string>(),
        std::regex(R"(\{"action":"status","timestamp":\d+,"timestamp_hash":"[0-9a-f]{64}","app_version":"1\.2\.2",)"
                   R"("device_label":"edge-7"\})")))
        << requests[0]["payload_text"];

    EXPECT_EQ(requests[1]["path"], "/api/radar/report");
    const json report = payload_of(requests[1]);
    EXPECT_EQ(report["action"], "report");
    EXPECT_EQ(report["asn"], "AS64500");
    EXPECT_EQ(report["dc_name"], "fra-1");
    EXPECT_EQ(report["device_label"], "edge-7");
    const json& results = report["results"];
    ASSERT_EQ(results.size(), 5u) << report.dump();
    // The ping of the fake's own address.
    EXPECT_EQ(results[0]["code"], "p1");
    EXPECT_EQ(results[0]["type"], "ICMP");
    EXPECT_EQ(results[0]["success"], true) << results[0].dump();
    // Four echo requests are made for a ping task, and with no loss all of them were answered.
    EXPECT_EQ(results[0]["attempts"], 4);
    EXPECT_EQ(results[0]["packet_loss_percent"], 0.0);
    EXPECT_TRUE(results[0].contains("avg_rtt_ms"));
    // A successful ping leaves out the fields that do not apply to it instead of sending them as
    // null.
    EXPECT_FALSE(results[0].contains("http_status") || results[0].contains("error"));
    EXPECT_TRUE(std::regex_match(results[0]["tested_at"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    // HTTPS pages of the fake: 200, 404 and an unfollowed 301, in task order, same code twice.
    EXPECT_EQ(results[1]["code"], "h1");
    EXPECT_EQ(results[1]["success"], true) << results[1].dump();
    EXPECT_EQ(results[1]["http_status"], 200);
    EXPECT_GE(results[1]["response_time_ms"].get<double>(), 0.0);
    EXPECT_FALSE(results[1].contains("error") || results[1].contains("attempts"));
    EXPECT_EQ(results[2]["code"], "h1");
    EXPECT_EQ(results[2]["success"], false);
    // A page that answered with an error status keeps the status beside the error text, unlike a
    // request that got no answer at all.
    EXPECT_EQ(results[2]["http_status"], 404);
    EXPECT_EQ(results[2]["error"], "unexpected http status: 404");
    EXPECT_EQ(results[3]["type"], "HTTPS");
    EXPECT_EQ(results[3]["success"], true);
    // A redirect counts as success with its own status. Had it been followed, the status of the
    // page it leads to would stand here.
    EXPECT_EQ(results[3]["http_status"], 301);
    // Compared as a whole object, so any extra field, such as a measurement for a task that was
    // never run, would fail. The time cannot be known beforehand and is copied from the result
    // itself. The type comes back in lower case, "dns" for "Dns".
    EXPECT_EQ(results[4],
              (json{{"code", "d1"}, {"type", "dns"}, {"target", "example.test"}, {"success", false},
                    {"error", "unsupported radar check type: dns"}, {"tested_at", results[4]["tested_at"]}}));

    PersistedState state = state_file();
    EXPECT_GE(state.radar_last_poll_unix, before);
    EXPECT_LE(state.radar_last_poll_unix, after);
    EXPECT_EQ(state.radar_interval_secs, 3600u);
    EXPECT_TRUE(temp_dir_empty());

    // Not due again until the announced hour has passed.
    ASSERT_TRUE(cycle().has_value());
    // With 3600 s stored, an age of 3570 s is 30 s short of due. The gap is there for the test's
    // own running time: an age of 3599 could become due while the cycle starts.
    set_poll_age(3570);
    ASSERT_TRUE(cycle().has_value());
    EXPECT_EQ(fake_.requests().size(), 2u);

    // Due: an answer without tasks still gets a report, and 30 seconds are kept as 60.
    set_poll_age(3600);
    const uint64_t second_start = unix_now();
    // No "checks" member at all, which is read as an empty task list.
    fake_.push_sealed("status", json{{"interval_seconds", 30}});
    ASSERT_TRUE(cycle().has_value());
    const json second = fake_.requests();
    ASSERT_EQ(second.size(), 4u);
    // The report carries an empty array, not a missing or null member.
    EXPECT_EQ(payload_of(second[3])["results"], json::array());
    state = state_file();
    EXPECT_GE(state.radar_last_poll_unix, second_start);
    EXPECT_EQ(state.radar_interval_secs, 60u);

    // The period never drops below ten minutes.
    set_poll_age(570);
    ASSERT_TRUE(cycle().has_value());
    EXPECT_EQ(fake_.requests().size(), 4u);
    // The stored interval is 60 s, yet the period is max(60, 600) = 600 s, so an age of 600 is
    // just due where 570 was not.
    set_poll_age(600);
    ASSERT_TRUE(cycle().has_value());
    EXPECT_EQ(fake_.requests().size(), 6u);
    // Nothing was pushed for this cycle, so the fake gave its standard answer, and the 600 s it
    // leads to replace the 60 stored before.
    EXPECT_EQ(state_file().radar_interval_secs, 600u);
    EXPECT_TRUE(temp_dir_empty());
}

// A report answered with ok false has still been delivered. The cycle counts as complete and its
// poll time is saved; the message goes to stderr with its surrounding blanks and newline removed.
TEST_F(RadarCycle, ReportWarningIsPrintedAndTheCycleStillCompletes) {
    // Only the report's answer is set; the status request before it gets the fake's standard
    // answer.
    fake_.push_sealed("report", json{{"ok", false}, {"message", "  slow down \n"}});
    ::testing::internal::CaptureStderr();
    const Status first = cycle();
    std::string printed = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(printed, "radar report warning: slow down\n");
    EXPECT_NE(state_file().radar_last_poll_unix, 0u);

    set_poll_age(600);
    // Without a message there is nothing to warn about, and no line with an empty text is printed
    // either.
    fake_.push_sealed("report", json{{"ok", false}});
    ::testing::internal::CaptureStderr();
    const Status second = cycle();
    printed = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(printed, "");
    // Four requests show that the second cycle really reported, so the silence above does not come
    // from a cycle that was skipped.
    EXPECT_EQ(fake_.requests().size(), 4u);
}

// Follows one record through a series of failures, with the request total rising 1, 1, 3, 5, 6, 7.
// A failure in the status exchange adds one request, a failure in the report adds two.
TEST_F(RadarCycle, FailedExchangesWaitForThePeriodThenRepeatInFull) {
    // The body is no envelope, and that is what the error names, not the status 500. Only the
    // start of the message is compared, since the rest depends on how the body failed to parse.
    fake_.push("status", {{"kind", "raw"}, {"status", 500}, {"body", "oops"}});
    const Status unreadable = cycle();
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_TRUE(unreadable.error().starts_with(
        "radar status request failed: radar server did not return a valid encrypted JSON envelope: "))
        << unreadable.error();
    // A failed cycle creates no state file; the wait that follows rests on the failure time in
    // memory.
    EXPECT_FALSE(std::filesystem::exists(context_.state_path));
    EXPECT_TRUE(temp_dir_empty());

    // The failure is not retried at every monitor cycle.
    ASSERT_TRUE(cycle().has_value());
    EXPECT_EQ(fake_.requests().size(), 1u);

    // A failed report: the status request and the task are repeated at the next attempt.
    set_failure_age(600);
    const json task = {{"code", "h1"}, {"type", "https"}, {"target", fake_.target_url("200")}};
    // Two equal answers are queued, one for the cycle whose report is lost and one for its repeat,
    // because a pushed answer is used up by one request.
    fake_.push_sealed("status", json{{"checks", {task}}});
    fake_.push_sealed("status", json{{"checks", {task}}});
    // The fake closes the connection without answering, which curl reports as its error 52.
    fake_.push("report", {{"kind", "close"}});
    const Status lost_report = cycle();
    ASSERT_FALSE(lost_report.has_value());
    EXPECT_EQ(lost_report.error(), "radar report request failed: curl: (52) Empty reply from server");
    EXPECT_EQ(fake_.requests().size(), 3u);
    // The status exchange went through, but the poll time is saved only once the report has been
    // accepted. Saving it earlier would count the lost results as delivered.
    EXPECT_FALSE(std::filesystem::exists(context_.state_path));

    set_failure_age(600);
    ASSERT_TRUE(cycle().has_value());
    const json requests = fake_.requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[3]["path"], "/api/radar/status");
    // One result in the second report shows that the task list was fetched and run again after the
    // failure.
    EXPECT_EQ(payload_of(requests[4])["results"].size(), 1u);
    EXPECT_NE(state_file().radar_last_poll_unix, 0u);

    // An answer far beyond the ceiling is cut off, not read whole.
    set_poll_age(600);
    // 64 MiB against a ceiling of 1 MiB: the message must name the size, not a timeout or a broken
    // envelope.
    fake_.push("status", {{"kind", "flood"}, {"bytes", 64 * 1024 * 1024}});
    const Status flooded = cycle();
    ASSERT_FALSE(flooded.has_value());
    EXPECT_EQ(flooded.error(), "radar status request failed: radar server response is larger than 1 MiB");
    EXPECT_TRUE(temp_dir_empty());
    EXPECT_EQ(fake_.requests().size(), 6u);

    // An answer that opens but does not read is rejected as a whole.
    set_failure_age(600);
    // The explicit std::string chooses the overload that seals the text exactly as written, which
    // the column in the expected error depends on: in {"message":null the colon is character 11
    // and null fills 12 to 15, hence column 15. The task beside it is well formed, but must not be
    // run.
    fake_.push_sealed("status", std::string(R"({"message":null,"checks":[{"code":"c","type":"icmp","target":"x"}]})"));
    const Status bad_answer = cycle();
    ASSERT_FALSE(bad_answer.has_value());
    EXPECT_EQ(bad_answer.error(),
              "radar status request failed: failed to decode decrypted radar response: invalid type: null, expected a "
              "string at line 1 column 15");
    // One more than before: the rejected answer led to no report.
    EXPECT_EQ(fake_.requests().size(), 7u);
}

TEST_F(RadarCycle, RedirectToAnotherHostIsNotFollowed) {
    // The second address belongs to the same fake process and is covered by its certificate, so a
    // followed redirect would succeed and be recorded.
    const std::string elsewhere = fake_.url_on(kOtherRadarAddress) + "/api/radar/status";
    // The nested json::array calls keep the header a list of pairs. Plain braces around two
    // strings would be read by the json library as an object with one member.
    fake_.push("status", {{"kind", "raw"}, {"status", 307}, {"body", ""}, {"headers", json::array({json::array({"Location", elsewhere})})}});
    const Status redirected = cycle();
    ASSERT_FALSE(redirected.has_value());
    // An empty body is reported together with its HTTP status, since there is no envelope to say
    // more.
    EXPECT_EQ(redirected.error(), "radar status request failed: radar server returned an empty response (HTTP 307)");
    // The second address answers for the same fake: had curl followed, it would show here.
    const json requests = fake_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["host"], kRadarAddress + ":" + std::to_string(fake_.port()));
    EXPECT_TRUE(temp_dir_empty());
}

TEST_F(RadarCycle, PrivateAddressIsRefusedBeforeAnyRequest) {
    // An address written out and a name that resolves to one. For localhost the expected text ends
    // before the address, because either the IPv4 or the IPv6 loopback may be the one that is
    // named.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"127.0.0.1", "dns protection blocked a non-public 127.0.0.1 target address: 127.0.0.1"},
        {"localhost", "dns protection blocked a non-public localhost target address: "},
    };
    for (const auto& [host, message] : cases) {
        environment_.set("CASTELLAVOR_RADAR_BASE_URL", fake_.url_on(host));
        const Status refused = cycle();
        ASSERT_FALSE(refused.has_value()) << host;
        EXPECT_TRUE(refused.error().starts_with("radar status request failed: " + message)) << refused.error();
        // Zero stands for no failure. Without this reset the second case would fall inside the
        // ten-minute wait, and the cycle would return success without looking at the address.
        context_.runtime.lock().value()->radar.failed_attempt_unix = 0;
    }
    EXPECT_EQ(fake_.requests().size(), 0u);
    EXPECT_TRUE(temp_dir_empty());
}

// The timeout a task asks for is limited by the cap: min(4000000000, 2) gives 2 s here. The asked
// value is larger than a signed 32-bit integer can hold, so it also has to get through the
// decoding without turning negative.
TEST_F(RadarCycle, TaskWithAHugeTimeoutFinishesWithinTheClamp) {
    fake_.push_sealed("status", json{{"checks",
                                      {{{"code", "slow"},
                                        {"type", "https"},
                                        {"target", fake_.target_url("slow")},
                                        {"details", {{"timeout_seconds", uint64_t{4000000000}}}}}}}});
    RadarCycleOptions options;
    options.task_timeout_cap_secs = 2;  // the real cap is a minute; the rule is the same
    const auto start = Clock::now();
    const Status done = cycle(options);
    const double took = seconds_since(start);
    ASSERT_TRUE(done.has_value()) << done.error();
    // At least two seconds must pass, which shows the task was really tried for its capped time
    // and not turned away at once.
    EXPECT_GE(took, 2.0);
    EXPECT_LT(took, 60.0);  // the target holds its answer for 120 s
    const json result = payload_of(fake_.requests().at(1))["results"].at(0);
    EXPECT_EQ(result["success"], false);
    // Error 28 is curl's timeout. The text after it contains measured times, so only the start is
    // compared. The cycle itself succeeds: a failed task is a result to report.
    EXPECT_TRUE(result["error"].get<std::string>().starts_with("https request failed: curl: (28) ")) << result.dump();
}

TEST_F(RadarCycle, WithoutASecretNothingRunsAndThatIsSaidOnce) {
    environment_.unset("CASTELLAVOR_RADAR_SHARED_SECRET");
    ::testing::internal::CaptureStderr();
    // Being switched off is not an error, so the cycle returns success.
    ASSERT_TRUE(cycle().has_value());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "radar reporting is off: CASTELLAVOR_RADAR_SHARED_SECRET is not set\n");
    // A secret made of blanks counts as not set. The notice has already been printed by the cycle
    // before, so this one stays silent.
    environment_.set("CASTELLAVOR_RADAR_SHARED_SECRET", "   ");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(cycle().has_value());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(fake_.requests().size(), 0u);
    EXPECT_FALSE(std::filesystem::exists(context_.state_path));
}

// Checks the rule alone, with no clock, network or state file: a cycle is due once max(interval,
// 600) seconds have passed since both the last poll and the last failure.
TEST(RadarDue, PeriodIsTheStoredIntervalAtLeastTenMinutes) {
    struct Case {
        uint64_t now, last_poll, interval, last_failure;
        bool due;
    };
    // At 1000 with a 60 s interval the period is 600, so 1599 is early and 1600 is due; with 3600
    // the limit moves to 4600. A clock set back (999 after 1000) must not wrap the unsigned
    // difference into a huge age. A failure at 1500 holds the next try until 2100, and one at 4500
    // blocks 5000 although the poll is long past. Zero means never, which is due even at time 0.
    const std::vector<Case> cases = {
        {1000, 0, 0, 0, true},          {1599, 1000, 60, 0, false},     {1600, 1000, 60, 0, true},
        {4599, 1000, 3600, 0, false},   {4600, 1000, 3600, 0, true},    {999, 1000, 60, 0, false},
        {2000, 0, 0, 1500, false},      {2100, 0, 0, 1500, true},       {5000, 1000, 60, 4500, false},
        {0, 0, 0, 0, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(radar_cycle_due(c.now, c.last_poll, c.interval, c.last_failure), c.due)
            << c.now << " " << c.last_poll << " " << c.interval << " " << c.last_failure;
    // Storage has a lower limit of its own, 60 s, separate from the 600 s applied when a cycle is
    // judged due. From 60 upwards the value is kept unchanged, as 61 shows.
    EXPECT_EQ(stored_radar_interval(0), 60u);
    EXPECT_EQ(stored_radar_interval(60), 60u);
    EXPECT_EQ(stored_radar_interval(61), 61u);
}

// The radar exchange runs as a background turn that a monitor cycle starts. Its failure must
// change neither the result of the monitor cycle nor the interval that cycle returns.
TEST_F(RadarCycle, MonitorCycleKeepsItsIntervalWhileTheRadarIsDown) {
    context_.db_path = data_.file("node.db");
    ASSERT_TRUE(init_schema(context_.db_path).has_value());  // no monitors: the interval is 60 s
    // The radar service takes two seconds to drop every request.
    fake_.push("status", {{"kind", "close"}, {"delay", 2}});

    std::vector<Result<uint64_t>> intervals;
    ::testing::internal::CaptureStderr();
    testing::run_in_namespace(ns_, [&] {
        intervals.push_back(run_monitor_cycle(context_));
        // Lets the failure be recorded before the next two cycles start. Otherwise they could find
        // the turn still busy, and the test would not show that the wait after a failure holds
        // them back.
        context_.radar_turn.wait_until_idle();
        for (int i = 0; i < 2; ++i) intervals.push_back(run_monitor_cycle(context_));
        // Waits again before the capture of stderr ends, so that a late message from a turn would
        // still be caught and counted.
        context_.radar_turn.wait_until_idle();
    });
    const std::string printed = ::testing::internal::GetCapturedStderr();
    for (const auto& interval : intervals) {
        ASSERT_TRUE(interval.has_value()) << interval.error();
        EXPECT_EQ(*interval, 60u);
    }
    // Said once, and not tried again at every monitor cycle.
    EXPECT_EQ(printed, "radar cycle error: radar status request failed: curl: (52) Empty reply from server\n");
    EXPECT_EQ(fake_.requests().size(), 1u);
}

// The rows of the snapshots table, through the sqlite3 program.
std::size_t snapshot_count(const std::string& db_path) {
    const ProcessOutcome counted = testing::run_checked("sqlite3", {db_path, "SELECT COUNT(*) FROM snapshots;"});
    // A failed query gives 0, which no expected count equals, so it shows up as a wrong number of
    // snapshots. stoul stops at the newline after the digits.
    return counted.succeeded() ? std::stoul(counted.stdout_bytes) : 0;
}

// The tasks take about 20 s in all, long enough for further monitor cycles to run beside them. The
// test compares the snapshots stored in that time with the state of the radar turn.
TEST_F(RadarCycle, SlowTasksNeverHoldUpTheMonitorCyclesSnapshots) {
    context_.db_path = data_.file("node.db");
    ASSERT_TRUE(init_schema(context_.db_path).has_value());
    // Five tasks of four seconds each against a page that never answers in time.
    json checks = json::array();
    for (int i = 0; i < 5; ++i)
        checks.push_back({{"code", "slow" + std::to_string(i)},
                          {"type", "https"},
                          {"target", fake_.target_url("slow")},
                          {"details", {{"timeout_seconds", 4}}}});
    fake_.push_sealed("status", json{{"interval_seconds", 600}, {"checks", checks}});
    const uint64_t before = unix_now();

    std::vector<std::size_t> snapshots;
    // An ASSERT inside the lambda leaves only the lambda, so the test goes on below it. The list
    // of snapshots is then too short, and the comparison fails there.
    bool busy_throughout = true;
    testing::run_in_namespace(ns_, [&] {
        ASSERT_TRUE(run_monitor_cycle(context_).has_value());
        snapshots.push_back(snapshot_count(context_.db_path));
        // Once the tasks are under way, two more cycles each store their snapshot meanwhile.
        ASSERT_TRUE(testing::NodeInstance::wait_until([&] { return fake_.requests().size() == 1; },
                                                      std::chrono::seconds(20)));
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(run_monitor_cycle(context_).has_value());
            snapshots.push_back(snapshot_count(context_.db_path));
        }
        // Read after the last cycle: the turn is still busy and the report has not arrived, so
        // both extra cycles ran entirely while the tasks were under way.
        busy_throughout = context_.radar_turn.busy() && fake_.requests().size() == 1;
        // The report and the state file are written by the turn, so it has to finish before either
        // is examined.
        context_.radar_turn.wait_until_idle();
    });
    EXPECT_EQ(snapshots, (std::vector<std::size_t>{1, 2, 3}));
    EXPECT_TRUE(busy_throughout) << "the radar turn ended before the cycles did";

    // One turn only, however many cycles started meanwhile; its report has every task.
    const json requests = fake_.requests();
    // Three monitor cycles, but one status and one report: a cycle that finds the turn busy does
    // not queue another.
    ASSERT_EQ(requests.size(), 2u) << fake_.output();
    const json results = payload_of(requests[1])["results"];
    ASSERT_EQ(results.size(), 5u);
    for (const json& result : results)
        EXPECT_TRUE(result["error"].get<std::string>().starts_with("https request failed: curl: (28) ")) << result.dump();
    const PersistedState state = state_file();
    EXPECT_GE(state.radar_last_poll_unix, before);
    EXPECT_EQ(state.radar_interval_secs, 600u);
}

// The budget covers the whole turn, with the time for the report set aside first. Tasks share what
// is left, so the first is cut short of its own 60 s and the second is not started.
TEST_F(RadarCycle, TurnBudgetLeavesTimeForTheReport) {
    json checks = json::array();
    for (const std::string code : {"first", "second"})
        checks.push_back({{"code", code}, {"type", "https"}, {"target", fake_.target_url("slow")},
                          {"details", {{"timeout_seconds", 60}}}});
    fake_.push_sealed("status", json{{"checks", checks}});
    RadarCycleOptions options;
    // Fifteen seconds for the status exchange and the tasks once the report's thirty are kept
    // back: time enough for the first task to start on a busy machine, not for its sixty.
    options.turn_budget = kRadarExchangeTimeout + std::chrono::seconds(15);
    const auto start = Clock::now();
    const Status done = cycle(options);
    ASSERT_TRUE(done.has_value()) << done.error();
    // Less than the timeout of a single task, so the first one cannot have been given its full
    // time.
    EXPECT_LT(seconds_since(start), 60.0);
    const json results = payload_of(fake_.requests().at(1))["results"];
    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(results[0]["error"].get<std::string>().starts_with("https request failed: ")) << results[0].dump();
    // A task that was not run still has its entry, with its type and a fixed error text, so the
    // report accounts for both tasks.
    EXPECT_EQ(results[1]["error"], std::string(kRadarTaskNotRun));
    EXPECT_EQ(results[1]["type"], "https");
    EXPECT_EQ(results[1]["success"], false);
}

// A status with far more tasks than the turn has time for: the tasks past the budget are
// reported as not run and start no program at all (not even for their time), so the report
// still goes out within the turn.
TEST_F(RadarCycle, ATaskListFarPastTheBudgetStartsNothing) {
    testing::StandInDir programs;
    const std::string started = programs.file("started");
    for (const char* program : {"date", "ping"}) programs.add(program, "#!/bin/sh\necho " + std::string(program) + " >> '" + started + "'\n");
    environment_.set("PATH", programs.path_first());
    constexpr int kTasks = 4000;
    json checks = json::array();
    // Even numbers are https tasks and odd ones icmp, 2000 of each, so both kinds of task are
    // taken past the budget.
    for (int i = 0; i < kTasks; ++i)
        checks.push_back({{"code", std::to_string(i)}, {"type", i % 2 ? "icmp" : "https"}, {"target", kRadarAddress}});
    fake_.push_sealed("status", json{{"checks", checks}});
    RadarCycleOptions options;
    options.turn_budget = kRadarExchangeTimeout + std::chrono::seconds(1);  // nothing left for tasks
    const auto start = Clock::now();
    const Status done = cycle(options);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_LT(seconds_since(start), 60.0);
    const json results = payload_of(fake_.requests().at(1))["results"];
    ASSERT_EQ(results.size(), static_cast<std::size_t>(kTasks));
    for (const json& result : results) {
        // ASSERT and not EXPECT: one bad entry ends the test instead of printing thousands of
        // similar failures.
        ASSERT_EQ(result["error"], std::string(kRadarTaskNotRun)) << result.dump();
        ASSERT_TRUE(std::regex_match(result["tested_at"].get<std::string>(),
                                     std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)")))
            << result.dump();
    }
    EXPECT_EQ(testing::read_text_file(started), "") << "a task past the budget started a program";
}

// A task may not be turned against the node that runs it. Targets are refused by address class or
// because the address is one of the node's own, and each refusal goes back as that task's result
// while the cycle completes.
TEST_F(RadarCycle, TasksAimedAtThisHostAreRefusedInTheReport) {
    const std::string port = std::to_string(fake_.port());
    // Addresses of the node's own that are not of global scope reach it just as well.
    ASSERT_TRUE(ns_.run("ip", {"addr", "add", "10.88.0.2/32", "dev", "lo", "scope", "host"}).succeeded());
    // This one is put on the node's end of the veth link with link scope, the one before it on the
    // loopback device with host scope, so a lookup limited to global addresses would miss both.
    ASSERT_TRUE(ns_.run("ip", {"addr", "add", "10.89.0.2/32", "dev", "radar1", "scope", "link"}).succeeded());
    // The error is compared as a prefix, which the unresolvable name needs because its message
    // ends in the resolver's own words.
    struct Case {
        std::string type;
        std::string target;
        std::string error;  // "" for a task that runs
    };
    const std::vector<Case> cases = {
        {"icmp", "127.0.0.1", "radar task target refused: 127.0.0.1 is a loopback address"},
        {"https", "https://127.0.0.1:" + port + "/target/200", "radar task target refused: 127.0.0.1 is a loopback address"},
        {"https", "HTTPS://user@[::1]:" + port + "/", "radar task target refused: ::1 is a loopback address"},
        {"icmp", "0.0.0.0", "radar task target refused: 0.0.0.0 is an unspecified address"},
        {"https", "https://[::ffff:169.254.1.1]/", "radar task target refused: ::ffff:169.254.1.1 is a link-local address"},
        {"icmp", "fe80::1", "radar task target refused: fe80::1 is a link-local address"},
        {"icmp", "ff02::1", "radar task target refused: ff02::1 is a multicast address"},
        {"https", "https://[ff02::1]:" + port + "/", "radar task target refused: ff02::1 is a multicast address"},
        {"icmp", "255.255.255.255", "radar task target refused: 255.255.255.255 is a broadcast address"},
        {"icmp", kNodeRadarLinkAddress, "radar task target refused: " + kNodeRadarLinkAddress +
                                            " is one of this node's own addresses"},
        {"icmp", "10.88.0.2", "radar task target refused: 10.88.0.2 is one of this node's own addresses"},
        {"https", "https://10.89.0.2:" + port + "/target/200",
         "radar task target refused: 10.89.0.2 is one of this node's own addresses"},
        {"icmp", "no-such-host.invalid", "ping failed: could not resolve no-such-host.invalid: "},
        {"icmp", kRadarAddress, ""},
        {"https", fake_.target_url("200"), ""},
    };
    json checks = json::array();
    for (std::size_t i = 0; i < cases.size(); ++i)
        checks.push_back({{"code", "t" + std::to_string(i)}, {"type", cases[i].type}, {"target", cases[i].target},
                          {"details", {{"timeout_seconds", 1}}}});
    fake_.push_sealed("status", json{{"checks", checks}});
    const Status done = cycle();
    ASSERT_TRUE(done.has_value()) << done.error();
    const json results = payload_of(fake_.requests().at(1))["results"];
    ASSERT_EQ(results.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].target);
        const json& result = results[i];
        // The target is returned exactly as it was given, with scheme, user part and port, even
        // where the error names just the host.
        EXPECT_EQ(result["target"], cases[i].target);
        if (cases[i].error.empty()) {
            EXPECT_EQ(result["success"], true) << result.dump();
            continue;
        }
        EXPECT_EQ(result["success"], false);
        EXPECT_TRUE(result["error"].get<std::string>().starts_with(cases[i].error)) << result.dump();
        // Nothing was probed: a refused task has no measurement.
        EXPECT_FALSE(result.contains("attempts") || result.contains("http_status")) << result.dump();
    }
}

// The hosts file gives the name two addresses, the unanswered one first. Both exchanges of the
// cycle must get past it to the live address.
TEST_F(RadarCycle, RadarNameWithADeadFirstAddressReachesTheLiveOne) {
    const std::string hosts = data_.file("hosts");
    testing::write_text_file(hosts, "127.0.0.1 localhost\n" + kDeadRadarAddress + " " + kRadarName + "\n" +
                                        kRadarAddress + " " + kRadarName + "\n");
    environment_.set("CASTELLAVOR_RADAR_BASE_URL", fake_.url_on(kRadarName));
    Status done = fail("the cycle did not run");
    std::vector<std::string> addresses;
    testing::run_with_hosts(ns_, hosts, [&] {
        // Resolved in the same namespace and with the same hosts file as the cycle, to prove the
        // order the test relies on. If resolving fails, the list stays empty and the comparison
        // below stops the test.
        if (auto target = resolve_radar_target(radar_endpoint() + "/status")) addresses = target->addresses;
        done = run_radar_cycle(context_, settings_);
    });
    // The dead address comes first, so only trying the next one can reach the service.
    ASSERT_EQ(addresses, (std::vector<std::string>{kDeadRadarAddress, kRadarAddress}));
    ASSERT_TRUE(done.has_value()) << done.error();
    const json requests = fake_.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const json& request : requests) {
        // The Host header keeps the name although an address was chosen for the connection; the
        // fake's certificate lists that name too.
        EXPECT_EQ(request["host"], kRadarName + ":" + std::to_string(fake_.port()));
        EXPECT_TRUE(request["signature_ok"].get<bool>());
    }
    EXPECT_NE(state_file().radar_last_poll_unix, 0u);
}

// Runs the real service twice against one fake: first without the secret, when it must say so once
// and send nothing, then with it, when a full cycle must reach the fake and be saved.
TEST(RadarService, SaysOnceThatTheSecretIsMissingAndReportsWithOne) {
    NetworkNamespace ns;
    FakeRadarService fake(ns);
    ScopedEnvironment clean;
    // Removed from the test's own environment too, so the service cannot inherit a value set
    // outside the test.
    clean.unset("CASTELLAVOR_RADAR_SHARED_SECRET");
    testing::NodeInstance node(&ns);
    node.init();
    auto environment = fake.environment();
    // Only the secret is taken out. The base URL and the certificate file still point to the fake,
    // so the missing secret alone explains why no request arrives.
    std::erase_if(environment, [](const auto& entry) { return entry.first == "CASTELLAVOR_RADAR_SHARED_SECRET"; });
    node.start(environment);
    const std::string notice = "radar reporting is off: CASTELLAVOR_RADAR_SHARED_SECRET is not set\n";
    const auto said = [&] { return node.service_output().find(notice) != std::string::npos; };
    ASSERT_TRUE(testing::NodeInstance::wait_until(said, std::chrono::seconds(60))) << node.service_output();
    const std::string output = node.service_output();
    // The first and the last place where the notice is found are the same, so it was printed
    // exactly once.
    EXPECT_EQ(output.find(notice), output.rfind(notice)) << output;
    EXPECT_EQ(fake.requests().size(), 0u);
    node.stop();

    node.start(fake.environment());
    // Two requests are the status and its report, that is, one whole cycle.
    const auto reported = [&] { return fake.requests().size() >= 2; };
    ASSERT_TRUE(testing::NodeInstance::wait_until(reported, std::chrono::seconds(90))) << node.service_output();
    // Waited for separately: the fake records the report before the service has read the answer
    // and written its state, so the file may lag behind the request count.
    const auto saved = [&] { return load_persisted_state(node.state_path()).value().radar_last_poll_unix != 0; };
    EXPECT_TRUE(testing::NodeInstance::wait_until(saved, std::chrono::seconds(60)));
    // The fake's standard answer leads to 600 s here as well.
    EXPECT_EQ(load_persisted_state(node.state_path()).value().radar_interval_secs, 600u);
    EXPECT_EQ(node.service_output().find(notice), std::string::npos);
}

}  // namespace
}  // namespace castellavor
