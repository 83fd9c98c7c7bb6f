/*
 * Checks how a per-source TCP connection limit becomes firewall commands, and what the kernel then
 * does with real connections. Most tests hand apply_tcp_conn_limit a recording runner and compare
 * the commands and the restore input, in order, with lists built by the helpers below. The last
 * test applies the setting inside a network namespace, where a peer opens connections to a
 * listener and the saved rules are counted.
 */
#include "network_controls/network_lab.hpp"
#include "network_controls/recording_runner.hpp"
#include "network_controls/tcp_conn_limit.hpp"

#include <gtest/gtest.h>

namespace castellavor {
namespace {

using testing::NetworkNamespace;
using testing::RecordingRunner;
using Lines = std::vector<std::string>;

TcpConnLimit limit_of(bool enabled, std::uint16_t port, std::uint32_t limit) {
    TcpConnLimit setting;
    setting.enabled = enabled;
    setting.target_port = port;
    setting.limit_per_ip = limit;
    return setting;
}

// One family's hook and the restore that refills its chain, with `limit` holding its rule: the
// limit in force is replaced in one commit, never lifted on the way.
Lines family_lines(const std::string& tool, const std::string& mask, const std::string& limit = "") {
    const std::string restore = tool + "-restore";
    // The list has a -C with no -I after it: the recorder is not told to fail that check, so the
    // jump counts as present. Under --noflush the line that declares the chain empties that chain
    // and leaves the rest of the table alone.
    Lines lines{tool + " -N CASTELLAVOR_GUARD", tool + " -C INPUT -j CASTELLAVOR_GUARD", restore + " --noflush",
                restore + " < *filter", restore + " < :CASTELLAVOR_GUARD - [0:0]"};
    // An empty limit stands for a chain that is emptied and left so. The port is fixed at 8443, so
    // a test that passes a limit here has to apply its setting with that port.
    if (!limit.empty())
        lines.push_back(restore + " < -A CASTELLAVOR_GUARD -p tcp --dport 8443 --syn -m connlimit --connlimit-above " +
                        limit + " --connlimit-mask " + mask + " -j REJECT --reject-with tcp-reset");
    lines.push_back(restore + " < COMMIT");
    return lines;
}

// IPv4 comes first, then IPv6. The masks 32 and 128 are full address lengths, so each single
// source address has a count of its own.
Lines both_families(const std::string& limit = "") {
    Lines lines = family_lines("iptables", "32", limit);
    for (const auto& line : family_lines("ip6tables", "128", limit)) lines.push_back(line);
    return lines;
}

TEST(TcpConnLimit, DisabledOnlyClearsTheChains) {
    RecordingRunner record;
    EXPECT_EQ(apply_tcp_conn_limit(limit_of(false, 443, 150), record.runner()).value(), "tcp conn limit chain cleared");
    EXPECT_EQ(record.lines(), both_families());
}

TEST(TcpConnLimit, EnabledAddsOneRulePerFamily) {
    RecordingRunner record;
    EXPECT_EQ(apply_tcp_conn_limit(limit_of(true, 8443, 200), record.runner()).value(),
              "applied tcp conn limit of 200 per source ip on port 8443");
    EXPECT_EQ(record.lines(), both_families("200"));
}

// The call returns the error and still runs the same commands as a disabled setting, so an older
// limit does not stay in force behind a refused one.
TEST(TcpConnLimit, ASettingThatFailsItsChecksLeavesBothChainsEmpty) {
    const struct {
        TcpConnLimit limit;
        const char* error;
    } cases[] = {{limit_of(true, 0, 5), "tcp conn limit port must be from 1 to 65535"},
                 {limit_of(true, 8443, 0), "tcp conn limit per-IP connection limit must be from 1 to 4294967295"}};
    for (const auto& c : cases) {
        RecordingRunner record;
        EXPECT_EQ(apply_tcp_conn_limit(c.limit, record.runner()).error(), c.error);
        EXPECT_EQ(record.lines(), both_families());
    }
}

TEST(TcpConnLimit, EachFamilyIsRebuiltOnItsOwn) {
    RecordingRunner record;
    record.missing("ip6tables");
    auto applied = apply_tcp_conn_limit(limit_of(true, 8443, 150), record.runner());
    EXPECT_EQ(applied.error(), "failed to execute ip6tables: No such file or directory (os error 2)");
    EXPECT_EQ(testing::count_containing(record.lines(), "iptables-restore < -A CASTELLAVOR_GUARD"), 1u)
        << "IPv4 gets its limit all the same";

    RecordingRunner refused;
    refused.fail("iptables-restore < -A", "iptables-restore: line 3 failed");
    applied = apply_tcp_conn_limit(limit_of(true, 8443, 150), refused.runner());
    // The tool's name stands twice: once put in front of the message, once from the tool's own
    // text.
    EXPECT_EQ(applied.error(), "iptables-restore: iptables-restore: line 3 failed");
    EXPECT_EQ(testing::count_containing(refused.lines(), "iptables-restore --noflush"), 1u)
        << "a refused rule of no row is not looked for";
    EXPECT_EQ(testing::count_containing(refused.lines(), "ip6tables-restore < -A"), 1u);
}

TEST(TcpConnLimit, RealLimitRejectsTheConnectionAboveItFromOneSource) {
    NetworkNamespace ns;
    const std::uint16_t port = 8443;
    auto holder = testing::start_listener(ns, {"hold", std::to_string(port)}, port);
    testing::run_in_namespace(ns, [&] { ASSERT_TRUE(apply_tcp_conn_limit(limit_of(true, port, 3))); });
    const std::string three_then_refused = R"(["ok", "ok", "ok", "refused"])";
    // Four connections against a limit of 3: the fourth is above it, and the TCP reset reaches the
    // client as a refusal. The IPv6 run below meets a rule of its own.
    EXPECT_EQ(testing::run_peer(ns, {"connect", "127.0.0.1", std::to_string(port), "4"}), three_then_refused + "\n");
    EXPECT_EQ(testing::run_peer(ns, {"connect", "::1", std::to_string(port), "4"}), three_then_refused + "\n");
    // Applying again keeps one rule per family.
    testing::run_in_namespace(ns, [&] { ASSERT_TRUE(apply_tcp_conn_limit(limit_of(true, port, 3))); });
    EXPECT_EQ(testing::count_containing(testing::saved_rules(ns, "iptables-save", "filter"), "connlimit"), 1u);
    EXPECT_EQ(testing::count_containing(testing::saved_rules(ns, "ip6tables-save", "filter"), "connlimit"), 1u);

    testing::run_in_namespace(ns, [&] { ASSERT_TRUE(apply_tcp_conn_limit(limit_of(false, port, 3))); });
    EXPECT_EQ(testing::run_peer(ns, {"connect", "127.0.0.1", std::to_string(port), "4"}),
              R"(["ok", "ok", "ok", "ok"])" "\n");
}

}  // namespace
}  // namespace castellavor
