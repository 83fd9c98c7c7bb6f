/*
 * Drives the checks table through its own functions (upsert, insert, list, get, update, rename,
 * delete) on a file whose schema is set up before each test, and compares what is read back with
 * what was written. Much of it turns on two ways to name a monitor: the check_id text, which a
 * rename changes and a later row may take over, and the db_id row key, which stays with one row.
 * Raw SQL steps in where a test needs stored values of an odd type or sign. The last test turns to
 * monitor folders, which a check refers to by name through display_group.
 */
#include "storage/checks_table.hpp"
#include "storage/schema.hpp"
#include "storage/storage_fixture.hpp"

#include <algorithm>

namespace castellavor {
namespace {

class ChecksTable : public testing::StorageTest {
protected:
    // A fatal failure here keeps the test body from running, so no test meets a file without its
    // tables.
    void SetUp() override { ASSERT_TRUE(init_schema(db).has_value()); }

    // Both times get the same value, and db_id, public_visible, display_group and the logo fields
    // stay at their defaults; a test sets just the fields it is about.
    static StoredCheck check(std::string id, uint64_t created, std::string label = "label") {
        StoredCheck c;
        c.check_id = std::move(id);
        c.label = std::move(label);
        c.kind = "tcp";
        c.enabled = true;
        c.check_json = "{\"kind\":\"tcp\"}";
        c.created_at_unix = created;
        c.updated_at_unix = created;
        return c;
    }
};

TEST_F(ChecksTable, UpsertKeepsCreationTimeAndReplacesTheRest) {
    ASSERT_TRUE(upsert_check(db, check("a", 100, "first")).has_value());
    // The same check_id arrives again with a later creation time. The label carries a quote, an
    // SQL comment mark and Arabic-script letters, so a value pasted unescaped into the statement
    // would break it or come back changed.
    StoredCheck second = check("a", 999, "it's; -- \u0633\u0631\u0648\u06cc\u0633");
    second.enabled = false;
    second.public_visible = true;
    second.display_group = "Edge";
    second.group_logo_shape = "circle";
    second.updated_at_unix = 500;
    ASSERT_TRUE(upsert_check(db, second).has_value());

    const auto checks = list_checks(db).value();
    ASSERT_EQ(checks.size(), 1u);
    // Everything must equal the second write, including its update time of 500, but for two
    // fields: the creation time stays at 100 rather than 999, and the key is copied from the row
    // because the database chose it.
    StoredCheck expected = second;
    expected.db_id = checks[0].db_id;
    expected.created_at_unix = 100;
    EXPECT_EQ(checks[0], expected);
    EXPECT_EQ(get_check(db, "a").value(), expected);
    // A missing row is a successful read holding an empty optional; an error is kept for a read
    // that failed.
    EXPECT_EQ(get_check(db, "missing").value(), std::nullopt);
}

TEST_F(ChecksTable, ListsOldestFirstThenByRowKey) {
    // "c" and "b" share the time 20 and "c" goes in first, so only the row key can put it ahead of
    // "b"; breaking the tie by check_id would give a, b, c.
    for (const auto& [id, created] : std::vector<std::pair<std::string, uint64_t>>{{"c", 20}, {"a", 10}, {"b", 20}})
        ASSERT_TRUE(upsert_check(db, check(id, created)).has_value());
    std::vector<std::string> order;
    const auto checks = list_checks(db).value();
    for (const auto& c : checks) order.push_back(c.check_id);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "c", "b"}));

    ASSERT_TRUE(delete_check(db, "c").has_value());
    // Deleting an id that is not there counts as success.
    ASSERT_TRUE(delete_check(db, "never-there").has_value());
    EXPECT_EQ(list_checks(db).value().size(), 2u);
}

TEST_F(ChecksTable, ARenameOfARowDeletedMeanwhileWritesNothing) {
    ASSERT_TRUE(insert_new_check(db, check("kept", 10)).has_value());
    ASSERT_TRUE(insert_new_check(db, check("old", 20)).has_value());
    ASSERT_TRUE(delete_check(db, "old").has_value());
    // The row is gone before the rename runs. It has to answer kCheckGone and must not bring the
    // monitor back under its new id, which the list checked below would show.
    const Status renamed = rename_check(db, "old", check("new", 30));
    ASSERT_FALSE(renamed.has_value());
    EXPECT_EQ(renamed.error(), kCheckGone);
    const auto checks = list_checks(db).value();
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].check_id, "kept");

    // The guard does not get in the way of a rename whose row is there, nor of the taken-ID refusal.
    ASSERT_TRUE(rename_check(db, "kept", check("moved", 10)).has_value());
    ASSERT_TRUE(insert_new_check(db, check("other", 40)).has_value());
    const Status taken = rename_check(db, "moved", check("other", 10));
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error(), kCheckIdTaken);
    EXPECT_EQ(get_check(db, "moved").value()->check_id, "moved");
}

