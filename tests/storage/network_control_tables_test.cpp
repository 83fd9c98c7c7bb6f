/*
 * Checks how the storage functions for watchers, limits, port forwards and source IP rules read
 * and write their tables. Some tests plant rows with raw_sql, malformed ones too, and compare the
 * structs that the list or load functions make of them. Others write through the insert, update
 * and save functions and read the result back. They work on the fixture's db, whose schema SetUp
 * creates before the test body runs. Ids, counts and list positions are fixed in the expectations,
 * so a test counts on tables that start empty.
 */
#include "storage/network_control_tables.hpp"
#include "storage/schema.hpp"
#include "storage_fixture.hpp"
#include "util/clock.hpp"

#include <gtest/gtest.h>

namespace castellavor {
namespace {

using testing::StorageTest;

class NetworkControlTablesTest : public StorageTest {
protected:
    // A fatal failure here keeps the test body from running. The override calls no base SetUp, so
    // db has to be usable before this point.
    void SetUp() override { ASSERT_TRUE(init_schema(db)); }
};

TEST_F(NetworkControlTablesTest, EmptyTablesListAsEmptyLists) {
    EXPECT_TRUE(listed(list_traffic_watchers).empty());
    EXPECT_TRUE(listed(list_speed_limits).empty());
    EXPECT_TRUE(listed(list_port_forward_rules).empty());
    EXPECT_TRUE(listed(list_source_ip_rules).empty());
}

TEST_F(NetworkControlTablesTest, ListsAreNewestFirstThenHigherId) {
    // Watchers 2 and 3 share the creation time 20, and rules 7 and 8 share 5, so only the id can
    // order them.
    raw_sql("INSERT INTO traffic_watchers (id, label, family, direction, protocol, source_ip, target_port, enabled,"
            " last_packets, last_bytes, total_packets, total_bytes, current_bps, created_at_unix, updated_at_unix)"
            " VALUES (1, 'old', 'ipv4', 'in', 'tcp', '', 80, 1, 0, 0, 0, 0, 0, 10, 10),"
            "        (2, 'tie-low', 'ipv4', 'in', 'tcp', '', 80, 1, 0, 0, 0, 0, 0, 20, 20),"
            "        (3, 'tie-high', 'ipv4', 'in', 'tcp', '', 80, 1, 0, 0, 0, 0, 0, 20, 20);"
            "INSERT INTO source_ip_rules (id, label, family, destination_ip, source_ip, enabled, last_status,"
            " created_at_unix, updated_at_unix) VALUES (7, 'a', 'ipv4', 'd', 's', 1, 'pending', 5, 5),"
            " (8, 'b', 'ipv4', 'd', 's', 1, 'pending', 5, 5), (9, 'c', 'ipv4', 'd', 's', 1, 'pending', 1, 1);");
    std::vector<std::string> labels;
    for (const auto& watcher : listed(list_traffic_watchers)) labels.push_back(watcher.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"tie-high", "tie-low", "old"}));
    std::vector<std::int64_t> ids;
    for (const auto& rule : listed(list_source_ip_rules)) ids.push_back(rule.id);
    // Rule 9 has the highest id but the earliest time and comes last, so time is compared before
    // id; sorting by id alone would give 9, 8, 7.
    EXPECT_EQ(ids, (std::vector<std::int64_t>{8, 7, 9}));
}

