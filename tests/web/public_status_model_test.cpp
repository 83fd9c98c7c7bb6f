#include "pages/public_status_model.hpp"

#include "panel_fixture.hpp"
#include "storage/checks_table.hpp"
#include "storage/sql_runner.hpp"
#include "util/clock.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

class PublicStatusModelTest : public testing::PanelTest {
protected:
    void add_check(const std::string& id, bool enabled, bool is_public, std::uint64_t created = 100,
                   std::uint64_t updated = 100, const std::string& kind = "tcp", const std::string& group = "") {
        StoredCheck check;
        check.check_id = id;
        check.label = "label " + id;
        check.kind = kind;
        check.enabled = enabled;
        check.public_visible = is_public;
        check.display_group = group;
        check.check_json = "{}";
        check.created_at_unix = created;
        check.updated_at_unix = updated;
        ASSERT_TRUE(upsert_check(context.db_path, check));
    }

    void add_snapshot(std::uint64_t created_at, const std::string& results_json) {
        ASSERT_TRUE(execute_sql(context.db_path,
                                "INSERT INTO snapshots (created_at_unix, overall_status, system_json, results_json, "
                                "summary_json) VALUES (" +
                                    std::to_string(created_at) + ", 'up', '{}', " + sql_quote(results_json) +
                                    ", '{}');"));
    }

    static CheckResult result(const std::string& id, CheckStatus status, std::uint64_t observed,
                              std::optional<std::uint64_t> latency = 5, const std::string& kind = "tcp") {
        CheckResult out;
        out.id = id;
        out.kind = kind;
        out.status = status;
        out.message = "message " + id;
        out.observed_at_unix = observed;
        out.latency_ms = latency;
        out.endpoint = "10.0.0.1:" + id;
        return out;
    }

    static std::string results_json(const std::vector<CheckResult>& results) {
        return serialize_check_results(results, JsonLayout::compact);
    }

    PublicStatusModel build() {
        auto model = build_public_status_model(context, settings);
        EXPECT_TRUE(model) << model.error();
        return model ? std::move(*model) : PublicStatusModel{};
    }

    AppSettings settings = default_settings();
};

TEST_F(PublicStatusModelTest, WithoutSnapshotsPublicChecksArePending) {
    add_check("a", true, true, 100, 250);
    add_check("b", true, true, 300, 120);
    settings.public_title = "Title";
    const PublicStatusModel model = build();
    EXPECT_EQ(model.branding.public_title, "Title");
    ASSERT_EQ(model.latest_results.size(), 2u);
    for (const PublicMonitorItem& item : model.latest_results) {
        EXPECT_TRUE(item.is_pending);
        EXPECT_EQ(item.status, CheckStatus::degraded);
        EXPECT_EQ(item.message, "waiting for the first probe result");
        EXPECT_FALSE(item.latency_ms);
        EXPECT_FALSE(item.endpoint);
        ASSERT_EQ(item.points.size(), 1u);
        EXPECT_EQ(item.points[0].message, "waiting for the first probe result");
        EXPECT_EQ(item.points[0].status, CheckStatus::degraded);
    }
    EXPECT_EQ(model.latest_results[0].observed_at_unix, 250u);
    EXPECT_EQ(model.latest_results[1].observed_at_unix, 300u);
    EXPECT_EQ(model.summary, (SnapshotSummary{300, 2, 0, 2, 0}));
    ASSERT_EQ(model.history.size(), 1u);
    EXPECT_EQ(model.history[0], (StatusHistoryPoint{300, 0, 2, 0}));
    EXPECT_TRUE(model.system_history.empty());
}

TEST_F(PublicStatusModelTest, WithoutPublicChecksTheSummaryIsStampedNow) {
    add_check("private", true, false);
    add_check("off", false, true);
    add_snapshot(500, results_json({result("private", CheckStatus::up, 490), result("off", CheckStatus::up, 490)}));
    const std::uint64_t before = unix_now();
    const PublicStatusModel model = build();
    EXPECT_TRUE(model.latest_results.empty());
    EXPECT_GE(model.summary.observed_at_unix, before);
    EXPECT_LE(model.summary.observed_at_unix, unix_now());
    EXPECT_EQ(model.summary.total_checks, 0u);
    EXPECT_TRUE(model.history.empty());
}