// An edit names its row by its key: a rename keeps it, a monitor that takes a freed ID gets a new
// one, and an edit or rename naming the old key writes nothing over that new monitor.
TEST_F(ChecksTable, ARowKeyIsKeptByARenameAndNeverGoesToAnotherMonitor) {
    ASSERT_TRUE(insert_new_check(db, check("a", 10, "first")).has_value());
    StoredCheck grouped = check("b", 20);
    grouped.display_group = "Edge";
    ASSERT_TRUE(upsert_check(db, grouped).has_value());
    const std::int64_t key_a = get_check(db, "a").value()->db_id;
    const std::int64_t key_b = get_check(db, "b").value()->db_id;

    // The last argument ties the rename to one row key. The new values ask for a creation time of
    // 99 and set no group, yet the row keeps 20 and "Edge": a rename takes the id and the label
    // but leaves those two alone.
    ASSERT_TRUE(rename_check(db, "b", check("c", 99, "renamed"), key_b).has_value());
    const StoredCheck renamed = get_check(db, "c").value().value();
    EXPECT_EQ(renamed.db_id, key_b);
    EXPECT_EQ(renamed.display_group, "Edge");
    EXPECT_EQ(renamed.created_at_unix, 20u);
    EXPECT_EQ(renamed.label, "renamed");
    // Renamed back under the first key's id once it is free: the row stays the same row.
    ASSERT_TRUE(delete_check(db, "a").has_value());
    ASSERT_TRUE(rename_check(db, "c", check("a", 99), key_b).has_value());
    EXPECT_EQ(get_check(db, "a").value()->db_id, key_b);
    // A new row needs a key that neither earlier row had. If key_a were handed out again, an edit
    // still holding it would land on this monitor.
    ASSERT_TRUE(insert_new_check(db, check("fresh", 30)).has_value());
    const std::int64_t key_fresh = get_check(db, "fresh").value()->db_id;
    EXPECT_NE(key_fresh, key_a);
    EXPECT_NE(key_fresh, key_b);

    // Edits drawn from the deleted row "a" (key_a) meet the row now holding "a".
    const auto before = list_checks(db).value();
    // The id matches but the key does not. update_check reports that as a successful false and
    // rename_check as the kCheckGone error; comparing the whole list with `before` shows that
    // neither wrote.
    EXPECT_EQ(update_check(db, check("a", 1, "stale"), key_a).value(), false);
    EXPECT_EQ(rename_check(db, "a", check("elsewhere", 1), key_a).error(), kCheckGone);
    EXPECT_EQ(list_checks(db).value(), before);
    EXPECT_EQ(update_check(db, check("a", 1, "current"), key_b).value(), true);
    EXPECT_EQ(get_check(db, "a").value()->label, "current");

    auto identities = list_check_identities(db).value();
    // Sorting by key frees the comparison from the order in which the identities are listed.
    std::sort(identities.begin(), identities.end(), [](const auto& x, const auto& y) { return x.db_id < y.db_id; });
    EXPECT_EQ(identities, (std::vector<CheckIdentity>{{key_b, "a", "current"}, {key_fresh, "fresh", "label"}}));
}

TEST_F(ChecksTable, OddStoredValuesTakeTheirFallBacks) {
    // A nonzero integer such as -1 reads as enabled, while the real 0.5 reads as not visible
    // although it is not zero. The creation time -5 does not fit an unsigned field and reads as 0,
    // and an empty logo shape stays empty.
    raw_sql("INSERT INTO checks (check_id, label, kind, enabled, public_visible, group_logo_shape, check_json, "
            "created_at_unix, updated_at_unix) VALUES ('neg', 'l', 'tcp', -1, 0.5, '', '{}', -5, 7);"
            "INSERT INTO checks (check_id, label, kind, enabled, public_visible, group_logo_shape, check_json, "
            "created_at_unix, updated_at_unix) VALUES ('txt', 'l', 'tcp', 0, 'yes', 'square', '{}', 8, 8);");
    const auto neg = get_check(db, "neg").value().value();
    EXPECT_TRUE(neg.enabled);
    EXPECT_FALSE(neg.public_visible);
    EXPECT_EQ(neg.group_logo_shape, "");
    EXPECT_EQ(neg.created_at_unix, 0u);
    const auto txt = get_check(db, "txt").value().value();
    EXPECT_FALSE(txt.enabled);
    EXPECT_FALSE(txt.public_visible);  // a text is not an integer
}

TEST_F(ChecksTable, FoldersListByTimeThenNameAndDeleteLeavesChecks) {
    // "zeta" and "Alpha" share the time 5, so the name decides between them, while "early" with
    // time 1 comes first although it was inserted last.
    raw_sql("INSERT INTO monitor_folders (name, logo_url, logo_shape, created_at_unix, updated_at_unix) VALUES "
            "('zeta', '/z.png', 'square', 5, 5), ('Alpha', '', 'rounded', 5, 6), ('early', '', 'rounded', 1, 1);");
    StoredCheck member = check("m", 1);
    member.display_group = "zeta";
    ASSERT_TRUE(upsert_check(db, member).has_value());

    const auto folders = list_monitor_folders(db).value();
    ASSERT_EQ(folders.size(), 3u);
    EXPECT_EQ(folders[0].name, "early");
    EXPECT_EQ(folders[1].name, "Alpha");
    EXPECT_EQ(folders[2], (MonitorFolder{"zeta", "/z.png", "square", 5, 5, ""}));

    ASSERT_TRUE(delete_monitor_folder(db, "zeta").has_value());
    EXPECT_EQ(list_monitor_folders(db).value().size(), 2u);
    // The check keeps naming the deleted folder, so code that reads display_group must cope with a
    // name that has no folder row.
    EXPECT_EQ(get_check(db, "m").value()->display_group, "zeta");
}

}  // namespace
}  // namespace castellavor
