// The per-monitor history rows: written with each stored snapshot, filled in the background for
// the snapshots of an earlier version's file (whose second copy of every result goes a batch at
// a time), gathered into blocks while the cycle stores, trimmed with the snapshots, and read back
// exactly as the snapshots hold the results.

#include "storage/checks_table.hpp"
#include "storage/history_aliases.hpp"
#include "storage/history_upkeep.hpp"
#include "storage/monitor_history.hpp"
#include "storage/schema.hpp"
#include "storage/snapshots.hpp"
#include "storage_fixture.hpp"
#include "support/earlier_history_layouts.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <limits>
#include <sstream>
#include <thread>

namespace castellavor {
namespace {

using testing::StorageTest;

// The details entry takes no part in the comparisons: a history point has no field for it.
CheckResult result_of(std::string id, CheckStatus status, uint64_t observed_at, std::optional<uint64_t> latency,
                      std::string message = "tcp connect succeeded",
                      std::optional<std::string> endpoint = "127.0.0.1:20000") {
    return CheckResult{.id = std::move(id), .kind = "tcp", .status = status, .message = std::move(message),
                       .observed_at_unix = observed_at, .duration_ms = 3, .latency_ms = latency, .ip_version = "any",
                       .endpoint = std::move(endpoint), .details = {{"banner", "never stored"}}};
}

// Three monitors over `count` snapshots from `from` on, a minute apart.
std::vector<std::vector<CheckResult>> cycles(int count, uint64_t from) {
    std::vector<std::vector<CheckResult>> all;
    for (int i = 0; i < count; ++i) {
        const uint64_t at = from + 60 * static_cast<uint64_t>(i);
        // Each monitor brings its own difficulty. "web" is down without a latency at i = 0, 7, 14
        // and so on; "db" has no endpoint and a message with double quotes; "o'brien" has a quote
        // in its id and is observed 30 seconds after the cycle's time.
        all.push_back({result_of("web", i % 7 == 0 ? CheckStatus::down : CheckStatus::up, at, i % 7 == 0 ? std::nullopt : std::optional<uint64_t>(i)),
                       result_of("db", CheckStatus::degraded, at, 9, "slow \"reply\"", std::nullopt),
                       result_of("o'brien", CheckStatus::up, at + 30, 1, "observed after its snapshot")});
    }
    return all;
}

class MonitorHistoryTest : public StorageTest {
protected:
    // results_sql goes into the statement as an SQL expression, so the caller must quote it. That
    // allows rows whose results are not JSON at all.
    static std::string snapshot_sql(const std::string& created_at, const std::string& results_sql) {
        return "INSERT INTO snapshots (created_at_unix, overall_status, system_json, results_json, summary_json) "
               "VALUES (" + created_at + ", 'up', '{}', " + results_sql + ", '{}');\n";
    }

    // A snapshot row as another program (or an earlier version) would store it.
    static std::string snapshot_row(uint64_t created_at, const std::vector<CheckResult>& results) {
        return snapshot_sql(std::to_string(created_at), sql_quote(snapshot_results_json(results)));
    }