TEST_F(NetworkControlTablesTest, RowsReadWithTheirColumnsAndFlagRules) {
    // SQLite integer columns take 70000, -80 or a 33-bit number as they are, so narrowing is left
    // to the reading code. The closing UPDATE changes only rows that exist, so it needs the row
    // tcp_conn_limit already holds after SetUp.
    raw_sql("INSERT INTO speed_limits (id, interface_name, protocol, port, rate_value, rate_unit, enabled, applied,"
            " last_status, created_at_unix, updated_at_unix)"
            " VALUES (4, 'eth0', 'tcp', 70000, 50, 'mbit', 2, -1, 'ok', 3, 4);"
            "INSERT INTO port_forward_rules (id, label, family, protocol, interface_name, source_ip, listen_port,"
            " target_host, target_port, enabled, last_status, created_at_unix, updated_at_unix)"
            " VALUES (5, 'fw', '', 'udp', 'eth1', '10.0.0.0/8', 8080, '192.0.2.9', -80, -1, 'it''s', 6, 7);"
            "INSERT INTO source_ip_rules (id, label, family, protocol, match_port, interface_name, destination_ip,"
            " source_ip, translate_ip, enabled, last_status, created_at_unix, updated_at_unix)"
            " VALUES (1, 'two', 'ipv4', 'tcp', 443, 'eth0', '198.51.100.20', '203.0.113.1', '', 2, 'x', 1, 1),"
            "        (2, 'minus', 'ipv4', 'all', 0, '', 'd', 's', 't', -1, 'x', 2, 2),"
            "        (3, 'one', 'ipv6', 'udp', 53, '', 'd', 's', '', 1, 'x', 3, 3);"
            "UPDATE tcp_conn_limit SET enabled = -1, target_port = 70000, limit_per_ip = 4294967301;");
    const auto limits = listed(list_speed_limits);
    ASSERT_EQ(limits.size(), 1u);
    // Port 70000 keeps its low 16 bits: 70000 - 65536 = 4464. Both flags are set by a non-zero
    // integer, so enabled 2 and applied -1 read as true.
    EXPECT_EQ(limits[0], (SpeedLimitRule{4, "eth0", "tcp", 4464, 50, "mbit", true, true, "ok", 3, 4, 0}));

    const auto forwards = listed(list_port_forward_rules);
    ASSERT_EQ(forwards.size(), 1u);
    // A negative port is not wrapped the way a too large one is: -80 gives the fall-back 0. The
    // flag -1 still reads as true.
    EXPECT_EQ(forwards[0], (PortForwardRule{5, "fw", "", "udp", "eth1", "10.0.0.0/8", 8080, "192.0.2.9", 0, true,
                                            "it's", 6, 7}));

    // Creation times 3, 2 and 1 put id 3 first, so rules[1] is the row with -1 and rules[2] the
    // one with 2. In this table only 1 enables a rule; reading it with the non-zero rule of the
    // other tables would switch both rows on.
    const auto rules = listed(list_source_ip_rules);
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0], (SourceIpRule{3, "one", "ipv6", "udp", 53, "", "d", "s", "", true, "x", 3, 3}));
    EXPECT_FALSE(rules[1].enabled) << "-1 is not exactly 1";
    EXPECT_FALSE(rules[2].enabled) << "2 is not exactly 1";

    auto limit = load_tcp_conn_limit(db);
    ASSERT_TRUE(limit) << limit.error();
    // 4294967301 is 2^32 + 5, so its low 32 bits leave a limit of 5.
    EXPECT_EQ(*limit, (TcpConnLimit{1, true, 4464, 5, "not_applied", 0}));
}

