#include "network_controls/firewall_hooks.hpp"
#include "network_controls/network_lab.hpp"
#include "network_controls/recording_runner.hpp"

#include <gtest/gtest.h>

namespace castellavor {
namespace {

using testing::NetworkNamespace;
using testing::RecordingRunner;
using Lines = std::vector<std::string>;

TEST(FirewallHooks, CommandsRunForEachStateOfChainAndJump) {
    {  // chain and jump present: the failing create and the succeeding check only
        RecordingRunner record;
        record.fail("iptables -N", "iptables: Chain already exists.");
        ASSERT_TRUE(ensure_filter_chain_hook("iptables", "CASTELLAVOR_STATS_IN", "INPUT", record.runner()));
        EXPECT_EQ(record.lines(), (Lines{"iptables -N CASTELLAVOR_STATS_IN", "iptables -C INPUT -j CASTELLAVOR_STATS_IN"}));
    }
    {  // jump missing: inserted at the head of the parent
        RecordingRunner record;
        record.fail("ip6tables -C", "ip6tables: Bad rule (does a matching rule exist in that chain?).");
        ASSERT_TRUE(ensure_guard_chain_hook("ip6tables", record.runner()));
        EXPECT_EQ(record.lines(), (Lines{"ip6tables -N CASTELLAVOR_GUARD", "ip6tables -C INPUT -j CASTELLAVOR_GUARD",
                                         "ip6tables -I INPUT 1 -j CASTELLAVOR_GUARD"}));
    }
    {  // the table variant names its table in all three commands
        RecordingRunner record;
        record.fail("iptables -t filter -C", "no such rule");
        ASSERT_TRUE(ensure_table_chain_hook("iptables", "filter", "CASTELLAVOR_FWD_ALLOW", "FORWARD", record.runner()));
        EXPECT_EQ(record.lines(), (Lines{"iptables -t filter -N CASTELLAVOR_FWD_ALLOW",
                                         "iptables -t filter -C FORWARD -j CASTELLAVOR_FWD_ALLOW",
                                         "iptables -t filter -I FORWARD 1 -j CASTELLAVOR_FWD_ALLOW"}));
    }
}

TEST(FirewallHooks, ErrorIsTheInsertsAsTheRunnerWordsIt) {
    RecordingRunner missing;
    missing.missing("ip6tables");
    auto status = ensure_table_chain_hook("ip6tables", "nat", "CASTELLAVOR_FWD_PRE", "PREROUTING", missing.runner());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "failed to execute ip6tables: No such file or directory (os error 2)");
    EXPECT_EQ(missing.lines().size(), 3u);

    RecordingRunner refused;
    refused.fail("iptables -C", "");
    refused.fail("iptables -I", "  iptables: No chain/target/match by that name.\n");
    status = ensure_filter_chain_hook("iptables", "CASTELLAVOR_STATS_OUT", "OUTPUT", refused.runner());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "iptables: iptables: No chain/target/match by that name.");
}

TEST(FirewallHooks, RealHooksAreIdempotentAndComeFirstInBothFamilies) {
    NetworkNamespace ns;
    for (const char* tool : {"iptables", "ip6tables"}) testing::must_run(ns, tool, {"-A", "INPUT", "-p", "udp", "-j", "ACCEPT"});
    testing::run_in_namespace(ns, [] {
        for (int round = 0; round < 2; ++round) {
            for (const char* tool : {"iptables", "ip6tables"}) {
                EXPECT_TRUE(ensure_guard_chain_hook(tool));
                EXPECT_TRUE(ensure_table_chain_hook(tool, "nat", "CASTELLAVOR_FWD_PRE", "PREROUTING"));
            }
        }
    });
    for (const auto& [tool, save] : {std::pair{"iptables", "iptables-save"}, std::pair{"ip6tables", "ip6tables-save"}}) {
        const auto filter = testing::saved_rules(ns, save, "filter");
        ASSERT_EQ(filter.size(), 2u) << tool;
        EXPECT_EQ(filter[0], "-A INPUT -j CASTELLAVOR_GUARD");
        EXPECT_EQ(filter[1], "-A INPUT -p udp -j ACCEPT");
        EXPECT_EQ(testing::saved_rules(ns, save, "nat"), (Lines{"-A PREROUTING -j CASTELLAVOR_FWD_PRE"})) << tool;
    }
}

}  // namespace
}  // namespace castellavor