TEST_F(PublicStatusModelTest, LatestResultsFirstThenPendingEachInChecksOrder) {
    add_check("a", true, true, 10);
    add_check("b", true, true, 20);
    add_check("c", true, true, 30, 30, "V2RAY_SIMULATION");
    add_check("d", true, false, 40);
    add_check("e", false, true, 50);
    add_snapshot(1000, results_json({result("c", CheckStatus::down, 995, std::nullopt, "v2ray_simulation"),
                                     result("a", CheckStatus::up, 990), result("d", CheckStatus::up, 990),
                                     result("e", CheckStatus::up, 990), result("a", CheckStatus::degraded, 999)}));
    const PublicStatusModel model = build();
    ASSERT_EQ(model.latest_results.size(), 3u);
    EXPECT_EQ(model.latest_results[0].id, "a");
    EXPECT_EQ(model.latest_results[0].status, CheckStatus::degraded);  // the later duplicate wins
    EXPECT_EQ(model.latest_results[0].observed_at_unix, 999u);
    EXPECT_EQ(model.latest_results[0].label, "label a");
    EXPECT_EQ(model.latest_results[0].endpoint, "10.0.0.1:a");
    EXPECT_EQ(model.latest_results[1].id, "c");
    EXPECT_EQ(model.latest_results[1].kind, "v2ray");
    EXPECT_FALSE(model.latest_results[1].latency_ms);
    EXPECT_EQ(model.latest_results[2].id, "b");
    EXPECT_TRUE(model.latest_results[2].is_pending);
    EXPECT_EQ(model.summary, (SnapshotSummary{999, 3, 0, 2, 1}));
}

TEST_F(PublicStatusModelTest, PointsAndHistoryFromTheSelectedSnapshots) {
    add_check("a", true, true, 10);
    add_check("b", true, true, 20);
    settings.public_history_points = 3;
    add_snapshot(100, results_json({result("a", CheckStatus::down, 95), result("b", CheckStatus::up, 95)}));
    add_snapshot(200, results_json({result("a", CheckStatus::up, 195), result("b", CheckStatus::up, 195)}));
    add_snapshot(300, results_json({result("a", CheckStatus::up, 290), result("b", CheckStatus::down, 295)}));
    // A result reused from an older run, stored again by a newer snapshot.
    add_snapshot(400, results_json({result("a", CheckStatus::up, 290), result("b", CheckStatus::down, 395)}));
    const PublicStatusModel model = build();
    ASSERT_EQ(model.latest_results.size(), 2u);
    const PublicMonitorItem& a = model.latest_results[0];
    ASSERT_EQ(a.points.size(), 3u);  // the oldest snapshot is beyond the three selected
    EXPECT_EQ(a.points[0].observed_at_unix, 200u);
    EXPECT_EQ(a.points[1].observed_at_unix, 300u);
    EXPECT_EQ(a.points[2].observed_at_unix, 400u);
    EXPECT_EQ(a.points[2].latency_ms, 5u);
    EXPECT_EQ(a.points[2].message, "message a");
    // The summary is dated by the newest result, older than the snapshot that holds it; with the
    // same counts it adds no point of its own.
    EXPECT_EQ(model.summary, (SnapshotSummary{395, 2, 1, 0, 1}));
    EXPECT_EQ(model.history, (std::vector<StatusHistoryPoint>{{200, 2, 0, 0}, {300, 1, 0, 1}, {400, 1, 0, 1}}));
}

