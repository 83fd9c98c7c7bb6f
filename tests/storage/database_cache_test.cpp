/*
 * Checks when an answer built from the database file is reused and when it is built again. A
 * DatabaseStamp describes the file and its side files and tells whether the last change is old
 * enough to rely on; StampedCache keeps a value on the strength of that stamp, and DatabaseCache
 * compares keys for the stored parts its answer reads. The tests change the file, often from
 * another process through raw_sql, and then ask again. They count builds as well as comparing
 * values, because the value alone cannot tell a kept answer from one built afresh.
 */
#include "storage/checks_table.hpp"
#include "storage/database_cache.hpp"
#include "storage/history_upkeep.hpp"
#include "storage/schema.hpp"
#include "storage/settings.hpp"
#include "storage/snapshots.hpp"
#include "storage/sql_runner.hpp"
#include "storage_fixture.hpp"
#include "support/earlier_history_layouts.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace castellavor {
namespace {

using namespace std::chrono_literals;

TEST(DatabaseStamp, SettlesOnceItsNewestTimeIsASecondOld) {
    constexpr std::int64_t second = 1'000'000'000;
    struct Case {
        const char* name;
        bool exists;
        std::int64_t modified_ns;
        std::int64_t changed_ns;
        bool settled;
    };
    // The stamp is taken at 10 s, so a time of 9 s is just old enough and 9 s plus one nanosecond
    // is not; either of the two times can hold the stamp back. A time of 11 s, later than the
    // stamp itself, also leaves it unsettled. The missing file carries times that would unsettle
    // the stamp if they were counted.
    const Case cases[] = {
        {"both times older than a second", true, 8 * second, 8 * second, true},
        {"exactly a second old", true, 9 * second, 9 * second, true},
        {"modified within the second", true, 9 * second + 1, 8 * second, false},
        {"changed within the second", true, 8 * second, 9 * second + 1, false},
        {"ahead of the clock", true, 11 * second, 11 * second, false},
        {"a missing file has no time", false, 10 * second, 10 * second, true},
    };
    for (const Case& c : cases) {
        DatabaseStamp stamp;
        stamp.taken_ns = 10 * second;
        // The first file is nine seconds old in each case, so the second file alone decides the
        // outcome.
        stamp.files[0] = {true, 1, 2, 4096, 1 * second, 1 * second};
        stamp.files[1] = {c.exists, 1, 3, 100, c.modified_ns, c.changed_ns};
        EXPECT_EQ(stamp.settled(), c.settled) << c.name;
    }
}

TEST(DatabaseStamp, AnEmptyJournalCountsAsAbsentAndAnyByteInItAsAChange) {
    testing::TempDir dir;
    const std::string db = dir.file("node.db");
    testing::write_text_file(db, "x");
    const DatabaseStamp before = read_database_stamp(db);
    // Each side file is tried alone and removed at the end of its round; left in place, the first
    // would still differ from `before` while the second is tested.
    for (const char* side : {"-wal", "-journal"}) {
        testing::write_text_file(db + side, "");
        EXPECT_TRUE(read_database_stamp(db).same_files(before)) << side;
        testing::write_text_file(db + side, "y");
        EXPECT_FALSE(read_database_stamp(db).same_files(before)) << side;
        std::remove((db + side).c_str());
    }
}

class StampedCacheTest : public testing::StorageTest {
protected:
    // The table holds one two-letter value, so the later updates can change the content without
    // changing its size. Size alone therefore cannot give a write away.
    void SetUp() override { raw_sql("PRAGMA journal_mode=WAL; CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('aa');"); }

    // Counts the reads that really reach the database. The counter is atomic because callers on
    // several threads would raise it at once if the cache failed to share a build.
    Result<std::string> read_value() {
        ++reads;
        auto rows = query_sql_rows(db, "SELECT v FROM t;");
        if (!rows) return fail(rows.error());
        return (*rows)[0]["v"].get<std::string>();
    }

    std::string get() {
        auto value = cache.get(db, [this] { return read_value(); });
        EXPECT_TRUE(value) << value.error();
        return value ? **value : "";
    }

    // Until then a write in the same clock tick as the last one, of the same size, could leave
    // the files' stamp as it was.
    void let_the_stamp_settle() const {
        // Polls rather than sleeping a fixed time: the stamp settles about a second after the last
        // write, and the 60 s are only an upper bound for a slow machine.
        EXPECT_TRUE(testing::wait_until([&] { return read_database_stamp(db).settled(); }, 60s));
    }