TEST_F(NetworkControlTablesTest, MissingOrMistypedColumnsTakeTheirFallBacks) {
    // Tables as another program might leave them: columns missing, values of other types.
    raw_sql("DROP TABLE port_forward_rules; CREATE TABLE port_forward_rules (id, label, listen_port, enabled,"
            " created_at_unix);"
            "INSERT INTO port_forward_rules VALUES ('7', NULL, 22.5, '1', -3);"
            "DROP TABLE source_ip_rules; CREATE TABLE source_ip_rules (id, family, protocol, created_at_unix);"
            "INSERT INTO source_ip_rules VALUES (1, 4, NULL, 0);"
            "DROP TABLE traffic_watchers; CREATE TABLE traffic_watchers (id, target_port, enabled, current_bps,"
            " created_at_unix);"
            "INSERT INTO traffic_watchers VALUES (9223372036854775807, '80', 2, -1, 'now');"
            "DROP TABLE tcp_conn_limit; CREATE TABLE tcp_conn_limit (id, enabled, target_port, limit_per_ip,"
            " last_status, updated_at_unix);"
            "INSERT INTO tcp_conn_limit VALUES (1, 'yes', NULL, -2, 5, 'x');");
    // No value suits its field: id and enabled are text, label is null, listen_port is a real and
    // created_at_unix is negative. The row is still listed, as a default rule, and not dropped.
    EXPECT_EQ(listed(list_port_forward_rules), std::vector<PortForwardRule>{PortForwardRule{}});
    // Only id differs from a default rule: family 4 is a number where text is wanted and protocol
    // is null, so both fall back.
    SourceIpRule rule;
    rule.id = 1;
    EXPECT_EQ(listed(list_source_ip_rules), std::vector<SourceIpRule>{rule});
    const auto watchers = listed(list_traffic_watchers);
    ASSERT_EQ(watchers.size(), 1u);
    // The largest signed 64-bit id comes through exactly and enabled 2 counts as true, while the
    // text port '80', the negative current_bps and the time 'now' fall back.
    TrafficWatcher expected;
    expected.id = 9223372036854775807;
    expected.enabled = true;
    EXPECT_EQ(watchers[0], expected);
    auto limit = load_tcp_conn_limit(db);
    ASSERT_TRUE(limit) << limit.error();
    // Each bad column falls back by itself, so the load succeeds with a default limit instead of
    // failing on the row.
    EXPECT_EQ(*limit, TcpConnLimit{});
}

TEST_F(NetworkControlTablesTest, TcpLimitFallsBackWhenItsRowIsMissingAndSavesIntoRowOne) {
    raw_sql("DELETE FROM tcp_conn_limit;");
    auto missing = load_tcp_conn_limit(db);
    ASSERT_TRUE(missing) << missing.error();
    // A missing row is no error: the load gives a complete, disabled setting with port 443 and
    // limit 150.
    EXPECT_EQ(*missing, (TcpConnLimit{1, false, 443, 150, "not_applied", 0}));

    // The id 7 must not reach the table, since the setting lives in row 1 whatever id the caller's
    // struct holds.
    const TcpConnLimit saved{7, true, 8443, 20, "applied tcp conn limit of 20 'per' ip", 1234};
    // The first save meets an empty table and has to create the row; the second has to replace it.
    // A plain UPDATE would lose the first, and a plain INSERT could not do the second.
    ASSERT_TRUE(save_tcp_conn_limit(db, saved));
    ASSERT_TRUE(save_tcp_conn_limit(db, saved));
    auto loaded = load_tcp_conn_limit(db);
    ASSERT_TRUE(loaded) << loaded.error();
    TcpConnLimit expected = saved;
    expected.id = 1;
    EXPECT_EQ(*loaded, expected);
    EXPECT_EQ(raw_scalar("SELECT group_concat(id) FROM tcp_conn_limit;"), "1");
}

