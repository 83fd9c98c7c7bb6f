/*
 * Checks how the firewall hook functions create a chain, make sure its parent jumps to it, and
 * clear chains left behind. The first two tests feed scripted command results to a recording
 * runner and compare the exact commands and error text. The others run the real iptables and
 * ip6tables inside a fresh network namespace and read the rules back. The order under test is
 * create, check, then insert when the check fails; the result depends on the last step needed, not
 * on the create.
 */
#include "network_controls/firewall_hooks.hpp"
#include "network_controls/network_lab.hpp"
#include "network_controls/recording_runner.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace castellavor {
namespace {

using testing::NetworkNamespace;
using testing::RecordingRunner;
using Lines = std::vector<std::string>;

// Each block uses its own recorder, so the expected list holds the commands of one call and no
// others.
TEST(FirewallHooks, CommandsRunForEachStateOfChainAndJump) {
    {  // chain and jump present: the failing create and the succeeding check only
        RecordingRunner record;
        // Creating a chain that exists fails, and the hook must still succeed: the create's
        // failure is not reported. As the check then succeeds, no insert may follow, or each start
        // would add another jump.
        record.fail("iptables -N", "iptables: Chain already exists.");
        ASSERT_TRUE(ensure_filter_chain_hook("iptables", "CASTELLAVOR_STATS_IN", "INPUT", record.runner()));
        EXPECT_EQ(record.lines(), (Lines{"iptables -N CASTELLAVOR_STATS_IN", "iptables -C INPUT -j CASTELLAVOR_STATS_IN"}));
    }
    {  // jump missing: inserted at the head of the parent
        RecordingRunner record;
        // A failing check is how iptables says the jump is absent. It must lead to "-I INPUT 1",
        // which puts the jump before the rules already in the parent, so an earlier ACCEPT cannot
        // bypass the chain.
        record.fail("ip6tables -C", "ip6tables: Bad rule (does a matching rule exist in that chain?).");
        ASSERT_TRUE(ensure_guard_chain_hook("ip6tables", record.runner()));
        EXPECT_EQ(record.lines(), (Lines{"ip6tables -N CASTELLAVOR_GUARD", "ip6tables -C INPUT -j CASTELLAVOR_GUARD",
                                         "ip6tables -I INPUT 1 -j CASTELLAVOR_GUARD"}));
    }
    {  // the table variant names its table in all three commands
        RecordingRunner record;
        // The create succeeds here while the check fails, which is the state of a first start.
        record.fail("iptables -t filter -C", "no such rule");
        ASSERT_TRUE(ensure_table_chain_hook("iptables", "filter", "CASTELLAVOR_FWD_ALLOW", "FORWARD", record.runner()));
        EXPECT_EQ(record.lines(), (Lines{"iptables -t filter -N CASTELLAVOR_FWD_ALLOW",
                                         "iptables -t filter -C FORWARD -j CASTELLAVOR_FWD_ALLOW",
                                         "iptables -t filter -I FORWARD 1 -j CASTELLAVOR_FWD_ALLOW"}));
    }
}

TEST(FirewallHooks, ErrorIsTheInsertsAsTheRunnerWordsIt) {
    RecordingRunner missing;
    // The tool cannot be started at all, so the create, the check and the insert all fail.
    missing.missing("ip6tables");
    auto status = ensure_table_chain_hook("ip6tables", "nat", "CASTELLAVOR_FWD_PRE", "PREROUTING", missing.runner());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "failed to execute ip6tables: No such file or directory (os error 2)");
    // Three commands were tried: neither the failed create nor the failed check ends the sequence,
    // and the error returned belongs to the insert.
    EXPECT_EQ(missing.lines().size(), 3u);

    RecordingRunner refused;
    refused.fail("iptables -C", "");
    // Blanks and the newline around the tool's output are trimmed, then the program's name is put
    // in front. The tool's own text already begins with its name, hence "iptables: iptables:"
    // below.
    refused.fail("iptables -I", "  iptables: No chain/target/match by that name.\n");
    status = ensure_filter_chain_hook("iptables", "CASTELLAVOR_STATS_OUT", "OUTPUT", refused.runner());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "iptables: iptables: No chain/target/match by that name.");
}