    // The history of one monitor as the snapshots themselves hold it: the newest `limit` of the
    // window read whole, each result attributed through the aliases.
    StoredMonitorHistory from_snapshots(const std::string& check_id, uint64_t limit = 2000) {
        // This is the reference the history is held against. It takes the results from
        // results_json alone and uses none of the point, block or text tables, so a mistake in
        // those cannot appear on both sides.
        StoredMonitorHistory history;
        auto aliases = load_history_aliases(db);
        EXPECT_TRUE(aliases) << aliases.error();
        // The inner query picks the newest rows and the outer one turns them back to oldest first,
        // with the id breaking ties. With a limit of 2, snapshots at 100, 200 and 300 give 200 and
        // then 300.
        auto rows = raw_rows("SELECT * FROM (SELECT id, created_at_unix, results_json FROM snapshots ORDER BY "
                             "created_at_unix DESC, id DESC LIMIT " + std::to_string(limit) + ") ORDER BY created_at_unix, id;");
        for (const auto& row : rows) {
            const StoredSnapshot snapshot = read_snapshot_row(row);
            auto results = parse_check_results_json(snapshot.results_json);
            if (!results) {
                // Counted once for the snapshot whichever monitor is asked for, since nobody can
                // tell whose results it held. A monitor with no results at all therefore still
                // reports it.
                ++history.unreadable_snapshots;
                continue;
            }
            for (const CheckResult& result : *results) {
                // Ownership depends on the snapshot as well as the id: after a rename the same
                // text may belong to one monitor in older snapshots and to another in newer ones.
                if (history_owner(*aliases, result.id, snapshot.id) != check_id) continue;
                // The point carries the id as it was stored, even when an alias leads to another
                // monitor. Its time is the later of the two: a snapshot at 1000 with a result
                // observed at 1030 gives 1030, and one observed at 5 gives 1000.
                history.points.push_back({snapshot.id, result.id, result.status,
                                          std::max(snapshot.created_at_unix, result.observed_at_unix),
                                          result.duration_ms, result.latency_ms, result.message, result.endpoint});
            }
        }
        return history;
    }

    StoredMonitorHistory from_history(const std::string& check_id, uint64_t limit = 2000) {
        auto stored = read_monitor_history(db, check_id, {}, limit);
        EXPECT_TRUE(stored) << stored.error();
        // A failed read has been reported by the line above; the empty history lets the remaining
        // comparisons run instead of ending the test in a crash.
        return stored.value_or(StoredMonitorHistory{});
    }

    void expect_same_history(const std::vector<std::string>& ids) {
        for (const std::string& id : ids) {
            const StoredMonitorHistory expected = from_snapshots(id);
            const StoredMonitorHistory actual = from_history(id);
            EXPECT_EQ(actual.points, expected.points) << id;
            EXPECT_EQ(actual.unreadable_snapshots, expected.unreadable_snapshots) << id;
            // Snapshots not yet filled would be missing from the points, so the comparison is made
            // only once a fill has caught up, and this line holds the tests to that.
            EXPECT_EQ(actual.unfilled_snapshots, 0u) << id;
        }
    }

    // One upkeep round with small steps; its log.
    std::string upkeep() {
        std::ostringstream log;
        HistoryUpkeepTiming timing;
        timing.pause_between_steps = std::chrono::milliseconds(0);
        timing.rewrite_after_snapshot_wait = std::chrono::milliseconds(0);
        auto round = run_history_upkeep_round(db, log, timing, true);
        EXPECT_TRUE(round) << round.error();
        return log.str();
    }