TEST_F(NetworkControlTablesTest, UpdatesRecordOutcomesAndStampTheTime) {
    raw_sql("INSERT INTO traffic_watchers (id, label, family, direction, protocol, source_ip, target_port, enabled,"
            " last_packets, last_bytes, total_packets, total_bytes, current_bps, created_at_unix, updated_at_unix)"
            " VALUES (1, 'w', 'ipv4', 'in', 'tcp', '', 80, 1, 1, 1, 1, 1, 1, 0, 0);"
            "INSERT INTO speed_limits (id, interface_name, protocol, port, rate_value, rate_unit, enabled, applied,"
            " last_status, created_at_unix, updated_at_unix) VALUES (1, 'eth0', 'tcp', 80, 1, 'mbit', 1, 0, '', 0, 0);"
            "INSERT INTO source_ip_rules (id, label, family, destination_ip, source_ip, enabled, last_status,"
            " created_at_unix, updated_at_unix) VALUES (1, 'r', 'ipv4', 'd', 's', 1, 'pending', 0, 0);");
    // Read before the updates and compared with >=, because the clock may not have moved on by the
    // time a row is stamped. The planted 0 would fail that check.
    const uint64_t before = unix_now();
    ASSERT_TRUE(update_traffic_watcher_counters(db, 1, 10, 2000, 50));
    ASSERT_TRUE(update_speed_limit_status(db, 1, true, "applied egress speed limit of 'x'"));
    ASSERT_TRUE(update_source_ip_rule_status(db, 1, "it's active"));
    // An id that no row holds still counts as success, so the result does not tell a caller that
    // the rule is gone. The size check below shows that no row was added for it.
    ASSERT_TRUE(update_source_ip_rule_status(db, 42, "no such row"));

    const auto watcher = listed(list_traffic_watchers).at(0);
    EXPECT_EQ(watcher.last_packets, 10u);
    // Totals are replaced, not added to: this one began at 1 and reads 10, not 11. One packet
    // figure fills both last_packets and total_packets, and bytes work the same way.
    EXPECT_EQ(watcher.total_packets, 10u);
    EXPECT_EQ(watcher.last_bytes, 2000u);
    EXPECT_EQ(watcher.total_bytes, 2000u);
    EXPECT_EQ(watcher.current_bps, 50u);
    EXPECT_GE(watcher.updated_at_unix, before);

    const auto limit = listed(list_speed_limits).at(0);
    EXPECT_TRUE(limit.applied);
    EXPECT_EQ(limit.last_status, "applied egress speed limit of 'x'");
    EXPECT_GE(limit.updated_at_unix, before);
    ASSERT_TRUE(update_speed_limit_status(db, 1, false, "failed"));
    EXPECT_FALSE(listed(list_speed_limits).at(0).applied);

    const auto rules = listed(list_source_ip_rules);
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].last_status, "it's active");
    EXPECT_GE(rules[0].updated_at_unix, before);
}

TEST_F(NetworkControlTablesTest, InsertsGiveTheNewIdAndKeepTextsAsTheyAre) {
    TrafficWatcher watcher;
    watcher.label = "it's";
    watcher.family = "ipv4";
    watcher.target_port = 443;
    watcher.enabled = true;
    watcher.total_bytes = 99;  // not taken: a new watcher counts from 0
    const auto watcher_id = insert_traffic_watcher(db, watcher);
    ASSERT_TRUE(watcher_id) << watcher_id.error();
    const auto stored = listed(list_traffic_watchers).at(0);
    EXPECT_EQ(stored.id, *watcher_id);
    EXPECT_EQ(stored.label, "it's");
    EXPECT_EQ(stored.total_bytes, 0u);
    EXPECT_EQ(stored.last_status, "");
    EXPECT_GT(stored.created_at_unix, 0u);

    PortForwardRule forward;
    forward.label = "web";
    forward.target_host = "10.0.0.5";
    const auto forward_id = insert_port_forward_rule(db, forward);
    ASSERT_TRUE(forward_id);
    EXPECT_EQ(listed(list_port_forward_rules).at(0).id, *forward_id);
    // The caller set no status, yet a new forward reads as pending, whereas a new watcher's status
    // is empty.
    EXPECT_EQ(listed(list_port_forward_rules).at(0).last_status, "pending");

    SourceIpRule rule;
    rule.label = "peer";
    rule.destination_ip = "198.51.100.20";
    rule.enabled = true;
    const auto rule_id = insert_source_ip_rule(db, rule);
    ASSERT_TRUE(rule_id);
    EXPECT_EQ(listed(list_source_ip_rules).at(0).id, *rule_id);
    EXPECT_TRUE(listed(list_source_ip_rules).at(0).enabled);

    // The pair for 4242, an id no row holds, must neither fail the batch nor keep the first pair
    // from being stored.
    ASSERT_TRUE(update_traffic_watcher_statuses(db, {{*watcher_id, "traffic watcher's port"}, {4242, "none"}}));
    EXPECT_EQ(listed(list_traffic_watchers).at(0).last_status, "traffic watcher's port");
}