    StampedCache<std::string> cache;
    std::atomic<int> reads = 0;
};

TEST_F(StampedCacheTest, ASettledValueIsKeptUntilAnotherProcessWrites) {
    // Settling first matters for the count below: a value read under an unsettled stamp would be
    // read again by the second call, giving 2 instead of 1.
    let_the_stamp_settle();
    EXPECT_EQ(get(), "aa");
    EXPECT_EQ(get(), "aa");
    EXPECT_EQ(reads, 1);
    raw_sql("UPDATE t SET v = 'bb';");  // same size, another process
    EXPECT_EQ(get(), "bb");
    EXPECT_EQ(reads, 2);
    // The read just above may have come too soon after the write to be kept. Waiting and reading
    // once more puts a settled value in the cache, so the next write has to displace one that is
    // really kept.
    let_the_stamp_settle();
    EXPECT_EQ(get(), "bb");
    raw_sql("UPDATE t SET v = 'cc';");
    EXPECT_EQ(get(), "cc");
}

TEST_F(StampedCacheTest, AValueReadRightAfterAWriteIsReadAgainUntilTheWriteSettles) {
    raw_sql("UPDATE t SET v = 'bb';");
    EXPECT_EQ(get(), "bb");
    raw_sql("UPDATE t SET v = 'cc';");  // possibly in the same tick, with the same size
    EXPECT_EQ(get(), "cc");
    EXPECT_EQ(get(), "cc");
    // Three calls made three reads, though nothing changed between the last two: while the stamp
    // is unsettled, an equal stamp does not prove equal content.
    EXPECT_EQ(reads, 3);
    let_the_stamp_settle();
    EXPECT_EQ(get(), "cc");
    EXPECT_EQ(get(), "cc");
    // One more read after settling makes four; the call after it is answered from the kept value.
    EXPECT_EQ(reads, 4);
}

TEST_F(StampedCacheTest, AFailedReadIsNotKept) {
    let_the_stamp_settle();
    bool fail_next = true;
    const auto build = [&]() -> Result<std::string> {
        // std::exchange makes just the first call fail. The file does not change in between, so a
        // cache that kept the error would return it to the second caller as well.
        if (std::exchange(fail_next, false)) return fail("database is locked");
        return read_value();
    };
    auto first = cache.get(db, build);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "database is locked");
    auto second = cache.get(db, build);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(**second, "aa");
}

TEST_F(StampedCacheTest, CallersAtOnceShareOneBuild) {
    let_the_stamp_settle();
    constexpr int kCallers = 48;
    std::atomic<int> started = 0;
    const auto slow_build = [&]() -> Result<std::string> {
        std::this_thread::sleep_for(200ms);  // long enough for every caller to arrive meanwhile
        return read_value();
    };
    // Sized before the threads start and written by each at its own index, so no lock is needed.
    std::vector<const std::string*> seen(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
            // Each thread counts itself in and then spins until all 48 have started, so the calls
            // to the cache overlap instead of running one after another.
            ++started;
            while (started < kCallers) std::this_thread::yield();
            auto value = cache.get(db, slow_build);
            // Keeps the address, not the text: a single address in the set below proves that the
            // callers were given one shared object rather than equal copies.
            seen[i] = value ? value->get() : nullptr;
        });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(cache.builds(), 1u);
    EXPECT_EQ(std::set<const std::string*>(seen.begin(), seen.end()).size(), 1u);
    // Had each caller failed, the set would hold one null pointer and pass the size check too.
    EXPECT_NE(seen[0], nullptr);
}

CheckResult up_result(std::string id, uint64_t at) {
    return CheckResult{.id = std::move(id), .kind = "tcp", .status = CheckStatus::up, .message = "tcp connect succeeded",
                       .observed_at_unix = at, .duration_ms = 3, .latency_ms = 2, .ip_version = "any",
                       .endpoint = "127.0.0.1:20000", .details = {}};
}

// Two answers kept side by side, as the service keeps them: one reading only the settings, one
// reading everything the public page shows. Their builds read as those answers do, so a value
// tells what it was built from.
class DatabaseCacheTest : public testing::StorageTest {
protected:
    void SetUp() override { ASSERT_TRUE(init_schema(db)); }

    std::string get_settings() {
        auto value = settings_view.get(keys, db, [this]() -> Result<std::string> {
            auto settings = load_settings(db);
            if (!settings) return fail(settings.error());
            return settings->public_title;
        });
        EXPECT_TRUE(value) << value.error();
        return value ? **value : "";
    }