TEST(FirewallHooks, RealHooksAreIdempotentAndComeFirstInBothFamilies) {
    NetworkNamespace ns;
    // A rule that is in INPUT beforehand shows that the jump is placed ahead of it and not
    // appended after it.
    for (const char* tool : {"iptables", "ip6tables"}) testing::must_run(ns, tool, {"-A", "INPUT", "-p", "udp", "-j", "ACCEPT"});
    testing::run_in_namespace(ns, [] {
        // The second round meets the chains and jumps of the first and must add nothing.
        for (int round = 0; round < 2; ++round) {
            for (const char* tool : {"iptables", "ip6tables"}) {
                EXPECT_TRUE(ensure_guard_chain_hook(tool));
                EXPECT_TRUE(ensure_table_chain_hook(tool, "nat", "CASTELLAVOR_FWD_PRE", "PREROUTING"));
            }
        }
    });
    for (const auto& [tool, save] : {std::pair{"iptables", "iptables-save"}, std::pair{"ip6tables", "ip6tables-save"}}) {
        const auto filter = testing::saved_rules(ns, save, "filter");
        // Two rules after two rounds: one jump and the earlier ACCEPT. A hook that inserted
        // without checking would leave three.
        ASSERT_EQ(filter.size(), 2u) << tool;
        EXPECT_EQ(filter[0], "-A INPUT -j CASTELLAVOR_GUARD");
        EXPECT_EQ(filter[1], "-A INPUT -p udp -j ACCEPT");
        EXPECT_EQ(testing::saved_rules(ns, save, "nat"), (Lines{"-A PREROUTING -j CASTELLAVOR_FWD_PRE"})) << tool;
    }
}

// The "-S" lines of one table, split.
Lines listed_rules(const NetworkNamespace& ns, const std::string& tool, const std::string& table) {
    Lines lines;
    // "-S" prints the chain declarations and policies as well as the rules, so comparing these
    // lines also notices a chain that vanished while empty.
    std::istringstream listed(testing::must_run(ns, tool, {"-t", table, "-S"}));
    for (std::string line; std::getline(listed, line);) lines.push_back(line);
    return lines;
}

