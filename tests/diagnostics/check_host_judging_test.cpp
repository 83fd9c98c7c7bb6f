/*
 * Turns fixed Check-Host payloads into region rows without any network. One node's entry is judged
 * into a row, and the tally beneath that judgement is also tested directly, with odd types and
 * extreme depth. The remaining tests cover the two ends of the path: which nodes are chosen from
 * the service's list, and in which order the finished rows are put.
 */
#include "diagnostics/check_host_judging.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using nlohmann::json;

const CheckHostNode kNode{"de1.node.check-host.net", "DE", "Germany", "Frankfurt", "5.6.7.8"};

struct JudgeCase {
    std::string name;
    json entry;  // the node's member of the payload; absent (discarded) when no member
    bool reachable;
    std::optional<double> latency_ms;
    std::optional<double> loss_percent;
    std::string message;
    std::string route;
};

TEST(CheckHostJudging, EachRowKind) {
    // A route shows the node's own address after a bullet until an OK sample names the address it
    // reached, which then follows an arrow.
    const std::string via_self = "de1.node.check-host.net • 5.6.7.8";
    const std::string via_address = "de1.node.check-host.net → 203.0.114.9";
    // Round trips are in seconds and averaged over the OK samples: 0.040 + 0.050 + 0.060 over 3 is
    // 50 ms, and one failure in four samples is 25% loss. One OK sample makes the node reachable
    // and empties the message, even after a failure. In the last case the third sample has no
    // address, so b.example stays, and 1, 3 and 2 seconds average to 2000 ms.
    const JudgeCase cases[] = {
        {"three OK and a timeout",
         json::parse(R"([[["OK",0.040,"203.0.114.9"],["OK",0.050,"203.0.114.9"],["TIMEOUT",3.0],["OK",0.060,"203.0.114.9"]]])"),
         true, 50.0, 25.0, "", via_address},
        {"every sample timed out", json::parse(R"([[["TIMEOUT",3.0],["TIMEOUT",3.0]]])"), false, std::nullopt, 100.0,
         "TIMEOUT", via_self},
        {"could not resolve", json::parse("[[null]]"), false, std::nullopt, std::nullopt,
         "The remote node could not resolve or complete the ping.", via_self},
        {"still null", nullptr, false, std::nullopt, std::nullopt,
         "The remote node did not finish the ping check in time.", via_self},
        {"lower-case ok counts, OKAY does not", json::parse(R"([[["ok",0.02],["OKAY",0.03]]])"), true, 20.0, 50.0, "",
         via_self},
        {"failure first, then OK", json::parse(R"([[["MALFORMED",0.1,"x"],["OK",0.01]]])"), true, 10.0, 50.0, "",
         via_self},
        {"an object", json::parse(R"({"a":1})"), false, std::nullopt, std::nullopt, "", via_self},
        {"a text", "OK", false, std::nullopt, std::nullopt, "", via_self},
        {"an empty array", json::array(), false, std::nullopt, std::nullopt, "", via_self},
        {"the last OK address stays", json::parse(R"([[["OK",1,"a.example"]],[["OK",3,"b.example"],["OK",2]]])"), true,
         2000.0, 0.0, "", "de1.node.check-host.net → b.example"},
    };
    for (const JudgeCase& c : cases) {
        // The second node's failed entry must not leak into the row, which is looked up by the
        // node's name.
        const json payload = {{kNode.node, c.entry}, {"other.node.check-host.net", json::parse("[[null]]")}};
        const RegionProbeResult row = judge_probe_node(kNode, payload);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(row.reachable, c.reachable);
        EXPECT_EQ(row.latency_ms.has_value(), c.latency_ms.has_value());
        // The average comes from floating-point sums, so it is compared with a tolerance; whether
        // there is a value at all is checked exactly on the line before.
        if (row.latency_ms && c.latency_ms) {
            EXPECT_NEAR(*row.latency_ms, *c.latency_ms, 1e-9);
        }
        EXPECT_EQ(row.packet_loss_percent, c.loss_percent);
        EXPECT_EQ(row.message, c.message);
        EXPECT_EQ(row.route, c.route);
        EXPECT_EQ(row.node, kNode.node);
        EXPECT_EQ(row.location, "Germany, Frankfurt");
        EXPECT_EQ(row.country_code, "DE");
    }
}

TEST(CheckHostJudging, MissingMemberOrPayloadThatIsNoObject) {
    // An object without the node's key and three payloads that are no object share one message. It
    // differs from that of a null entry, which means the node is known but has not finished.
    for (const json& payload : {json::object(), json::array({1}), json("text"), json(nullptr)}) {
        const RegionProbeResult row = judge_probe_node(kNode, payload);
        EXPECT_FALSE(row.reachable);
        EXPECT_EQ(row.message, "No result was returned by the remote node.");
        EXPECT_EQ(row.packet_loss_percent, std::nullopt);
        EXPECT_EQ(row.route, "de1.node.check-host.net • 5.6.7.8");
    }
}