    // Looks the name up without its type, so it finds an index as well as a table.
    bool table_exists(const std::string& name) {
        return raw_scalar("SELECT count(*) FROM sqlite_master WHERE name = " + sql_quote(name) + ";") == "1";
    }
};

struct EarlierLayout {
    std::string name;
    // Whether the file also carries the check_results table, the second copy of every result.
    bool with_earlier_copy;
};

// The fixture already derives from a gtest test class, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second test base.
class EarlierLayouts : public MonitorHistoryTest, public ::testing::WithParamInterface<EarlierLayout> {};

TEST_P(EarlierLayouts, UpgradeServesAtOnceAndFillsWithoutLoss) {
    ASSERT_TRUE(init_schema(db));
    raw_sql(testing::earlier_layout_sql(GetParam().with_earlier_copy));
    std::string rows;
    // A snapshot takes the time of its first result: 100000 for the first and 102340 for the
    // fortieth. The unreadable one at 102500 becomes the newest, with id 41.
    for (const auto& results : cycles(40, 100000)) rows += snapshot_row(results.front().observed_at_unix, results);
    raw_sql(rows + snapshot_sql("102500", "'not json'"));
    // Saved whole so that the end of the test can show that filling the history leaves the
    // snapshots themselves untouched.
    const std::string stored_before = raw_sql("SELECT * FROM snapshots;");

    // The set-up only makes the tables: the earlier copy's triggers go, every snapshot is a gap.
    ASSERT_TRUE(init_schema(db));
    EXPECT_EQ(raw_scalar("SELECT count(*) FROM sqlite_master WHERE type = 'trigger';"), "0");
    EXPECT_EQ(table_exists("check_results"), GetParam().with_earlier_copy);
    // One range covers all the snapshots, the unreadable one included, because nothing has looked
    // into them yet.
    EXPECT_EQ(raw_scalar("SELECT first_snapshot_id || '-' || last_snapshot_id FROM history_gaps;"), "1-41");
    EXPECT_EQ(from_history("web").unfilled_snapshots, 41u);

    // The cycle stores meanwhile; its snapshot has its rows at once and the earlier copy none.
    const std::string copy_count = "SELECT count(*) FROM check_results;";
    // The layout without the earlier copy has no such table, so the count may only run for the
    // other one.
    const std::string copied = GetParam().with_earlier_copy ? raw_scalar(copy_count) : "";
    ASSERT_TRUE(store_snapshot(db, "up", std::nullopt, cycles(1, 103000).front(), "{}"));
    if (GetParam().with_earlier_copy) {
        EXPECT_EQ(raw_scalar(copy_count), copied);
    }
    auto progress = history_fill_progress(db);
    ASSERT_TRUE(progress);
    // The snapshot stored just now has id 42 and lies outside the gap, so the work left is still
    // 41 and nothing of it counts as done.
    EXPECT_EQ(progress->remaining, 41u);
    EXPECT_EQ(progress->percent_done(), 0u);

    const std::string log = upkeep();
    EXPECT_NE(log.find("history fill: reading 41 stored snapshots"), std::string::npos) << log;
    EXPECT_NE(log.find("history fill: done, 41 snapshots (1 unreadable)"), std::string::npos) << log;
    EXPECT_EQ(log.find("earlier copy removed") != std::string::npos, GetParam().with_earlier_copy) << log;
    EXPECT_FALSE(table_exists("check_results"));
    EXPECT_EQ(raw_scalar("SELECT count(*) FROM history_gaps;"), "0");
    expect_same_history({"web", "db", "o'brien", "nobody"});
    // These are 40 filled snapshots and the one stored during the upgrade. The unreadable one adds
    // no point and is counted on the next line instead.
    EXPECT_EQ(from_history("web").points.size(), 41u);
    EXPECT_EQ(from_history("web").unreadable_snapshots, 1u);
    EXPECT_EQ(raw_sql("SELECT * FROM snapshots WHERE id <= 41;"), stored_before);

    // Once filled, the set-up and a further round change nothing.
    const std::string filled = raw_sql(".dump");
    // Comparing full dumps catches any stray write, not just a change in the rows this test looks
    // at.
    ASSERT_TRUE(init_schema(db));
    EXPECT_EQ(upkeep(), "");
    EXPECT_EQ(raw_sql(".dump"), filled);
}

// The struct's name becomes the end of the test's name, so it must consist of characters gtest
// accepts there: no spaces or dashes.
INSTANTIATE_TEST_SUITE_P(BothLayouts, EarlierLayouts,
                         ::testing::Values(EarlierLayout{"BeforeTheHistory", false},
                                           EarlierLayout{"WithTheEarlierCopy", true}),
                         [](const auto& info) { return info.param.name; });

struct FreedFile {
    std::string name;
    bool made_by_an_earlier_version;  // before files kept their free pages apart
};

class FreedPages : public MonitorHistoryTest, public ::testing::WithParamInterface<FreedFile> {};

TEST_P(FreedPages, GoBackToTheFileSystemOnceTheEarlierCopyIsRemoved) {
    if (GetParam().made_by_an_earlier_version) raw_sql("PRAGMA auto_vacuum=NONE; CREATE TABLE made_earlier (x);");
    ASSERT_TRUE(init_schema(db));
    raw_sql(testing::earlier_layout_sql(true));
    // Snapshots of 40 monitors stored with the earlier copy beside them, which takes about half
    // of the file once they are all in.
    std::string rows;
    // 200 snapshots of 40 monitors make 8000 results, enough for the copy to fill several of the
    // smallest steps used below.
    for (int i = 0; i < 200; ++i) {
        std::vector<CheckResult> results;
        for (int m = 0; m < 40; ++m)
            results.push_back(result_of("monitor-" + std::to_string(m), CheckStatus::up, 1000 + 60 * i, m));
        rows += snapshot_row(1000 + 60 * i, results);
    }
    raw_sql(rows);
    ASSERT_TRUE(init_schema(db));
    auto before = read_free_pages(db);
    ASSERT_TRUE(before) << before.error();
    EXPECT_EQ(before->incremental, !GetParam().made_by_an_earlier_version);

    std::ostringstream log;
    HistoryUpkeepTiming timing;
    timing.pause_between_steps = std::chrono::milliseconds(0);
    timing.step_target = std::chrono::milliseconds(1);  // every step gives back the fewest pages: 1 MB
    // Nothing is held back for reuse, so the test can ask for exactly zero free pages afterwards.
    timing.free_bytes_kept = 0;
    timing.rewrite_after_snapshot_wait = std::chrono::milliseconds(0);
    ASSERT_TRUE(run_history_upkeep_round(db, log, timing, false));

    auto after = read_free_pages(db);
    ASSERT_TRUE(after) << after.error();
    // Holds for both files: the one made with auto_vacuum off has been converted by its single
    // rewrite.
    EXPECT_TRUE(after->incremental);
    EXPECT_EQ(after->free_pages, 0u);
    // Whole-number form of "less than two thirds": if the file had 30 MB before, it must now have
    // under 20 MB.
    EXPECT_LT(after->bytes() * 3, before->bytes() * 2) << log.str();
    // The size SQLite reports matches the length on disk, so the pages have really left the file
    // and are not merely marked as free.
    EXPECT_EQ(std::filesystem::file_size(db), after->bytes());
    if (GetParam().made_by_an_earlier_version) {
        EXPECT_NE(log.str().find("history: rewriting the file once"), std::string::npos) << log.str();
    } else {
        // The number after this phrase in the log is parsed, with std::stoi stopping at the first
        // character that is not a digit. At least 2 is asked for, to show that the pages went in
        // several steps and not in one long one.
        const std::string said = "of free pages given back in ";
        const auto at = log.str().find(said);
        ASSERT_NE(at, std::string::npos) << log.str();
        EXPECT_GE(std::stoi(log.str().substr(at + said.size())), 2) << log.str();
    }
    expect_same_history({"monitor-0", "monitor-39"});
    EXPECT_EQ(from_history("monitor-7").points.size(), 200u);
}

INSTANTIATE_TEST_SUITE_P(BothModes, FreedPages,
                         ::testing::Values(FreedFile{"MadeByThisVersion", false},
                                           FreedFile{"MadeByAnEarlierVersion", true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(MonitorHistoryTest, RowsKeptPerSnapshotAreServedAtOnceAndGatheredIntoBlocks) {
    ASSERT_TRUE(init_schema(db));
    raw_sql("INSERT INTO checks (check_id, label, kind, enabled, public_visible, check_json, created_at_unix, "
            "updated_at_unix) VALUES ('db', 'DB', 'tcp', 1, 1, '{}', 1, 1);");
    const StoredCheck renamed{.check_id = "db2", .label = "DB", .kind = "tcp", .enabled = true,
                              .display_group = "", .group_logo_url = "", .check_json = "{}"};
    auto all = cycles(82, 1000);
    for (std::size_t i = 0; i < all.size(); ++i) {
        // The rename comes before the store at i = 41, which becomes snapshot 42. Snapshots 1 to
        // 41 therefore hold "db" and 42 to 82 hold "db2", and the history of "db2" has to join the
        // two.
        if (i == 41) {
            ASSERT_TRUE(rename_check(db, "db", renamed));
        }
        // Index 1 is the "db" result, the second of the three that cycles() makes.
        if (i >= 41) all[i][1].id = "db2";
        ASSERT_TRUE(store_snapshot(db, "up", std::nullopt, all[i], "{}"));
    }
    // The file as the version before the blocks left it: every row per snapshot.
    raw_sql(testing::kRowsPerSnapshotLayout);

    ASSERT_TRUE(init_schema(db));
    expect_same_history({"web", "db", "db2", "o'brien"});
    // All 82 points are found under the new id: 41 through the alias and 41 of its own.
    EXPECT_EQ(from_history("db2").points.size(), 82u);

    const std::string log = upkeep();
    // Of the 82 snapshots, 1 to 79 are gathered and 80 to 82 keep their rows, as the range checked
    // below says.
    EXPECT_NE(log.find("history: the rows of 79 snapshots gathered into blocks"), std::string::npos) << log;
    // Only the snapshots of the newest block, which a later snapshot still falls into, keep rows.
    EXPECT_EQ(raw_scalar("SELECT MIN(snapshot_id) || '-' || MAX(snapshot_id) FROM history_points;"), "80-82");
    expect_same_history({"web", "db", "db2", "o'brien"});
    EXPECT_EQ(from_history("db2").points.size(), 82u);

    const std::string gathered = raw_sql(".dump");
    // A round with nothing left to gather must log nothing and write nothing.
    EXPECT_EQ(upkeep(), "");
    EXPECT_EQ(raw_sql(".dump"), gathered);
}

TEST_F(MonitorHistoryTest, TheCycleStoresWhileBlocksAreGathered) {
    ASSERT_TRUE(init_schema(db));
    // The only value both threads touch while they run. store_error belongs to the cycle thread
    // and is read here after the join.
    std::atomic<bool> storing{true};
    std::string store_error;
    std::thread cycle([&] {
        for (const auto& results : cycles(48, 5000)) {
            if (auto stored = store_snapshot(db, "up", std::nullopt, results, "{}"); !stored) {
                store_error = stored.error();
                break;
            }
        }
        storing = false;
    });
    std::string gather_error;
    // Gathers without a pause for as long as the cycle stores, so the two writers keep meeting at
    // the database. A failed step ends the loop rather than the test, so the thread is still
    // joined.
    while (storing && gather_error.empty()) {
        if (auto step = gather_history_step(db, kHistoryBlockSnapshots); !step) gather_error = step.error();
    }
    cycle.join();
    EXPECT_EQ(store_error, "");
    EXPECT_EQ(gather_error, "");
    EXPECT_EQ(upkeep(), "");
    // Snapshot 48 opens a new block and alone keeps its rows; those of 1 to 47 have been gathered.
    EXPECT_EQ(raw_scalar("SELECT MIN(snapshot_id) FROM history_points;"), "48");
    expect_same_history({"web", "db", "o'brien"});
    EXPECT_EQ(from_history("web").points.size(), 48u);
}

TEST_F(MonitorHistoryTest, ASnapshotFoundUnreadableLaterLosesItsGatheredPoints) {
    ASSERT_TRUE(init_schema(db));
    for (const auto& results : cycles(17, 1000)) ASSERT_TRUE(store_snapshot(db, "up", std::nullopt, results, "{}"));
    EXPECT_EQ(upkeep(), "");
    ASSERT_EQ(raw_scalar("SELECT count(*) FROM history_blocks;"), "3");
    // Damaged on disk after its rows went into a block, and read again.
    raw_sql("UPDATE snapshots SET results_json = 'not json' WHERE id = 5;"
            "INSERT INTO history_gaps (first_snapshot_id, last_snapshot_id) VALUES (5, 5);");
    // The gap inserted above marks snapshot 5 as not yet filled, so the round reads it again.
    // Finding it unreadable, it must take that snapshot's points out of the block and leave its
    // neighbours': 17 snapshots give 16 points.
    upkeep();
    expect_same_history({"web", "db", "o'brien"});
    EXPECT_EQ(from_history("web").points.size(), 16u);
    EXPECT_EQ(from_history("web").unreadable_snapshots, 1u);
}

TEST_F(MonitorHistoryTest, StoredAndFilledRowsReadTheSame) {
    ASSERT_TRUE(init_schema(db));
    // Texts of every kind a result may carry, figures at their limits, a result observed after
    // its snapshot and one of a monitor twice in one snapshot.
    const uint64_t most = std::numeric_limits<uint64_t>::max();
    // The length of 25 is passed because the text contains a zero byte; without it the string
    // would end there.
    std::vector<CheckResult> results = {
        result_of("web", CheckStatus::up, 0, most, std::string("nul \0 byte, quote ' and \"", 25), "[2001:db8::1]:443"),
        result_of("web", CheckStatus::down, most, std::nullopt, "second of two \xD8\xAA\xD8\xB3\xD8\xAA", std::nullopt),
        result_of("a\tb'c", CheckStatus::degraded, 5, 0, "", ""),
    };
    results[0].duration_ms = most;
    ASSERT_TRUE(store_snapshot(db, "up", std::nullopt, results, "{}"));
    // The same results stored as another program would, behind the history's back.
    const std::string created = raw_scalar("SELECT created_at_unix FROM snapshots;");
    // Uses the creation time of the first snapshot, so that how late each result was comes out the
    // same and the two sets of rows can be compared column by column.
    raw_sql(snapshot_row(std::stoull(created), results));
    // Reading already notices a snapshot the history was never told about and reports it as
    // unfilled instead of leaving it out silently.
    EXPECT_EQ(from_history("web").unfilled_snapshots, 1u);
    // The foreign snapshot is first made known to the history and then filled. The step may take
    // up to 8 snapshots, but only one is waiting.
    ASSERT_TRUE(adopt_unknown_snapshots(db));
    auto step = fill_history_step(db, 8);
    ASSERT_TRUE(step) << step.error();
    EXPECT_EQ(step->snapshots, 1u);
    EXPECT_EQ(step->results, 3u);

    expect_same_history({"web", "a\tb'c"});
    const StoredMonitorHistory web = from_history("web");
    // Two results of "web" in each of two snapshots. Points 0 and 1 come from the first snapshot,
    // in the order they were stored.
    ASSERT_EQ(web.points.size(), 4u);
    EXPECT_EQ(web.points[0].message, std::string("nul \0 byte, quote ' and \"", 25));
    EXPECT_EQ(web.points[0].latency_ms, most);
    // The observation time is later than the snapshot's and wins, even at the largest value.
    EXPECT_EQ(web.points[1].observed_at_unix, most);
    // Both snapshots' rows are the same rows, and each text is kept once.
    EXPECT_EQ(raw_scalar("SELECT count(*) FROM (SELECT name_key, position, status, late_secs, duration_ms, latency_ms, "
                         "message_key, endpoint_key FROM history_points GROUP BY 1, 2, 3, 4, 5, 6, 7, 8 HAVING count(*) = 2);"),
              "3");
    // The four are the two long messages, the one real endpoint and the empty text.
    EXPECT_EQ(raw_scalar("SELECT count(*) FROM history_texts;"), "4");  // the empty message and endpoint are one
}

TEST_F(MonitorHistoryTest, TheEarlierCopyGoesInBatchesOfItsKeyOrder) {
    ASSERT_TRUE(init_schema(db));
    raw_sql(testing::earlier_layout_sql(true));
    std::string rows;
    for (const auto& results : cycles(5, 1000)) rows += snapshot_row(results.front().observed_at_unix, results);
    raw_sql(rows);
    ASSERT_EQ(raw_scalar("SELECT count(*) FROM check_results;"), "15");
    const std::string in_key_order = "SELECT check_id, snapshot_id FROM check_results ORDER BY check_id, "
                                     "created_at_unix, snapshot_id, position";
    const auto keys = [&] { return raw_sql(in_key_order + ";"); };
    // In SQLite a LIMIT of -1 means no limit, so this is everything after the first seven rows. By
    // key those are the five of "db" and two of "o'brien", so a batch may end in the middle of a
    // monitor.
    const std::string kept_after_seven = raw_sql(in_key_order + " LIMIT -1 OFFSET 7;");
    auto removed = reclaim_earlier_copy_step(db, 7);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, 7u);
    EXPECT_EQ(keys(), kept_after_seven);
    // Leaves one row: 15 less two batches of 7.
    ASSERT_TRUE(reclaim_earlier_copy_step(db, 7));
    EXPECT_EQ(raw_scalar("SELECT count(*) FROM check_results;"), "1");
    removed = reclaim_earlier_copy_step(db, 7);
    ASSERT_TRUE(removed);
    // The last batch finds fewer rows than it may take, and the same call then drops the table and
    // its index.
    EXPECT_EQ(*removed, 1u);
    EXPECT_FALSE(table_exists("check_results"));
    EXPECT_FALSE(table_exists("idx_check_results_snapshot"));
    removed = reclaim_earlier_copy_step(db, 7);
    ASSERT_TRUE(removed);
    // With the table gone the step still succeeds and reports 0, so it may be called again after
    // the copy has been removed.
    EXPECT_EQ(*removed, 0u);
}

TEST_F(MonitorHistoryTest, TrimmedSnapshotsTakeTheirRowsTextsAndAliasesAlong) {
    ASSERT_TRUE(init_schema(db));
    ASSERT_TRUE(store_snapshot(db, "up", std::nullopt, {result_of("old", CheckStatus::up, 1, 1, "gone soon")}, "{}"));
    raw_sql("INSERT INTO checks (check_id, label, kind, enabled, public_visible, check_json, created_at_unix, "
            "updated_at_unix) VALUES ('old', 'Old', 'tcp', 1, 1, '{}', 1, 1);");
    const StoredCheck renamed{.check_id = "new", .label = "New", .kind = "tcp", .enabled = true,
                              .display_group = "", .group_logo_url = "", .check_json = "{}"};
    ASSERT_TRUE(rename_check(db, "old", renamed));
    // The generated SQL is run inside a transaction opened here. Snapshot 1 goes into a block by
    // itself, so the trim below has to remove a block and not just loose rows.
    raw_sql("BEGIN;\n" + gather_blocks_sql(1, 1) + "COMMIT;");
    EXPECT_EQ(raw_scalar("SELECT count(*) FROM history_blocks;"), "1");
    // The next snapshot comes far enough on to trim the first and leave its text lagging.
    const std::string next = std::to_string(kSnapshotRetentionRows + 1500);
    // Moves the id counter on, which spares the test storing thousands of snapshots: the next one
    // gets the retention count plus 1501. known_through moves with it, so that the skipped ids are
    // not taken for snapshots the history has yet to learn of.
    raw_sql("UPDATE sqlite_sequence SET seq = " + next + " WHERE name = 'snapshots';"
            "UPDATE history_progress SET known_through = " + next + ";");
    ASSERT_TRUE(store_snapshot(db, "up", std::nullopt, {result_of("new", CheckStatus::up, 1, 1, "kept")}, "{}"));
    // Snapshot 1 is now more than the retention count behind the newest, so the store itself trims
    // it together with its block.
    EXPECT_EQ(raw_scalar("SELECT group_concat(id) FROM snapshots;"), std::to_string(kSnapshotRetentionRows + 1501));
    EXPECT_EQ(raw_scalar("SELECT group_concat(snapshot_id) FROM history_points;"),
              std::to_string(kSnapshotRetentionRows + 1501));
    EXPECT_EQ(raw_scalar("SELECT count(*) FROM history_blocks;"), "0");
    // The upkeep's sweep drops what no kept snapshot can need: the text only the trimmed snapshot
    // used and the alias hiding results up to it.
    ASSERT_TRUE(sweep_history(db));
    // The endpoint was used by both snapshots and stays, while "gone soon" belonged to the trimmed
    // one alone. The texts are kept as JSON strings, hence the quotes around them.
    EXPECT_EQ(raw_scalar("SELECT group_concat(text, '|') FROM (SELECT text FROM history_texts ORDER BY text);"),
              "\"127.0.0.1:20000\"|\"kept\"");
    // An alias without a new_id would print as "-". Only the one leading from the old id to the
    // new is left.
    EXPECT_EQ(raw_scalar("SELECT group_concat(old_id || '>' || coalesce(new_id, '-')) FROM history_aliases;"), "old>new");
}

}  // namespace
}  // namespace castellavor