    std::string get_page() {
        auto value = page_view.get(keys, db, [this]() -> Result<std::string> {
            auto settings = load_settings(db);
            auto checks = list_checks(db);
            auto newest = latest_snapshot(db);
            // One failed read fails the whole build, so a page put together from only some of its
            // sources is never returned.
            if (!settings || !checks || !newest) return fail("read failed");
            std::string text = settings->public_title + "; snapshot " +
                               (*newest ? std::to_string((*newest)->id) : std::string("none"));
            for (const StoredCheck& check : *checks) text += "; " + check.check_id + "=" + check.label;
            // The alias count is part of the text so that a write touching nothing but the aliases
            // shows up in the page.
            return text + "; aliases " + raw_scalar("SELECT count(*) FROM history_aliases;");
        });
        EXPECT_TRUE(value) << value.error();
        return value ? **value : "";
    }

    // The id goes into the JSON text as it is, so it must need no JSON escaping; sql_quote takes
    // care of the SQL side only.
    std::string insert_check_sql(const std::string& id, const std::string& label) const {
        return "INSERT INTO checks (check_id, label, kind, enabled, public_visible, check_json, created_at_unix, "
               "updated_at_unix) VALUES (" + sql_quote(id) + ", " + sql_quote(label) + ", 'tcp', 1, 1, " +
               sql_quote(R"({"kind":"tcp","id":")" + id + R"(","target":"127.0.0.1","port":20000})") + ", 1, 1);";
    }

    // Both views read their keys through this one reader; the parts each view declares decide
    // which changes concern it.
    StoredPartKeyReader keys;
    DatabaseCache<std::string> settings_view{StoredPart::Settings};
    // The parts must cover everything the build in get_page reads. With one left out, a write to
    // it would go unnoticed and the old page would be served on.
    DatabaseCache<std::string> page_view{StoredPart::Settings | StoredPart::Checks | StoredPart::HistoryAliases |
                                         StoredPart::Snapshots};
};

