/*
 * Checks traffic watchers from the stored row to the counted packet. A watcher becomes tagged
 * firewall rules, one restore per family puts them in two counting chains, and the save tools'
 * output is read back by tag into packets, bytes and a rate that the monitor's turn stores in the
 * row. The rule and parser tests use a recording runner with prepared answers; the later ones send
 * real traffic through a network namespace against a test database. Rules have to be applied
 * before the traffic they count, and the rate needs the total stored by the turn before.
 */
#include "network_controls/control_rows.hpp"
#include "network_controls/network_lab.hpp"
#include "network_controls/recording_runner.hpp"
#include "network_controls/traffic_watchers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <thread>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::ControlRows;
using testing::NetworkNamespace;
using testing::RecordingRunner;
using Lines = std::vector<std::string>;

// The strings are kept as given, with no trimming or check, so a test can pass odd case, stray
// blanks or a bad value and see which function deals with it.
TrafficWatcher watcher(std::int64_t id, std::string family, std::string direction, std::string protocol,
                       std::uint16_t port, std::string source = "", bool enabled = true) {
    TrafficWatcher w;
    w.id = id;
    w.family = std::move(family);
    w.direction = std::move(direction);
    w.protocol = std::move(protocol);
    w.target_port = port;
    w.source_ip = std::move(source);
    w.enabled = enabled;
    return w;
}

