#include "storage/database_cache.hpp"
#include "storage/sql_runner.hpp"
#include "storage_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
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
        stamp.files[0] = {true, 1, 2, 4096, 1 * second, 1 * second};
        stamp.files[1] = {c.exists, 1, 3, 100, c.modified_ns, c.changed_ns};
        EXPECT_EQ(stamp.settled(), c.settled) << c.name;
    }
}

class DatabaseCacheTest : public testing::StorageTest {
protected:
    void SetUp() override { raw_sql("PRAGMA journal_mode=WAL; CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('aa');"); }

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
        EXPECT_TRUE(testing::wait_until([&] { return read_database_stamp(db).settled(); }, 60s));
    }

    DatabaseCache<std::string> cache;
    std::atomic<int> reads = 0;
};

TEST_F(DatabaseCacheTest, ASettledValueIsKeptUntilAnotherProcessWrites) {
    let_the_stamp_settle();
    EXPECT_EQ(get(), "aa");
    EXPECT_EQ(get(), "aa");
    EXPECT_EQ(reads, 1);
    raw_sql("UPDATE t SET v = 'bb';");  // same size, another process
    EXPECT_EQ(get(), "bb");
    EXPECT_EQ(reads, 2);
    let_the_stamp_settle();
    EXPECT_EQ(get(), "bb");
    raw_sql("UPDATE t SET v = 'cc';");
    EXPECT_EQ(get(), "cc");
}

TEST_F(DatabaseCacheTest, AValueReadRightAfterAWriteIsReadAgainUntilTheWriteSettles) {
    raw_sql("UPDATE t SET v = 'bb';");
    EXPECT_EQ(get(), "bb");
    raw_sql("UPDATE t SET v = 'cc';");  // possibly in the same tick, with the same size
    EXPECT_EQ(get(), "cc");
    EXPECT_EQ(get(), "cc");
    EXPECT_EQ(reads, 3);
    let_the_stamp_settle();
    EXPECT_EQ(get(), "cc");
    EXPECT_EQ(get(), "cc");
    EXPECT_EQ(reads, 4);
}

TEST_F(DatabaseCacheTest, AFailedReadIsNotKept) {
    let_the_stamp_settle();
    bool fail_next = true;
    const auto build = [&]() -> Result<std::string> {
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

TEST_F(DatabaseCacheTest, CallersAtOnceShareOneBuild) {
    let_the_stamp_settle();
    constexpr int kCallers = 48;
    std::atomic<int> started = 0;
    const auto slow_build = [&]() -> Result<std::string> {
        std::this_thread::sleep_for(200ms);  // long enough for every caller to arrive meanwhile
        return read_value();
    };
    std::vector<const std::string*> seen(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
            ++started;
            while (started < kCallers) std::this_thread::yield();
            auto value = cache.get(db, slow_build);
            seen[i] = value ? value->get() : nullptr;
        });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(cache.builds(), 1u);
    EXPECT_EQ(std::set<const std::string*>(seen.begin(), seen.end()).size(), 1u);
    EXPECT_NE(seen[0], nullptr);
}

TEST(DatabaseStamp, AnEmptyJournalCountsAsAbsentAndAnyByteInItAsAChange) {
    testing::TempDir dir;
    const std::string db = dir.file("node.db");
    testing::write_text_file(db, "x");
    const DatabaseStamp before = read_database_stamp(db);
    for (const char* side : {"-wal", "-journal"}) {
        testing::write_text_file(db + side, "");
        EXPECT_TRUE(read_database_stamp(db).same_files(before)) << side;
        testing::write_text_file(db + side, "y");
        EXPECT_FALSE(read_database_stamp(db).same_files(before)) << side;
        std::remove((db + side).c_str());
    }
}

}  // namespace
}  // namespace castellavor