TEST(CheckHostJudging, TallyKeepsTheFirstFailure) {
    PingTally tally;
    tally.address = "n";
    // Two entries count as samples, LOST and the OK one; the nulls do not. The null after LOST
    // would bring a message of its own, but the first failure is kept.
    describe_remote_ping_outcome(json::parse(R"([[["LOST"]], [null], null, [["OK", "0.5", 7]]])"), tally);
    EXPECT_EQ(tally.message, "LOST");
    EXPECT_EQ(tally.samples, 2u);
    EXPECT_EQ(tally.ok_samples, 1u);
    EXPECT_EQ(tally.ok_round_trip_secs, 0.0);  // a round trip written as text is not a number
    EXPECT_EQ(tally.address, "n");             // nor is an address written as a number
}

TEST(CheckHostJudging, TallyOfAValueDeeperThanTheThreadsStack) {
    // Half a million arrays one inside the next: a walk of one call per level would need far
    // more than the 8 MiB stack this thread has. A failed sample before them, an OK one at the
    // bottom and a null after them, in the order a depth-first walk meets them.
    json value = json::array({json::array({"LOST"})});
    // Points at the innermost array so far. It is set again after each push_back, since a push may
    // move the elements, and it is not used once the null has been appended to the outermost
    // array.
    json* level = &value;
    for (int i = 0; i < 500000; ++i) {
        level->push_back(json::array({1}));
        level = &level->back();
    }
    *level = json::array({json::array({"OK", 0.25, "deep.example"})});
    value.push_back(nullptr);
    PingTally tally;
    describe_remote_ping_outcome(value, tally);
    EXPECT_EQ(tally.samples, 2u);
    EXPECT_EQ(tally.ok_samples, 1u);
    EXPECT_EQ(tally.ok_round_trip_secs, 0.25);
    EXPECT_EQ(tally.address, "deep.example");
    EXPECT_EQ(tally.message, "LOST");
}

TEST(CheckHostJudging, OneNodePerCountryInCodeOrder) {
    // Names outside the service's node domain and blank country codes are dropped. Of us1 and us2
    // the first by name wins. A node without a location gets ZZ, and one whose country is no text
    // shows its code as sent, "fr", while the code itself is upper-cased.
    const json nodes = json::parse(R"({
        "us2.node.check-host.net": {"ip": "1.1.1.2", "location": ["us", "USA", "Dallas"]},
        "us1.node.check-host.net": {"ip": "1.1.1.1", "location": ["us", "USA", "Miami"]},
        "de1.node.check-host.net": {"ip": "2.2.2.2", "location": ["DE", "Germany", "Berlin"]},
        "xx.node.check-host.net": {"ip": 5},
        "blank.node.check-host.net": {"location": [" ", "Nowhere", "x"]},
        "empty.node.check-host.net": {"location": ["", "Nowhere", "x"]},
        "fr1.node.check-host.net": {"location": ["fr", 7]},
        "mirror.example.org": {"ip": "3.3.3.3", "location": ["AA", "Elsewhere", "x"]}
    })");
    const std::vector<CheckHostNode> expected = {
        {"de1.node.check-host.net", "DE", "Germany", "Berlin", "2.2.2.2"},
        {"fr1.node.check-host.net", "FR", "fr", "", ""},
        {"us1.node.check-host.net", "US", "USA", "Miami", "1.1.1.1"},
        {"xx.node.check-host.net", "ZZ", "zz", "", ""},
    };
    EXPECT_EQ(select_probe_nodes(nodes), expected);
    EXPECT_TRUE(select_probe_nodes(json::object()).empty());
}

TEST(CheckHostJudging, RowsOrderedByCodeThenLocationStably) {
    std::vector<RegionProbeResult> rows(4);
    rows[0].country_code = "ZZ", rows[0].location = "b", rows[0].node = "1";
    rows[1].country_code = "DE", rows[1].location = "x", rows[1].node = "2";
    rows[2].country_code = "ZZ", rows[2].location = "a", rows[2].node = "3";
    rows[3].country_code = "DE", rows[3].location = "x", rows[3].node = "4";
    // Rows 2 and 4 are equal in code and location and keep their input order; the ZZ rows follow,
    // "a" before "b", which gives 2431.
    order_region_rows(rows);
    std::string order;
    for (const auto& row : rows) order += row.node;
    EXPECT_EQ(order, "2431");
}

}  // namespace
}  // namespace castellavor