// Input rules match the destination port and output rules the source port, since the watched port
// is the local one in both directions. A source of "*" or an empty one adds no -s. The protocol
// "any" gives two rules with the same tag, whose counts are added up when read. The builder takes
// an unknown direction as input; refusing it is the work of check_traffic_watcher.
TEST(TrafficWatcherRules, ArgumentsOfEachKindOfWatcher) {
    const struct {
        TrafficWatcher watcher;
        std::vector<ArgList> expected;
    } cases[] = {
        {watcher(7, "ipv4", "input", "tcp", 443, "*"),
         {{"-A", "CASTELLAVOR_STATS_IN", "-p", "tcp", "--dport", "443", "-m", "comment", "--comment", "vtwatch-7", "-j",
           "RETURN"}}},
        {watcher(8, "ipv4", "Output", "udp", 53, " 198.51.100.0/24 "),
         {{"-A", "CASTELLAVOR_STATS_OUT", "-s", "198.51.100.0/24", "-p", "udp", "--sport", "53", "-m", "comment",
           "--comment", "vtwatch-8", "-j", "RETURN"}}},
        {watcher(9, "any", "sideways", "ANY", 8080),
         {{"-A", "CASTELLAVOR_STATS_IN", "-p", "tcp", "--dport", "8080", "-m", "comment", "--comment", "vtwatch-9", "-j",
           "RETURN"},
          {"-A", "CASTELLAVOR_STATS_IN", "-p", "udp", "--dport", "8080", "-m", "comment", "--comment", "vtwatch-9", "-j",
           "RETURN"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(build_watcher_rule_args(c.watcher), c.expected) << c.watcher.id;
}

// Case does not matter in a family name, and an empty one counts as "any". A watcher for any
// family that names a source goes to the family of that source: 6 has an IPv4 address and is
// picked for IPv4, 7 an IPv6 network and is picked for IPv6. Number 5 is disabled and is in
// neither list.
TEST(TrafficWatcherRules, FamilySelection) {
    const std::vector<TrafficWatcher> all{watcher(1, "IPv4", "input", "tcp", 1), watcher(2, "ipv6", "input", "tcp", 2),
                                          watcher(3, "any", "input", "tcp", 3), watcher(4, "", "input", "tcp", 4),
                                          watcher(5, "ipv4", "input", "tcp", 5, "", false),
                                          watcher(6, "any", "input", "tcp", 6, "198.51.100.7"),
                                          watcher(7, "ANY", "input", "tcp", 7, "2001:db8::/32")};
    const auto ids = [](const std::vector<TrafficWatcher>& list) {
        std::vector<std::int64_t> out;
        for (const auto& w : list) out.push_back(w.id);
        return out;
    };
    // The second argument asks for IPv6 when true. The picked watchers keep the order they had in
    // the table.
    EXPECT_EQ(ids(select_watchers_for_family(all, false)), (std::vector<std::int64_t>{1, 3, 4, 6}));
    EXPECT_EQ(ids(select_watchers_for_family(all, true)), (std::vector<std::int64_t>{2, 3, 4, 7}));
}

// These checks are stricter than the builder and the family selection: an empty family and the
// direction "sideways", which those two accept, are refused here. Case and blanks around a word
// are still allowed.
TEST(TrafficWatcherRules, ChecksNameTheFieldThatIsWrong) {
    const std::string source_text =
        "traffic watcher source IP must be an address, a network such as 198.51.100.0/24, or * for any";
    const struct {
        TrafficWatcher watcher;
        std::string error;  // empty: passes
    } cases[] = {
        {watcher(1, "ipv4", "input", "tcp", 443, "*"), ""},
        {watcher(1, " IPv6 ", "Output", "UDP", 53, "2001:db8::/32"), ""},
        {watcher(1, "any", "input", "any", 1, "198.51.100.0/24"), ""},
        {watcher(1, "both", "input", "tcp", 443), "traffic watcher family must be ipv4, ipv6 or any"},
        {watcher(1, "", "input", "tcp", 443), "traffic watcher family must be ipv4, ipv6 or any"},
        {watcher(1, "ipv4", "sideways", "tcp", 443), "traffic watcher direction must be input or output"},
        {watcher(1, "ipv4", "input", "", 443), "traffic watcher protocol must be tcp, udp or any"},
        {watcher(1, "ipv4", "input", "sctp", 443), "traffic watcher protocol must be tcp, udp or any"},
        {watcher(1, "ipv4", "input", "tcp", 443, "10.0.0.300"), source_text},
        {watcher(1, "ipv4", "input", "tcp", 443, "--x"), source_text},
        {watcher(1, "ipv4", "input", "tcp", 443, "10.0.0.0/33"), source_text},
        {watcher(1, "ipv4", "input", "tcp", 443, "10.0.0.0/+8"), source_text},
        // The firewall tool reads a prefix length with a leading zero as octal (/8, /52).
        {watcher(1, "ipv4", "input", "tcp", 443, "10.61.1.0/010"), source_text},
        {watcher(1, "ipv6", "input", "tcp", 443, "fd61:1::/064"), source_text},
        {watcher(1, "ipv4", "input", "tcp", 443, "10.0.0.0/0x8"), source_text},
        {watcher(1, "ipv4", "input", "tcp", 443, "10.61.1.0/10"), ""},
        {watcher(1, "ipv4", "input", "tcp", 443, "peer.example"), source_text},
        {watcher(1, "ipv4", "input", "tcp", 443, "2001:db8::1"), "traffic watcher source IP does not match family ipv4"},
        {watcher(1, "ipv6", "input", "tcp", 443, "10.0.0.1"), "traffic watcher source IP does not match family ipv6"},
        {watcher(1, "ipv4", "input", "tcp", 0), "traffic watcher port must be from 1 to 65535"},
    };
    for (const auto& c : cases) {
        const Status checked = check_traffic_watcher(c.watcher);
        // The error is read only when the check failed; a watcher that passes is compared as an
        // empty string.
        EXPECT_EQ(checked ? "" : checked.error(), c.error) << c.watcher.family << " " << c.watcher.source_ip;
    }
}

// Each family is hooked, then refilled by one restore that empties both chains and appends every
// watcher's rules in a single commit; an empty table still empties them.
TEST(TrafficWatcherRules, HooksThenOneRefillPerFamily) {
    const auto family = [](const std::string& tool, const Lines& rules) {
        // Both chains are created and hooked before the restore starts. As no -C is told to fail
        // here, no -I is expected. The two declaring lines empty the chains under --noflush, and
        // nothing counts as changed before COMMIT.
        Lines lines{tool + " -N CASTELLAVOR_STATS_IN", tool + " -C INPUT -j CASTELLAVOR_STATS_IN",
                    tool + " -N CASTELLAVOR_STATS_OUT", tool + " -C OUTPUT -j CASTELLAVOR_STATS_OUT",
                    tool + "-restore --noflush", tool + "-restore < *filter",
                    tool + "-restore < :CASTELLAVOR_STATS_IN - [0:0]", tool + "-restore < :CASTELLAVOR_STATS_OUT - [0:0]"};
        for (const std::string& rule : rules) lines.push_back(tool + "-restore < " + rule);
        lines.push_back(tool + "-restore < COMMIT");
        return lines;
    };
    const auto both = [&](const Lines& ipv4, const Lines& ipv6) {
        Lines lines = family("iptables", ipv4);
        const Lines second = family("ip6tables", ipv6);
        lines.insert(lines.end(), second.begin(), second.end());
        return lines;
    };
    RecordingRunner empty;
    // With no watcher at all the restore is still sent, so rules of watchers that are gone do not
    // stay behind in the chains.
    EXPECT_TRUE(apply_traffic_watcher_rules({}, empty.runner()).clean());
    EXPECT_EQ(empty.lines(), both({}, {}));

    RecordingRunner two;
    EXPECT_TRUE(apply_traffic_watcher_rules({watcher(7, "ipv4", "output", "udp", 53), watcher(8, "any", "input", "tcp", 80)},
                                            two.runner())
                    .clean());
    // Watcher 7 is for IPv4 and is missing from the IPv6 list, while 8 stands in both. The rules
    // follow the order in which the watchers were passed.
    EXPECT_EQ(two.lines(),
              both({"-A CASTELLAVOR_STATS_OUT -p udp --sport 53 -m comment --comment vtwatch-7 -j RETURN",
                    "-A CASTELLAVOR_STATS_IN -p tcp --dport 80 -m comment --comment vtwatch-8 -j RETURN"},
                   {"-A CASTELLAVOR_STATS_IN -p tcp --dport 80 -m comment --comment vtwatch-8 -j RETURN"}));
}

TEST(TrafficWatcherRules, ABadWatcherIsLeftOutAndEveryOtherOneGoesIn) {
    // 2 fails its checks, the tool refuses the udp half of 4 (the line it names is that rule's), and
    // IPv6 cannot be hooked: IPv4 still gets 3 and 1 by a second restore without either half of 4,
    // never by single commands, and 5 (IPv6 only) is left out.
    RecordingRunner record;
    record.fail("iptables-restore < -A CASTELLAVOR_STATS_IN -p udp --dport 84",
                "iptables-restore v1.8.9 (nf_tables): \nline 5: RULE_APPEND failed (Invalid argument): rule in chain "
                "CASTELLAVOR_STATS_IN");
    // The failed check says the jump is absent, so the code tries to insert it, and the next
    // answer refuses that. Together they make IPv6 a family that cannot be hooked.
    record.fail("ip6tables -C", "");
    record.fail("ip6tables -I", "ip6tables: no such table");
    const std::vector<TrafficWatcher> watchers{
        watcher(5, "ipv6", "input", "tcp", 85), watcher(4, "ipv4", "input", "any", 84),
        watcher(3, "any", "output", "tcp", 83), watcher(2, "ipv4", "input", "tcp", 82, "10.0.0.300"),
        watcher(1, "ipv4", "input", "tcp", 81)};
    const ControlApplyReport report = apply_traffic_watcher_rules(watchers, record.runner());
    EXPECT_EQ(report.skipped, (std::map<std::int64_t, std::string>{
                                  {2, "traffic watcher source IP must be an address, a network such as "
                                      "198.51.100.0/24, or * for any"},
                                  {3, "ip6tables: ip6tables: no such table"},
                                  {4, "iptables refused the rule: RULE_APPEND failed (Invalid argument): rule in "
                                      "chain CASTELLAVOR_STATS_IN"},
                                  {5, "ip6tables: ip6tables: no such table"}}));
    // The trouble of the whole family stands here once, however many watchers it touches. The
    // refused rule of 4 belongs to a single row and is not repeated here.
    EXPECT_EQ(report.failures, (std::vector<std::string>{"ip6tables: ip6tables: no such table"}));
    const Lines lines = record.lines();
    // The first restore is refused because of 4, the second goes in without it. The rules of 3 and
    // 1 are therefore sent twice, which is why the next two counts are also 2.
    EXPECT_EQ(testing::count_containing(lines, "iptables-restore --noflush"), 2u);
    EXPECT_EQ(testing::count_containing(lines, "iptables-restore < -A CASTELLAVOR_STATS_OUT -p tcp --sport 83"), 2u);
    EXPECT_EQ(testing::count_containing(lines, "iptables-restore < -A CASTELLAVOR_STATS_IN -p tcp --dport 81"), 2u);
    EXPECT_EQ(testing::count_containing(lines, "vtwatch-4"), 2u) << "both halves, in the first restore only";
    EXPECT_EQ(testing::count_containing(lines, "vtwatch-2"), 0u);
    // The blank after the tool's name matters: it matches a direct command such as "iptables -A",
    // not the restore lines, which read "iptables-restore < -A".
    EXPECT_EQ(testing::count_containing(lines, "iptables -A"), 0u);
    EXPECT_EQ(testing::count_containing(lines, "iptables -F"), 0u);
    // No refill is tried for a family whose hook failed.
    EXPECT_EQ(testing::count_containing(lines, "ip6tables-restore"), 0u);
}

// A tool that refuses the rules of every row (a match the kernel lacks, say) is not asked row by
// row for the whole table: past 16 rows left out, the family fails as a whole and its chains stay
// as they were, so a save never waits long behind such a table.
TEST(TrafficWatcherRules, RefusalsOfEveryRowFailTheFamilySoon) {
    RecordingRunner record;
    record.fail("iptables-restore < -A CASTELLAVOR_STATS_IN",
                "iptables-restore v1.8.9 (nf_tables): \nline 4: RULE_APPEND failed (No such file or directory): rule in "
                "chain CASTELLAVOR_STATS_IN");
    std::vector<TrafficWatcher> watchers;
    for (std::int64_t id = 1; id <= 40; ++id) watchers.push_back(watcher(id, "ipv4", "input", "tcp", 1000 + id));
    const ControlApplyReport report = apply_traffic_watcher_rules(watchers, record.runner());
    ASSERT_EQ(report.failures.size(), 1u);
    EXPECT_TRUE(report.failures[0].starts_with("iptables refused the rules of more than 16 rows, so its chains were "
                                               "left as they were: iptables-restore: "))
        << report.failures[0];
    // Rows the tool was not asked about are listed too, since none of the 40 has its rule in place
    // after the family failed.
    EXPECT_EQ(report.skipped.size(), 40u);
    // Sixteen refusals each leave out one row and lead to another try; the seventeenth would leave
    // out one more than 16, so the work stops there. 17 restores stand against the 40 or more that
    // a row by row search would need.
    EXPECT_EQ(testing::count_containing(record.lines(), "iptables-restore --noflush"), 17u);
}

TEST(TrafficWatcherCounters, ReadFromWhatTheSaveToolsPrint) {
    // The text mixes two ways of printing counts: "[packets:bytes]" in front of the rule, and "-c
    // packets bytes" inside it. It also holds a quoted tag, a line that ends in \r\n, and header
    // and jump lines without a tag, which have to be passed over.
    const std::string printed =
        "# Generated by iptables-save v1.8.9 (nf_tables)\n"
        "*filter\n"
        ":INPUT ACCEPT [10:2000]\n"
        "[4:400] -A INPUT -j CASTELLAVOR_STATS_IN\n"
        "[12:3456] -A CASTELLAVOR_STATS_IN -p tcp -m tcp --dport 443 -m comment --comment vtwatch-12 -j RETURN\n"
        "[1:100] -A CASTELLAVOR_STATS_IN -p tcp -m tcp --dport 80 -m comment --comment vtwatch-123 -j RETURN\r\n"
        "[5:500] -A CASTELLAVOR_STATS_IN -p tcp -m tcp --dport 53 -m comment --comment vtwatch-9 -j RETURN\n"
        "[+2:28] -A CASTELLAVOR_STATS_IN -p udp -m udp --dport 53 -m comment --comment vtwatch-9 -j RETURN\n"
        "-A CASTELLAVOR_STATS_OUT -p tcp --sport 22 -m comment --comment \"vtwatch-30\" -c 7 700 -j RETURN\n"
        "-A CASTELLAVOR_STATS_OUT -p tcp --sport 23 -m comment --comment \"vtwatch-31\" -j RETURN\n"
        "-A CASTELLAVOR_STATS_OUT -p tcp --sport 24 -m comment --comment vtwatch-32 -c x 9 -j RETURN\n"
        "COMMIT\n";
    // Counts under one tag are added: 5 + 2 packets and 500 + 28 bytes give {7, 528} for
    // vtwatch-9, and the plus sign in "+2" does no harm. Tags are compared whole, so 12 does not
    // take in 123. A rule without counts still gets an entry of zeros, and an unreadable number
    // counts as 0 while its neighbour 9 is kept.
    EXPECT_EQ(parse_watch_counters(printed),
              (WatchTagCounters{{"vtwatch-12", {12, 3456}},
                                {"vtwatch-123", {1, 100}},
                                {"vtwatch-9", {7, 528}},
                                {"vtwatch-30", {7, 700}},
                                {"vtwatch-31", {0, 0}},
                                {"vtwatch-32", {0, 9}}}));
}

TEST(TrafficWatcherCounters, FamiliesAndRates) {
    RecordingRunner record;
    // The tag of watcher 1 is printed by both tools although it is an IPv4 watcher, and that of 4
    // by the IPv4 tool although it is an IPv6 one. This shows that a count is taken only from a
    // family the watcher belongs to.
    record.print("iptables-save -c",
                 "[10:5000] -A CASTELLAVOR_STATS_IN -m comment --comment vtwatch-1 -j RETURN\n"
                 "[3:300] -A CASTELLAVOR_STATS_IN -m comment --comment vtwatch-3 -j RETURN\n"
                 "[1:100] -A CASTELLAVOR_STATS_IN -m comment --comment vtwatch-4 -j RETURN\n");
    record.print("ip6tables-save -c",
                 "[2:200] -A CASTELLAVOR_STATS_IN -m comment --comment vtwatch-1 -j RETURN\n"
                 "[4:400] -A CASTELLAVOR_STATS_IN -m comment --comment vtwatch-3 -j RETURN\n");
    std::vector<TrafficWatcher> watchers{watcher(1, "ipv4", "input", "tcp", 1), watcher(2, "ipv4", "input", "tcp", 2, "", false),
                                         watcher(3, "any", "input", "tcp", 3), watcher(4, "IPV6", "input", "tcp", 4)};
    watchers[0].total_bytes = 2000;
    watchers[2].total_bytes = 900;  // above the new reading: the counters restarted

    auto counters = read_traffic_watcher_counters(watchers, 30, record.runner());
    ASSERT_TRUE(counters) << counters.error();
    // Each entry is packets, bytes, rate. Watcher 1 has gained 5000 - 2000 = 3000 bytes in 30
    // seconds, so 100. Watcher 3 adds both families, 3 + 4 packets and 300 + 400 bytes; as 700 is
    // below the stored 900 its rate is 0 and does not wrap around. The disabled 2 and the
    // unmatched 4 still get an entry of zeros.
    EXPECT_EQ(*counters, (WatcherCounters{{1, {10, 5000, 100}}, {2, {0, 0, 0}}, {3, {7, 700, 0}}, {4, {0, 0, 0}}}));
    counters = read_traffic_watcher_counters(watchers, 0, record.runner());
    ASSERT_TRUE(counters);
    // An interval of 0 is taken as one second, so the gain of 3000 bytes is the rate itself and
    // nothing is divided by zero.
    EXPECT_EQ(counters->at(1).rate, 3000u);
    // A reading takes one save command per family and changes nothing in the firewall; the four
    // lines come from the two calls above.
    EXPECT_EQ(record.lines(), (Lines{"iptables-save -c", "ip6tables-save -c", "iptables-save -c", "ip6tables-save -c"}));

    RecordingRunner broken;
    broken.fail("ip6tables-save", "ip6tables-save: table missing\n");
    // If one family cannot be read the whole reading is an error, so a watcher for both families
    // does not get half a count. The line break at the end of the tool's text is cut off.
    EXPECT_EQ(read_traffic_watcher_counters(watchers, 30, broken.runner()).error(), "ip6tables-save: table missing");
}

TEST(TrafficWatcherCounters, MonitorTurnOnlyReadsAndStores) {
    ControlRows rows;
    RecordingRunner record;
    ASSERT_TRUE(refresh_traffic_watcher_counters(rows.db(), 60, record.runner()));
    EXPECT_TRUE(record.lines().empty()) << "no watcher, nothing to read";

    const auto first = rows.watcher("ipv4", "input", "tcp", 443);
    const auto second = rows.watcher("ipv4", "input", "tcp", 80, "", false);
    // This is the total of an earlier turn, from which the rate is worked out: (1200 - 600) / 60 =
    // 10.
    rows.sql("UPDATE traffic_watchers SET total_bytes = 600 WHERE id = " + std::to_string(first) + ";");
    record.print("iptables-save -c", "[9:1200] -A CASTELLAVOR_STATS_IN -m comment --comment vtwatch-" +
                                         std::to_string(first) + " -j RETURN\n");
    ASSERT_TRUE(refresh_traffic_watcher_counters(rows.db(), 60, record.runner()));
    EXPECT_EQ(record.lines(), (Lines{"iptables-save -c", "ip6tables-save -c"}));
    const auto stored = rows.rows("SELECT id, last_packets, last_bytes, total_packets, total_bytes, current_bps"
                                  " FROM traffic_watchers ORDER BY id;");
    // The totals are set to the reading, not raised by it: total_bytes becomes 1200, not 1800. The
    // disabled watcher is written as well, with zeros.
    EXPECT_EQ(stored, nlohmann::json::parse(R"([{"id":)" + std::to_string(first) +
                                            R"(,"last_packets":9,"last_bytes":1200,"total_packets":9,"total_bytes":1200,"current_bps":10},)"
                                            R"({"id":)" + std::to_string(second) +
                                            R"(,"last_packets":0,"last_bytes":0,"total_packets":0,"total_bytes":0,"current_bps":0}])"));

    // A reading that fails stores nothing and does not end the cycle.
    RecordingRunner broken;
    broken.missing("iptables-save");
    ASSERT_TRUE(refresh_traffic_watcher_counters(rows.db(), 60, broken.runner()));
    EXPECT_EQ(rows.rows("SELECT total_bytes FROM traffic_watchers WHERE id = " + std::to_string(first) + ";")[0]["total_bytes"], 1200);

    // Trouble with the database is returned as a failure, unlike the firewall trouble above, which
    // leaves the row at 1200 and still reports success.
    rows.sql("DROP TABLE traffic_watchers;");
    EXPECT_FALSE(refresh_traffic_watcher_counters(rows.db(), 60, broken.runner()));
}

// Rebuilds at the same time take turns; a reading of the counters (the monitor cycle's) never
// waits for one: a refill changes the table in one commit, so the reading needs no lock.
TEST(TrafficWatcherCounters, RebuildsTakeTurnsAndReadingsNeverWaitForThem) {
    const std::vector<TrafficWatcher> watchers{watcher(1, "any", "input", "any", 80)};
    RecordingRunner record;
    // The pause in each command stretches the rebuilds, so that three threads running without a
    // lock would very likely be seen to overlap.
    record.delay_each(std::chrono::milliseconds(2));
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&] { EXPECT_TRUE(apply_traffic_watcher_rules(watchers, record.runner()).clean()); });
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(record.overlapped());

    // A rebuild held inside its refill, with the lock, until the reading is done.
    std::atomic<bool> refilling = false, read = false, rebuilt = false;
    RecordingRunner held;
    // The runner stops a rebuild at its restore, tells the main thread, and waits until the
    // reading is over. The restore of the second family finds "read" already set and goes straight
    // on. The wait ends after 60 seconds, so a reading that did need the lock would make the test
    // fail, not hang.
    const ProcessRunner holding = [&](const ProcessRequest& request) {
        if (request.program.ends_with("-restore")) {
            refilling = true;
            testing::wait_until([&] { return read.load(); }, std::chrono::seconds(60));
        }
        return held.runner()(request);
    };
    std::thread rebuild([&] {
        EXPECT_TRUE(apply_traffic_watcher_rules(watchers, holding).clean());
        rebuilt = true;
    });
    // The reading must not start before the rebuild is inside its restore, or it would prove
    // nothing.
    ASSERT_TRUE(testing::wait_until([&] { return refilling.load(); }, std::chrono::seconds(60)));
    EXPECT_TRUE(read_traffic_watcher_counters(watchers, 10, held.runner()));
    // This has to be taken before "read" is set, because from then on the rebuild may finish at
    // any moment.
    const bool read_while_held = !rebuilt;
    read = true;
    // The thread works on this function's variables by reference, so it has to end before the last
    // check and the return.
    rebuild.join();
    EXPECT_TRUE(read_while_held);
}

// Real traffic through the namespace's loopback, counted by the real firewall.
TEST(TrafficWatcherCounters, RealTrafficIsCountedPerFamilyAndProtocol) {
    NetworkNamespace ns;
    ControlRows rows;
    const std::uint16_t web = 8080, tcp_only = 9090, udp_only = 9091;
    const auto v4_in = rows.watcher("ipv4", "input", "tcp", web);
    const auto v6_in = rows.watcher("ipv6", "input", "tcp", web);
    const auto both_out = rows.watcher("any", "output", "tcp", web);
    const auto any_tcp = rows.watcher("ipv4", "input", "any", tcp_only);
    const auto any_udp = rows.watcher("ipv4", "input", "Any", udp_only);
    // The list is taken before any count is stored, so its totals are 0 and the first rates below
    // are the full byte counts divided by the interval.
    const auto watchers = list_traffic_watchers(rows.db()).value();
    // With no runner given, the real firewall tools are run. They have to run inside the
    // namespace, or they would work on the rules of the host.
    testing::run_in_namespace(ns, [&] { ASSERT_TRUE(apply_traffic_watcher_rules(watchers).clean()); });

    testing::TempDir site;
    testing::write_text_file(site.file("blob"), std::string(20000, 'x'));
    // The server binds to :: and has to answer IPv4 as well, since the downloads below use both
    // loopback addresses.
    testing::BackgroundProcess server(
        "ip", ns.wrap(testing::kSystemPython, {"-m", "http.server", "--bind", "::", std::to_string(web), "--directory", site.path()}));
    ASSERT_TRUE(testing::wait_for_tcp_port("127.0.0.1", web, std::chrono::seconds(60), &ns)) << server.output();
    auto sink = testing::start_listener(ns, {"sink", std::to_string(tcp_only)}, tcp_only);
    // The body is thrown away and curl prints its size, so "20000" proves that the whole file came
    // through.
    const auto download = [&](const std::string& host) {
        return testing::must_run(ns, "curl", {"-sS", "-o", "/dev/null", "-w", "%{size_download}",
                                              "http://" + host + ":" + std::to_string(web) + "/blob"});
    };
    EXPECT_EQ(download("127.0.0.1"), "20000");
    EXPECT_EQ(download("[::1]"), "20000");
    EXPECT_EQ(download("127.0.0.1"), "20000");

    // Taken after the listener was started and before the sends, so packets already counted on
    // that port can be subtracted from the tcp count.
    WatcherCounters before;
    testing::run_in_namespace(ns, [&] { before = read_traffic_watcher_counters(watchers, 10).value(); });
    testing::run_peer(ns, {"send", "127.0.0.1", std::to_string(tcp_only), "5000"});
    testing::run_peer(ns, {"udp", "127.0.0.1", std::to_string(udp_only), "1000"});

    WatcherCounters counters;
    testing::run_in_namespace(ns, [&] {
        auto read = read_traffic_watcher_counters(watchers, 10);
        ASSERT_TRUE(read) << read.error();
        counters = *read;
    });
    EXPECT_GT(counters[v4_in].packets, 0u);
    EXPECT_GT(counters[v6_in].packets, 0u);
    // The bytes are those of whole IP packets, headers included, so 3 times 20000 is a lower bound
    // and not an exact value.
    EXPECT_GE(counters[both_out].bytes, 60000u) << "three answers of 20000 bytes over both families";
    // "any" counts tcp and udp alike.
    EXPECT_GE(counters[any_tcp].bytes - before[any_tcp].bytes, 5000u);
    EXPECT_EQ(counters[any_udp].packets, 1u);
    // One datagram of 1000 bytes plus 8 bytes of UDP header and 20 of IPv4 header makes 1028.
    EXPECT_EQ(counters[any_udp].bytes, 1028u);
    EXPECT_EQ(counters[both_out].rate, counters[both_out].bytes / 10);

    // The monitor's turn stores the counts; later traffic adds to them, since nothing rebuilds.
    testing::run_in_namespace(ns, [&] { ASSERT_TRUE(refresh_traffic_watcher_counters(rows.db(), 10)); });
    const auto stored_bytes = [&] {
        return rows.rows("SELECT total_bytes FROM traffic_watchers WHERE id = " + std::to_string(both_out) + ";")[0]
            ["total_bytes"].get<std::uint64_t>();
    };
    const std::uint64_t first = stored_bytes();
    EXPECT_GE(first, 60000u);
    EXPECT_EQ(download("[::1]"), "20000");
    testing::run_in_namespace(ns, [&] { ASSERT_TRUE(refresh_traffic_watcher_counters(rows.db(), 10)); });
    // The second turn writes the counter's new reading over the first. It is at least 20000 higher
    // only because the rules, and with them their counts, stayed in place between the turns.
    EXPECT_GE(stored_bytes(), first + 20000);
    const auto rate = rows.rows("SELECT current_bps FROM traffic_watchers WHERE id = " + std::to_string(both_out) + ";")[0]
                          ["current_bps"].get<std::uint64_t>();
    // The divisor is the interval passed to the call, not time that was measured, so the value can
    // be checked exactly however long the test took.
    EXPECT_EQ(rate, (stored_bytes() - first) / 10);
}

// A stored row that fails its checks stays out of the firewall while the others count in both
// families; deleting one watcher takes only its own rules, so the others keep their counts.
TEST(TrafficWatcherTable, ABadRowStaysOutAndADeleteLeavesTheOthersCounting) {
    NetworkNamespace ns;
    ControlRows rows;
    // A counting rule returns at its match, so each watcher here has a port of its own.
    const std::uint16_t port = 8080, sourced_port = 8081;
    const auto v4 = rows.watcher("ipv4", "input", "tcp", port);
    // This row shares its port with the good IPv4 watcher, so the traffic sent later would match
    // it if its source were left out of the rule. It has to stay at zero.
    const auto bad = rows.watcher("ipv4", "input", "tcp", port, "10.0.0.300");
    const auto v6 = rows.watcher("ipv6", "input", "tcp", port);
    const auto v4_source = rows.watcher("any", "input", "tcp", sourced_port, "127.0.0.1");
    // The report starts as an error, so the check after the call fails if the rebuild did not run
    // and assign it.
    Result<ControlApplyReport> report = fail("not run");
    testing::run_in_namespace(ns, [&] { report = rebuild_traffic_watchers(rows.db()); });
    ASSERT_TRUE(report) << report.error();
    const std::string refusal =
        "traffic watcher source IP must be an address, a network such as 198.51.100.0/24, or * for any";
    EXPECT_EQ(report->skipped, (std::map<std::int64_t, std::string>{{bad, refusal}}));
    EXPECT_TRUE(report->failures.empty());
    // The rebuild also writes its result into each row: "active", or the reason for leaving the
    // row out.
    EXPECT_EQ(rows.rows("SELECT id, last_status FROM traffic_watchers ORDER BY id;"),
              nlohmann::json::array({{{"id", v4}, {"last_status", "active"}},
                                     {{"id", bad}, {"last_status", refusal}},
                                     {{"id", v6}, {"last_status", "active"}},
                                     {{"id", v4_source}, {"last_status", "active"}}}));
    const auto tagged = [&](const char* save, std::int64_t id) {
        // The blank after the number keeps vtwatch-1 from matching vtwatch-12.
        return testing::count_containing(testing::saved_rules(ns, save, "filter"), "vtwatch-" + std::to_string(id) + " ");
    };
    EXPECT_EQ(tagged("iptables-save", v4), 1u);
    EXPECT_EQ(tagged("iptables-save", bad), 0u);
    EXPECT_EQ(tagged("iptables-save", v4_source), 1u);
    EXPECT_EQ(tagged("ip6tables-save", v6), 1u);
    EXPECT_EQ(tagged("ip6tables-save", v4_source), 0u) << "an IPv4 source keeps an any-family watcher to IPv4";

    auto sink = testing::start_listener(ns, {"sink", std::to_string(port)}, port);
    auto sourced_sink = testing::start_listener(ns, {"sink", std::to_string(sourced_port)}, sourced_port);
    testing::run_peer(ns, {"send", "127.0.0.1", std::to_string(port), "5000"});
    testing::run_peer(ns, {"send", "::1", std::to_string(port), "5000"});
    testing::run_peer(ns, {"send", "127.0.0.1", std::to_string(sourced_port), "5000"});
    // The watchers are listed afresh on each call, so a reading after the delete covers the rows
    // that are left.
    const auto read = [&] {
        WatcherCounters counters;
        testing::run_in_namespace(ns, [&] {
            auto reading = read_traffic_watcher_counters(list_traffic_watchers(rows.db()).value(), 10);
            ASSERT_TRUE(reading) << reading.error();
            counters = *reading;
        });
        return counters;
    };
    WatcherCounters before = read();
    EXPECT_GE(before[v4].bytes, 5000u);
    EXPECT_GE(before[v6].bytes, 5000u);
    EXPECT_GE(before[v4_source].bytes, 5000u);
    // An id without an entry would also read as 0 here, since operator[] adds an empty one.
    EXPECT_EQ(before[bad].bytes, 0u);

    testing::run_in_namespace(ns, [&] { ASSERT_TRUE(delete_traffic_watcher(rows.db(), v4_source)); });
    EXPECT_EQ(tagged("iptables-save", v4_source), 0u);
    EXPECT_EQ(rows.rows("SELECT id FROM traffic_watchers WHERE id = " + std::to_string(v4_source) + ";").size(), 0u);
    const WatcherCounters after = read();
    // A rebuild would have set the counts back to zero, below the 5000 bytes and more of the first
    // reading. With at() a watcher missing from the reading throws and does not pass as zero.
    EXPECT_GE(after.at(v4).bytes, before[v4].bytes) << "the delete rebuilt nothing, so no count restarted";
    EXPECT_GE(after.at(v6).bytes, before[v6].bytes);
}

// A thousand watchers go in by one restore beside a row an earlier version stored with a prefix
// length of "010", whose rule (what the tool made of it: /8) it left in the chain: the rebuild
// leaves that row out with its reason and takes its old rule away, the others count, and the row
// is still deleted by its tag.
TEST(TrafficWatcherTable, AThousandWatchersGoInBesideAnEarlierVersionsRowWithALeadingZero) {
    NetworkNamespace ns;
    ControlRows rows;
    constexpr int kWatchers = 1000;
    // One transaction holds all the inserts, so the database commits once and not a thousand
    // times.
    std::string inserts = "BEGIN IMMEDIATE;\n";
    for (int i = 0; i < kWatchers; ++i)
        inserts += "INSERT INTO traffic_watchers (label, family, direction, protocol, source_ip, target_port, enabled,"
                   " last_packets, last_bytes, total_packets, total_bytes, current_bps, created_at_unix,"
                   " updated_at_unix) VALUES ('w', 'ipv4', 'input', 'tcp', '10.61.0.0/16', " +
                   std::to_string(20000 + i) + ", 1, 0, 0, 0, 0, 0, 1, 0);\n";
    rows.sql(inserts + "COMMIT;");
    // The row goes in without the checks, as the value "010" would be refused by them.
    const auto old_row = rows.watcher("ipv4", "input", "tcp", 8080, "10.61.1.0/010");
    const std::string old_tag = "vtwatch-" + std::to_string(old_row);
    // The chain is made by hand and is not hooked into INPUT yet. The rebuild therefore has to
    // cope with a chain that exists already and holds a rule.
    testing::must_run(ns, "iptables", {"-N", "CASTELLAVOR_STATS_IN"});
    testing::must_run(ns, "iptables", {"-A", "CASTELLAVOR_STATS_IN", "-s", "10.61.1.0/010", "-p", "tcp", "--dport",
                                       "8080", "-m", "comment", "--comment", old_tag, "-j", "RETURN"});
    const auto tagged = [&](const std::string& tag) {
        return testing::count_containing(testing::saved_rules(ns, "iptables-save", "filter"), tag + " ");
    };
    ASSERT_EQ(testing::count_containing(testing::saved_rules(ns, "iptables-save", "filter"), "-s 10.0.0.0/8 "), 1u)
        << "the tool reads the length as octal";

    Result<ControlApplyReport> report = fail("not run");
    std::chrono::duration<double> took{};
    testing::run_in_namespace(ns, [&] {
        // Only the rebuild is timed. The figure is printed for the reader and no limit is set on
        // it, so a slow machine does not fail the test.
        const auto started = std::chrono::steady_clock::now();
        report = rebuild_traffic_watchers(rows.db());
        took = std::chrono::steady_clock::now() - started;
    });
    ASSERT_TRUE(report) << report.error();
    std::cout << "[ figures  ] " << kWatchers << " watchers and a row with a leading zero rebuilt in " << took.count()
              << " s\n";
    const std::string refusal =
        "traffic watcher source IP must be an address, a network such as 198.51.100.0/24, or * for any";
    EXPECT_EQ(report->skipped, (std::map<std::int64_t, std::string>{{old_row, refusal}}));
    EXPECT_TRUE(report->failures.empty());
    // No command was aimed at the old rule: it goes because the refill empties the chain and the
    // refused row adds nothing to it.
    EXPECT_EQ(tagged(old_tag), 0u);
    const auto saved = testing::saved_rules(ns, "iptables-save", "filter");
    // The tag without a number counts the rules of every watcher. Both this and the count by
    // source must be exactly 1000, so no rule is missing, doubled or left with another source.
    EXPECT_EQ(testing::count_containing(saved, "vtwatch-"), static_cast<std::size_t>(kWatchers));
    EXPECT_EQ(testing::count_containing(saved, "-s 10.61.0.0/16 "), static_cast<std::size_t>(kWatchers));
    EXPECT_EQ(rows.rows("SELECT last_status FROM traffic_watchers WHERE id = " + std::to_string(old_row) + ";")[0]
                       ["last_status"],
              refusal);
    // 1001 rows are stored and 1000 are active; the remaining one carries the refusal.
    EXPECT_EQ(rows.rows("SELECT COUNT(*) AS n FROM traffic_watchers WHERE last_status = 'active';")[0]["n"], kWatchers);

    // The rebuild has already taken this row's rule away, so the delete finds no rule with its
    // tag. It must succeed all the same, remove the row and leave the other 1000 rules alone.
    testing::run_in_namespace(ns, [&] { ASSERT_TRUE(delete_traffic_watcher(rows.db(), old_row)); });
    EXPECT_EQ(rows.rows("SELECT id FROM traffic_watchers WHERE id = " + std::to_string(old_row) + ";").size(), 0u);
    EXPECT_EQ(testing::count_containing(testing::saved_rules(ns, "iptables-save", "filter"), "vtwatch-"),
              static_cast<std::size_t>(kWatchers));
}

}  // namespace
}  // namespace castellavor
