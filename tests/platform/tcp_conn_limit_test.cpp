/*
 * Checks the per-source TCP connection limit, first as recorded iptables and ip6tables commands,
 * then with real rules in a network namespace. Both address families share one sequence: hook the
 * chain, flush it, and add a rule if the limit is enabled. The hooks for both families come before
 * either flush, so a missing tool leaves existing rules in place.
 */
#include "platform/network_lab.hpp"
#include "platform/recording_runner.hpp"
#include "platform/tcp_conn_limit.hpp"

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

// This is the common start of each successful apply. The recorder lets the -C checks succeed, so
// the jump from INPUT counts as present and no command adds it.
const Lines kHooksAndFlushes{"iptables -N CASTELLAVOR_GUARD",  "iptables -C INPUT -j CASTELLAVOR_GUARD",
                             "ip6tables -N CASTELLAVOR_GUARD", "ip6tables -C INPUT -j CASTELLAVOR_GUARD",
                             "iptables -F CASTELLAVOR_GUARD",  "ip6tables -F CASTELLAVOR_GUARD"};

TEST(TcpConnLimit, DisabledOnlyClearsTheChains) {
    RecordingRunner record;
    EXPECT_EQ(apply_tcp_conn_limit(limit_of(false, 443, 150), record.runner()).value(), "tcp conn limit chain cleared");
    EXPECT_EQ(record.lines(), kHooksAndFlushes);
}

TEST(TcpConnLimit, EnabledAddsOneRulePerFamily) {
    RecordingRunner record;
    EXPECT_EQ(apply_tcp_conn_limit(limit_of(true, 8443, 200), record.runner()).value(),
              "applied tcp conn limit of 200 per source ip on port 8443");
    Lines expected = kHooksAndFlushes;
    // The masks cover the full address, 32 bits for IPv4 and 128 for IPv6, so each single address
    // is counted by itself.
    for (const auto& [tool, mask] : {std::pair{"iptables", "32"}, std::pair{"ip6tables", "128"}})
        expected.push_back(std::string(tool) +
                           " -A CASTELLAVOR_GUARD -p tcp --dport 8443 --syn -m connlimit --connlimit-above 200"
                           " --connlimit-mask " + mask + " -j REJECT --reject-with tcp-reset");
    EXPECT_EQ(record.lines(), expected);
    // Joined lines hide how arguments are split. Seventeen shows that every option and value is an
    // argument of its own.
    EXPECT_EQ(record.requests().back().args.size(), 17u);
}

TEST(TcpConnLimit, MissingIp6tablesStopsBeforeAnyFlush) {
    RecordingRunner record;
    record.missing("ip6tables");
    auto applied = apply_tcp_conn_limit(limit_of(true, 443, 150), record.runner());
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), "failed to execute ip6tables: No such file or directory (os error 2)");
    EXPECT_EQ(testing::count_containing(record.lines(), " -F "), 0u);

    RecordingRunner refused;
    refused.fail("iptables -A", "iptables: No chain/target/match by that name.");
    applied = apply_tcp_conn_limit(limit_of(true, 443, 150), refused.runner());
    // The prefix appears twice because the program name is put before a message that already
    // starts with it.
    EXPECT_EQ(applied.error(), "iptables: iptables: No chain/target/match by that name.");
    EXPECT_EQ(testing::count_containing(refused.lines(), "ip6tables -A"), 0u);
}

TEST(TcpConnLimit, RealLimitRejectsTheConnectionAboveItFromOneSource) {
    NetworkNamespace ns;
    const std::uint16_t port = 8443;
    auto holder = testing::start_listener(ns, {"hold", std::to_string(port)}, port);
    testing::run_in_namespace(ns, [&] { ASSERT_TRUE(apply_tcp_conn_limit(limit_of(true, port, 3))); });
    // The rule rejects above the limit: with a limit of 3 the fourth connection makes the count 4
    // and gets a TCP reset, which the client sees as "refused". The listener holds connections
    // open so that they keep counting.
    const std::string three_then_refused = R"(["ok", "ok", "ok", "refused"])";
    EXPECT_EQ(testing::run_peer(ns, {"connect", "127.0.0.1", std::to_string(port), "4"}), three_then_refused + "\n");
    EXPECT_EQ(testing::run_peer(ns, {"connect", "::1", std::to_string(port), "4"}), three_then_refused + "\n");
    // Applying again keeps one rule per family.
    testing::run_in_namespace(ns, [&] { ASSERT_TRUE(apply_tcp_conn_limit(limit_of(true, port, 3))); });
    EXPECT_EQ(testing::count_containing(testing::saved_rules(ns, "iptables-save", "filter"), "connlimit"), 1u);
    EXPECT_EQ(testing::count_containing(testing::saved_rules(ns, "ip6tables-save", "filter"), "connlimit"), 1u);

    // Disabling flushes the chain, so a fourth connection gets through again.
    testing::run_in_namespace(ns, [&] { ASSERT_TRUE(apply_tcp_conn_limit(limit_of(false, port, 3))); });
    EXPECT_EQ(testing::run_peer(ns, {"connect", "127.0.0.1", std::to_string(port), "4"}),
              R"(["ok", "ok", "ok", "ok"])" "\n");
}

}  // namespace
}  // namespace castellavor