// Each cycle stores its snapshot a moment after its results: N snapshots give N points, oldest
// first, never a summary point stepping back in time.
TEST_F(PublicStatusModelTest, CycleSnapshotsGiveOnePointEach) {
    add_check("a", true, true);
    add_check("b", true, true);
    const std::vector<CheckStatus> b_statuses = {CheckStatus::up, CheckStatus::down, CheckStatus::down,
                                                 CheckStatus::up};
    for (std::size_t i = 0; i < b_statuses.size(); ++i) {
        const std::uint64_t observed = 1000 + 60 * i;
        add_snapshot(observed + 1, results_json({result("a", CheckStatus::up, observed),
                                                 result("b", b_statuses[i], observed)}));
    }
    const PublicStatusModel model = build();
    EXPECT_EQ(model.history, (std::vector<StatusHistoryPoint>{
                                 {1001, 2, 0, 0}, {1061, 1, 0, 1}, {1121, 1, 0, 1}, {1181, 2, 0, 0}}));
    EXPECT_EQ(model.summary, (SnapshotSummary{1180, 2, 2, 0, 0}));
}

// A summary whose counts differ from the newest snapshot's (a public check still pending) still
// closes the history.
TEST_F(PublicStatusModelTest, SummaryPointFollowsWhenItsCountsDiffer) {
    add_check("a", true, true);
    add_snapshot(501, results_json({result("a", CheckStatus::up, 500)}));
    add_check("late", true, true, 700, 700);
    const PublicStatusModel model = build();
    EXPECT_EQ(model.history, (std::vector<StatusHistoryPoint>{{501, 1, 0, 0}, {700, 1, 1, 0}}));
}

TEST_F(PublicStatusModelTest, SummaryPointIsNotRepeatedWhenItEqualsTheLastPoint) {
    add_check("a", true, true);
    add_snapshot(100, results_json({result("a", CheckStatus::up, 150)}));
    add_snapshot(200, results_json({result("a", CheckStatus::up, 250)}));
    settings.public_history_points = std::numeric_limits<std::uint64_t>::max();
    const PublicStatusModel model = build();
    ASSERT_EQ(model.history.size(), 2u);  // both snapshots, identical counts kept
    EXPECT_EQ(model.history[0], (StatusHistoryPoint{150, 1, 0, 0}));
    EXPECT_EQ(model.history[1], (StatusHistoryPoint{250, 1, 0, 0}));
    EXPECT_EQ(model.summary, (SnapshotSummary{250, 1, 1, 0, 0}));
}

TEST_F(PublicStatusModelTest, ZeroHistoryPointsReadsOneSnapshot) {
    add_check("a", true, true);
    settings.public_history_points = 0;
    add_snapshot(100, results_json({result("a", CheckStatus::down, 100)}));
    add_snapshot(200, results_json({result("a", CheckStatus::up, 200)}));
    const PublicStatusModel model = build();
    ASSERT_EQ(model.latest_results.size(), 1u);
    ASSERT_EQ(model.latest_results[0].points.size(), 1u);
    EXPECT_EQ(model.latest_results[0].points[0].status, CheckStatus::up);
    EXPECT_EQ(model.history, (std::vector<StatusHistoryPoint>{{200, 1, 0, 0}}));
}

TEST_F(PublicStatusModelTest, PendingMonitorKeepsItsOlderPoints) {
    add_check("a", true, true);
    add_check("b", true, true, 10, 20);
    add_snapshot(100, results_json({result("a", CheckStatus::up, 100), result("b", CheckStatus::down, 100)}));
    add_snapshot(200, results_json({result("a", CheckStatus::up, 200)}));
    const PublicStatusModel model = build();
    ASSERT_EQ(model.latest_results.size(), 2u);
    const PublicMonitorItem& b = model.latest_results[1];
    EXPECT_TRUE(b.is_pending);
    EXPECT_EQ(b.status, CheckStatus::degraded);
    EXPECT_EQ(b.message, "waiting for the first probe result");
    ASSERT_EQ(b.points.size(), 1u);
    EXPECT_EQ(b.points[0].status, CheckStatus::down);
    EXPECT_EQ(b.points[0].observed_at_unix, 100u);
}