// A refill killed midway left its four scratch chains (40 rules, in both tables and families),
// and an earlier version its empty fence chain with its jump from INPUT. The start removes those
// and nothing else: not the chains the node uses, another node's fence, an operator's chain whose
// name only begins like a scratch chain, nor any rule of theirs.
TEST(FirewallHooks, LeftoverScratchAndRetiredChainsGoWithTheirJumpsAndNothingElse) {
    NetworkNamespace ns;
    // Builds one chain in restore format with ten numbered rules: first = 1000 gives ports 1000 to
    // 1009. Four such chains make the forty rules.
    const auto rules = [](const std::string& chain, int first) {
        std::string text = ":" + chain + " - [0:0]\n";
        for (int port = first; port < first + 10; ++port)
            text += "-A " + chain + " -p tcp --dport " + std::to_string(port) + " -m comment --comment vtfwd-" +
                    std::to_string(port) + " -j RETURN\n";
        return text;
    };
    // What must survive: a chain in use, a fence name with a suffix, and a name that shares the
    // TRIAL_ beginning. Removal by prefix would take the last two as well.
    const std::string kept_filter = ":CASTELLAVOR_GUARD - [0:0]\n-A INPUT -j CASTELLAVOR_GUARD\n"
                                    "-A CASTELLAVOR_GUARD -p tcp --dport 22 -j RETURN\n"
                                    ":CASTELLAVOR_LANES_0badf00d - [0:0]\n-A INPUT -j CASTELLAVOR_LANES_0badf00d\n"
                                    ":CASTELLAVOR_TRIAL_NOTES - [0:0]\n-A CASTELLAVOR_TRIAL_NOTES -j RETURN\n";
    const std::string nat = "*nat\n" + rules("CASTELLAVOR_TRIAL_2", 3000) + rules("CASTELLAVOR_TRIAL_3", 4000) +
                            ":CASTELLAVOR_FWD_PRE - [0:0]\n-A PREROUTING -j CASTELLAVOR_FWD_PRE\nCOMMIT\n";
    // Has no COMMIT yet, because the IPv4 input below still adds the retired fence chain to this
    // table before closing it. The IPv6 input closes it directly.
    const std::string filter = "*filter\n" + rules("CASTELLAVOR_TRIAL_0", 1000) + rules("CASTELLAVOR_TRIAL_1", 2000) + kept_filter;
    ASSERT_TRUE(ns.run("iptables-restore", {"--noflush"},
                       filter + ":CASTELLAVOR_TUN_LANES - [0:0]\n-A INPUT -j CASTELLAVOR_TUN_LANES\nCOMMIT\n" + nat)
                    .succeeded());
    ASSERT_TRUE(ns.run("ip6tables-restore", {"--noflush"}, filter + "COMMIT\n" + nat).succeeded());

    // The blank appended to both line and name makes this a whole-name match, also at the end of a
    // line: "-N CASTELLAVOR_TRIAL_2" matches, while CASTELLAVOR_TRIAL_NOTES does not.
    const auto names_leftover = [](const std::string& line) {
        for (const char* chain : {"CASTELLAVOR_TRIAL_0", "CASTELLAVOR_TRIAL_1", "CASTELLAVOR_TRIAL_2",
                                  "CASTELLAVOR_TRIAL_3", "CASTELLAVOR_TUN_LANES"})
            if ((line + " ").find(std::string(chain) + " ") != std::string::npos) return true;
        return false;
    };
    std::map<std::string, Lines> expected;
    for (const char* tool : {"iptables", "ip6tables"})
        for (const char* table : {"filter", "nat"}) {
            // The expectation is taken from the tool's own listing before the removal, so it is
            // already in the form in which the tool prints rules afterwards.
            Lines lines = listed_rules(ns, tool, table);
            std::erase_if(lines, names_leftover);
            expected[std::string(tool) + " " + table] = lines;
        }

    std::map<std::string, LeftoverChains> first, second;
    testing::run_in_namespace(ns, [&] {
        for (const char* tool : {"iptables", "ip6tables"}) first[tool] = remove_leftover_chains(tool);
        // A second pass over the cleaned tables must find nothing to remove and must not report
        // that as a failure.
        for (const char* tool : {"iptables", "ip6tables"}) second[tool] = remove_leftover_chains(tool);
    });
    // The order is part of the result: the filter table before nat, and within filter the scratch
    // chains before the retired fence chain.
    EXPECT_EQ(first["iptables"].removed,
              (Lines{"iptables filter CASTELLAVOR_TRIAL_0", "iptables filter CASTELLAVOR_TRIAL_1",
                     "iptables filter CASTELLAVOR_TUN_LANES", "iptables nat CASTELLAVOR_TRIAL_2",
                     "iptables nat CASTELLAVOR_TRIAL_3"}));
    // The fence chain was loaded for IPv4 only, so here it must be neither listed nor, below,
    // reported as a failure to remove it.
    EXPECT_EQ(first["ip6tables"].removed,
              (Lines{"ip6tables filter CASTELLAVOR_TRIAL_0", "ip6tables filter CASTELLAVOR_TRIAL_1",
                     "ip6tables nat CASTELLAVOR_TRIAL_2", "ip6tables nat CASTELLAVOR_TRIAL_3"}));
    for (const auto& [tool, outcome] : first) EXPECT_EQ(outcome.failures, Lines{}) << tool;
    for (const auto& [tool, outcome] : second) {
        EXPECT_EQ(outcome.removed, Lines{}) << tool;
        EXPECT_EQ(outcome.failures, Lines{}) << tool;
    }
    for (const auto& [name, lines] : expected) {
        // Splits the key back into its two halves: "ip6tables nat" has its blank at 9, giving the
        // tool "ip6tables" and the table "nat".
        const std::size_t blank = name.find(' ');
        EXPECT_EQ(listed_rules(ns, name.substr(0, blank), name.substr(blank + 1)), lines) << name;
    }
}

}  // namespace
}  // namespace castellavor