// Slots stay within what traffic control takes however many rows were ever created: a new row
// takes the lowest slot no row holds, also once the ids are far past the highest slot.
TEST_F(NetworkControlTablesTest, SpeedLimitSlotsAreTheLowestFreeOnesAndRunOutOnlyWhenAllAreHeld) {
    SpeedLimitRule rule;
    rule.interface_name = "eth0";
    rule.rate_value = 1;
    const auto slot_of = [&](std::int64_t id) {
        return raw_scalar("SELECT tc_slot FROM speed_limits WHERE id = " + std::to_string(id) + ";");
    };
    // SQLite keeps the AUTOINCREMENT counter in sqlite_sequence, so planting 5000 makes the next
    // id 5001 without thousands of inserts.
    raw_sql("INSERT INTO sqlite_sequence (name, seq) VALUES ('speed_limits', 5000);");
    const auto first = insert_speed_limit(db, rule, 3);
    const auto second = insert_speed_limit(db, rule, 3);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, 5001);
    EXPECT_EQ(slot_of(*first), "1");
    EXPECT_EQ(slot_of(*second), "2");
    // With slots 1 and 2 held, freeing 1 leaves a gap that the next insert must fill before going
    // on to 3. The insert after that takes 3, so the last one finds all three held.
    raw_sql("DELETE FROM speed_limits WHERE id = " + std::to_string(*first) + ";");
    const auto reused = insert_speed_limit(db, rule, 3);
    ASSERT_TRUE(reused);
    EXPECT_EQ(slot_of(*reused), "1");
    ASSERT_TRUE(insert_speed_limit(db, rule, 3));
    const auto full = insert_speed_limit(db, rule, 3);
    EXPECT_EQ(full.error(), "no free traffic-control slot: delete a speed limit first (at most 3)");
    EXPECT_EQ(raw_scalar("SELECT count(*) FROM speed_limits;"), "3") << "the refused insert stored nothing";

    // A row without a slot (from an earlier version) claims the lowest free one; a held slot stays.
    raw_sql("DELETE FROM speed_limits WHERE id = " + std::to_string(*second) + ";"
            "INSERT INTO speed_limits (id, interface_name, protocol, port, rate_value, rate_unit, enabled, applied,"
            " last_status, created_at_unix, updated_at_unix) VALUES (9000, 'eth0', 'tcp', 80, 1, 'mbit', 1, 0, '', 0, 0);");
    EXPECT_EQ(claim_speed_limit_slot(db, 9000, 3).value(), 2);
    // Claiming again returns the slot the row already holds, so the call can be repeated.
    EXPECT_EQ(claim_speed_limit_slot(db, 9000, 3).value(), 2);
    // Slots count from 1, which leaves 0 to mean none; a missing row gives that value and not an
    // error.
    EXPECT_EQ(claim_speed_limit_slot(db, 777, 3).value(), 0) << "no such row";
}

TEST_F(NetworkControlTablesTest, SpeedLimitRootsAreRecordedOnce) {
    ASSERT_TRUE(record_speed_limit_root(db, "eth1"));
    ASSERT_TRUE(record_speed_limit_root(db, "eth0"));
    ASSERT_TRUE(record_speed_limit_root(db, "eth1"));
    EXPECT_EQ(list_speed_limit_roots(db).value(), (std::vector<std::string>{"eth0", "eth1"}));
    // One call is enough although eth1 was recorded twice, as no count of recordings is kept.
    ASSERT_TRUE(forget_speed_limit_root(db, "eth1"));
    EXPECT_EQ(list_speed_limit_roots(db).value(), (std::vector<std::string>{"eth0"}));
}

TEST_F(NetworkControlTablesTest, FailuresAreTheRunnersText) {
    raw_sql("DROP TABLE speed_limits;");
    auto listed_limits = list_speed_limits(db);
    ASSERT_FALSE(listed_limits);
    // Searches for SQLite's own message inside the error, so other text may surround it.
    EXPECT_NE(listed_limits.error().find("no such table: speed_limits"), std::string::npos) << listed_limits.error();
    auto updated = update_speed_limit_status(db, 1, true, "x");
    ASSERT_FALSE(updated);
    EXPECT_NE(updated.error().find("no such table: speed_limits"), std::string::npos) << updated.error();
}

}  // namespace
}  // namespace castellavor