TEST_F(PublicStatusModelTest, CorruptNewestSnapshotFailsAndCorruptOlderOneIsSkipped) {
    add_check("a", true, true);
    add_snapshot(100, "not json");
    add_snapshot(200, results_json({result("a", CheckStatus::up, 200)}));
    const PublicStatusModel model = build();
    ASSERT_EQ(model.latest_results.size(), 1u);
    EXPECT_EQ(model.latest_results[0].points.size(), 1u);
    EXPECT_EQ(model.history.size(), 1u);

    add_snapshot(300, "[{\"id\": 1}]");
    const auto failed = build_public_status_model(context, settings);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("failed to parse stored results: ")) << failed.error();
}

// A build after new snapshots parses only those and reuses what the build before it read; what it
// gives is what a build reading everything afresh gives, through renames, trimming, a corrupt
// snapshot and a row that replaced a held one under its id.
TEST_F(PublicStatusModelTest, ARebuildReadsOnlyWhatChangedAndGivesWhatAFreshBuildGives) {
    add_check("a", true, true, 10);
    add_check("b", true, true, 20);
    settings.public_history_points = 3;
    add_snapshot(100, results_json({result("a", CheckStatus::up, 100), result("b", CheckStatus::down, 100)}));
    add_snapshot(200, "not json");
    add_snapshot(300, results_json({result("a", CheckStatus::down, 300, std::nullopt)}));
    auto first = build_public_status_model(context, settings, PublicHistoryReads{});
    ASSERT_TRUE(first) << first.error();

    const auto same_as_fresh = [&](const PublicStatusBuild& built, const std::string& when) {
        const PublicStatusModel fresh = build();
        EXPECT_EQ(built.model.latest_results, fresh.latest_results) << when;
        EXPECT_EQ(built.model.history, fresh.history) << when;
        EXPECT_EQ(built.model.summary, fresh.summary) << when;
    };
    // Which of `later`'s snapshots are the very reads of `earlier` (not parsed again).
    const auto reused = [](const PublicStatusBuild& earlier, const PublicStatusBuild& later) {
        std::vector<std::int64_t> ids;
        for (const auto& read : later.reads.oldest_first)
            for (const auto& kept : earlier.reads.oldest_first)
                if (read == kept) ids.push_back(read->stamp.id);
        return ids;
    };
    same_as_fresh(*first, "first");

    add_snapshot(400, results_json({result("a", CheckStatus::up, 400), result("b", CheckStatus::up, 400)}));
    auto second = build_public_status_model(context, settings, first->reads);
    ASSERT_TRUE(second) << second.error();
    same_as_fresh(*second, "after a snapshot");
    EXPECT_EQ(reused(*first, *second), (std::vector<std::int64_t>{2, 3}));  // snapshot 1 left the window

    // A rename gives old results to another monitor: everything is read again under the new aliases.
    StoredCheck renamed = list_checks(context.db_path).value()[1];
    renamed.check_id = "b2";
    ASSERT_TRUE(rename_check(context.db_path, "b", renamed));
    auto third = build_public_status_model(context, settings, second->reads);
    ASSERT_TRUE(third) << third.error();
    same_as_fresh(*third, "after a rename");
    EXPECT_TRUE(reused(*second, *third).empty());
    ASSERT_EQ(third->model.latest_results.size(), 2u);
    EXPECT_EQ(third->model.latest_results[1].id, "b2");
    EXPECT_EQ(third->model.latest_results[1].points.size(), 1u);

    // A row that took a held snapshot's id (a restored file) is read as the row it is.
    ASSERT_TRUE(execute_sql(context.db_path,
                            "UPDATE snapshots SET results_json = " +
                                sql_quote(results_json({result("a", CheckStatus::degraded, 450)})) +
                                " WHERE id = 4;"));
    auto fourth = build_public_status_model(context, settings, third->reads);
    ASSERT_TRUE(fourth) << fourth.error();
    same_as_fresh(*fourth, "after a replaced row");
    EXPECT_EQ(reused(*third, *fourth), (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(fourth->model.latest_results[0].status, CheckStatus::degraded);
}

TEST_F(PublicStatusModelTest, DatabaseErrorsEndTheBuild) {
    AppContext missing;
    missing.db_path = dir.file("no-such-dir/panel.db");
    EXPECT_FALSE(build_public_status_model(missing, settings));
}

}  // namespace
}  // namespace castellavor