TEST_F(DatabaseCacheTest, KeptThroughWritesElsewhereAndBuiltAgainAtOnceAfterWritesToWhatItReads) {
    // A file of an earlier version: snapshots stored before the history, with its second copy of
    // every result, so the upkeep below fills, gathers and removes as after an upgrade.
    raw_sql(testing::earlier_layout_sql(true) + insert_check_sql("web", "Web"));
    std::string rows;
    for (int i = 0; i < 40; ++i)
        rows += "INSERT INTO snapshots (created_at_unix, overall_status, system_json, results_json, summary_json) "
                "VALUES (" + std::to_string(1000 + 60 * i) + ", 'up', '{}', " +
                sql_quote(snapshot_results_json({up_result("web", 1000 + 60 * i)})) + ", '{}');";
    // The 40 snapshots are the first in the table and get the ids 1 to 40, which is why the page
    // names snapshot 40 as the newest.
    raw_sql(rows);
    ASSERT_TRUE(init_schema(db));
    EXPECT_NE(get_settings(), "");
    EXPECT_NE(get_page().find("snapshot 40; web=Web"), std::string::npos) << get_page();

    // Each write follows the one before at once, so the files' stamp never settles: every view
    // after a write reads the keys again.
    struct Write {
        std::string name;
        std::function<void()> write;
        // True where the write touches a part the view declares: exactly one build must then
        // follow. False means that the kept answer must be served without any.
        bool settings_built;
        bool page_built;
        std::string page_shows;
    };
    // The order matters, as the writes build on one another: the cycle stores snapshot 41, the
    // next entry copies that row as 42, and the alias at the end refers to 42.
    const std::vector<Write> writes{
        {"the history's upkeep: filling, gathering, removing the earlier copy",
         [&] {
             std::ostringstream log;
             HistoryUpkeepTiming timing;
             timing.pause_between_steps = 0ms;
             // The round rewrites much of the file, but none of the parts the two views declare,
             // so both must keep their answers.
             ASSERT_TRUE(run_history_upkeep_round(db, log, timing, true));
             EXPECT_NE(log.str().find("earlier copy removed"), std::string::npos) << log.str();
         },
         false, false, "snapshot 40"},
        {"a session by another process", [&] { raw_sql("INSERT INTO admin_sessions VALUES ('t', 1, 9, 1);"); },
         false, false, "snapshot 40"},
        {"a snapshot stored by the cycle",
         [&] { ASSERT_TRUE(store_snapshot(db, "up", std::nullopt, {up_result("web", 9000)}, "{}")); }, false, true,
         "snapshot 41"},
        {"a snapshot stored by another process",
         [&] {
             // Copies the row without its id, so SQLite assigns the next one, and goes past
             // store_snapshot as a foreign program would.
             raw_sql("INSERT INTO snapshots (created_at_unix, overall_status, system_json, results_json, summary_json) "
                     "SELECT created_at_unix, overall_status, system_json, results_json, summary_json FROM snapshots "
                     "WHERE id = 41;");
         },
         false, true, "snapshot 42"},
        {"a label of the same size by another process",
         [&] { raw_sql("UPDATE checks SET label = 'Wob' WHERE check_id = 'web';"); }, false, true, "web=Wob"},
        {"a setting of the same size by another process",
         [&] { raw_sql("INSERT OR REPLACE INTO settings VALUES ('public_title', 'Title A');"); }, true, true,
         "Title A"},
        {"the same setting again at once", [&] { raw_sql("INSERT OR REPLACE INTO settings VALUES ('public_title', 'Title B');"); },
         true, true, "Title B"},
        {"an alias alone, as a rename writes it",
         [&] { raw_sql("INSERT INTO history_aliases (old_id, new_id, last_snapshot_id) VALUES ('old', 'web', 42);"); },
         false, true, "aliases 1"},
    };
    for (const Write& write : writes) {
        // Both views are brought up to date before the counts are taken; otherwise a build still
        // owed to the previous write would be charged to this one.
        get_settings();
        get_page();
        const std::uint64_t settings_builds = settings_view.builds();
        const std::uint64_t page_builds = page_view.builds();
        write.write();
        const std::string page = get_page();
        EXPECT_NE(page.find(write.page_shows), std::string::npos) << write.name << ": " << page;
        // The second call falls inside the counted span: the page must come back without another
        // build even though the files' stamp has not settled.
        EXPECT_EQ(get_page(), page) << write.name;
        get_settings();
        EXPECT_EQ(settings_view.builds() - settings_builds, write.settings_built ? 1u : 0u) << write.name;
        EXPECT_EQ(page_view.builds() - page_builds, write.page_built ? 1u : 0u) << write.name;
    }
    EXPECT_EQ(get_settings(), "Title B");
}

// A build may reuse parts of the value built before it: it is handed the last one that succeeded.
TEST_F(DatabaseCacheTest, ABuildIsHandedTheValueBuiltLast) {
    DatabaseCache<std::string> titles{StoredPart::Settings};
    std::vector<std::string> handed;
    bool fail_next = false;
    const auto view = [&] {
        auto value = titles.get(keys, db, [&](const std::shared_ptr<const std::string>& last) -> Result<std::string> {
            // Noted before the failure below, so that the failing build leaves its entry in the
            // list too.
            handed.push_back(last ? *last : "none");
            if (fail_next) return fail("read failed");
            return load_settings(db).value().public_title;
        });
        // A failure comes back as its message, so a caller compares values and errors in the same
        // way.
        return value ? **value : value.error();
    };
    const auto set_title = [&](const std::string& title) {
        raw_sql("INSERT OR REPLACE INTO settings VALUES ('public_title', " + sql_quote(title) + ");");
    };
    set_title("One");
    EXPECT_EQ(view(), "One");
    set_title("Two");
    fail_next = true;
    EXPECT_EQ(view(), "read failed");
    fail_next = false;
    EXPECT_EQ(view(), "Two");
    // The first build has nothing before it. The second is handed "One" and fails, and the third
    // is handed "One" again: a failed build neither replaces nor clears the last good value.
    EXPECT_EQ(handed, (std::vector<std::string>{"none", "One", "One"}));
}

TEST_F(DatabaseCacheTest, WithoutKeysToCompareEveryCallBuildsAndNothingIsKept) {
    raw_sql("DROP TABLE history_aliases;");  // the keys query reads it
    EXPECT_EQ(get_settings(), default_settings().public_title);
    EXPECT_EQ(get_settings(), get_settings());
    // Three calls made three builds although no setting changed. The settings view does not use
    // the aliases, but without the keys it has nothing to compare, so it goes on answering by
    // building each time.
    EXPECT_EQ(settings_view.builds(), 3u);
}

}  // namespace
}  // namespace castellavor
