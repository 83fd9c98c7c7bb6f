/*
 * Checks how speed limit rules become tc commands, and that those commands really shape traffic.
 * The first tests pass a recording runner, so they compare exact command lines and script tc's
 * refusals without touching an interface. Tests with stored rules also read the database rows,
 * where each apply leaves its outcome and a delete removes the row only after tc has let go of the
 * class. The last two tests run real tc in a server namespace and time downloads from a client
 * namespace. The same rule id yields the same class and filter handle throughout, which is what
 * lets applying be repeated and removal find its target.
 */
#include "platform/control_rows.hpp"
#include "platform/network_lab.hpp"
#include "platform/recording_runner.hpp"
#include "platform/speed_limits.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace castellavor {
namespace {

using testing::ControlRows;
using testing::NetworkNamespace;
using testing::RecordingRunner;
using Lines = std::vector<std::string>;

SpeedLimitRule limit_rule(std::int64_t id, std::string interface, std::string protocol, std::uint16_t port,
                          std::uint64_t rate, std::string unit) {
    SpeedLimitRule rule;
    rule.id = id;
    rule.interface_name = std::move(interface);
    rule.protocol = std::move(protocol);
    rule.port = port;
    rule.rate_value = rate;
    rule.rate_unit = std::move(unit);
    return rule;
}

// The class minor is the id plus 100, in hexadecimal: 1 gives 101, which is 65. Id 2357 would give
// 2457, which is 999, the default class, so from there on the offset is 101: 2357 gives 99a and
// 4095 gives 4196, which is 1064. The filter handle is the plain id in hexadecimal, and its last
// part has 12 bits, hence the upper bound of 4095 (fff).
TEST(SpeedLimitHandles, ClassesAreHexadecimalAndNeverTheDefaultClass) {
    const struct {
        std::int64_t id;
        const char* class_id;
        const char* filter;
    } cases[] = {{1, "1:65", "800::1"},       {5, "1:69", "800::5"},       {899, "1:3e7", "800::383"},
                 {2356, "1:998", "800::934"}, {2357, "1:99a", "800::935"}, {4095, "1:1064", "800::fff"}};
    for (const auto& c : cases) {
        auto handles = speed_limit_handles(c.id);
        ASSERT_TRUE(handles) << c.id;
        EXPECT_EQ(handles->class_id, c.class_id) << c.id;
        EXPECT_EQ(handles->filter_handle, c.filter) << c.id;
    }
    // These are the nearest values outside the range on both sides, plus a negative one. They must
    // be refused, not wrapped into another rule's handles.
    for (std::int64_t id : {0, -3, 4096})
        EXPECT_EQ(speed_limit_handles(id).error(),
                  "speed limit rule id " + std::to_string(id) + " is out of range for traffic control (1 to 4095)");
}

TEST(SpeedLimitRules, RateUnitsAndProtocols) {
    const struct {
        const char* unit;
        const char* rate;
    } units[] = {{"Mbps", "100mbit"}, {" KBIT/S ", "100kbit"}, {"gbit", "100gbit"}, {"bps", "100bps"}, {"", "100"},
                 {"Mbit/s", "100mbit"}};
    for (const auto& u : units) EXPECT_EQ(speed_limit_rate_text(limit_rule(1, "eth0", "tcp", 1, 100, u.unit)), u.rate);

    // Case is ignored for the protocol but blanks are not: " udp" is not taken as UDP and falls
    // back to TCP, number 6, as the empty text does. Units differ, since " KBIT/S " above is
    // trimmed.
    for (const auto& [protocol, number] : {std::pair{"UDP", "17"}, std::pair{" udp", "6"}, std::pair{"tcp", "6"}, std::pair{"", "6"}}) {
        RecordingRunner record;
        ASSERT_TRUE(apply_speed_limit_rule(limit_rule(1, "eth0", protocol, 53, 1, "mbit"), record.runner()));
        // The protocol number appears only in the filter, which is the last command of a
        // successful apply.
        EXPECT_NE(record.lines().back().find("match ip protocol " + std::string(number) + " 0xff"), std::string::npos)
            << protocol;
    }
}

// The order matters because each command names something made by an earlier one: the class 1:1
// needs the root 1:, the rule's class needs 1:1, and the filter's flowid needs the rule's class.
// For id 3 that class is 103, or 67 in hexadecimal. The interface name arrives with blanks around
// it and must reach tc trimmed.
TEST(SpeedLimitRules, FourReplaceCommandsWithTheRulesClassAndFixedFilterHandle) {
    RecordingRunner record;
    EXPECT_EQ(apply_speed_limit_rule(limit_rule(3, " eth0 ", "tcp", 8443, 100, "Mbps"), record.runner()).value(),
              "applied egress speed limit of 100mbit on eth0 port 8443");
    EXPECT_EQ(record.lines(),
              (Lines{"tc qdisc replace dev eth0 root handle 1: htb default 999",
                     "tc class replace dev eth0 parent 1: classid 1:1 htb rate 1000gbit ceil 1000gbit",
                     "tc class replace dev eth0 parent 1:1 classid 1:67 htb rate 100mbit ceil 100mbit",
                     "tc filter replace dev eth0 protocol ip parent 1: prio 1 handle 800::3 u32 match ip protocol 6 0xff"
                     " match ip sport 8443 0xffff flowid 1:67"}));
}

TEST(SpeedLimitRules, RefusalsRunNothingAndFailuresStopThere) {
    const struct {
        SpeedLimitRule rule;
        const char* error;
    } refused[] = {{limit_rule(1, "  ", "tcp", 1, 1, "mbit"), "speed limit rule needs an interface name"},
                   {limit_rule(1, "-eth0", "tcp", 1, 1, "mbit"), "speed limit rule has an invalid interface name"},
                   {limit_rule(5000, "eth0", "tcp", 1, 1, "mbit"),
                    "speed limit rule id 5000 is out of range for traffic control (1 to 4095)"}};
    for (const auto& r : refused) {
        RecordingRunner record;
        EXPECT_EQ(apply_speed_limit_rule(r.rule, record.runner()).error(), r.error);
        EXPECT_TRUE(record.lines().empty());
    }
    RecordingRunner record;
    // This text fits the third command only, as the second one reads "parent 1: classid 1:1".
    // Three recorded lines therefore mean that the filter was not attempted after the rule's class
    // was refused.
    record.fail("tc class replace dev eth0 parent 1:1", "Error: invalid rate");
    EXPECT_EQ(apply_speed_limit_rule(limit_rule(1, "eth0", "tcp", 1, 0, "mbit"), record.runner()).error(),
              "tc: Error: invalid rate");
    EXPECT_EQ(record.lines().size(), 3u);
}

// A refused root is followed by a look at the root in place. With handle 1: and default 0x999 it
// is accepted, so five commands run: the refused replace, the show, two classes and the filter.
// With another default or another handle the first refusal is returned after two commands, because
// the rule's classes would hang under a foreign root.
TEST(SpeedLimitRules, AnHtbRootAlreadyInPlaceIsKept) {
    const std::string refusal = "Error: Change operation not supported by specified qdisc.";
    RecordingRunner again;
    again.fail("tc qdisc replace", refusal);
    again.print("tc qdisc show dev eth0 root",
                "qdisc htb 1: root refcnt 9 r2q 10 default 0x999 direct_packets_stat 0 direct_qlen 1000\n");
    ASSERT_TRUE(apply_speed_limit_rule(limit_rule(1, "eth0", "tcp", 80, 1, "mbit"), again.runner()));
    EXPECT_EQ(again.lines().size(), 5u);

    for (const char* other : {"qdisc htb 1: root refcnt 9 r2q 10 default 0x10 direct_packets_stat 0\n",
                              "qdisc htb 2: root refcnt 9 r2q 10 default 0x999 direct_packets_stat 0\n"}) {
        RecordingRunner record;
        record.fail("tc qdisc replace", refusal);
        record.print("tc qdisc show", other);
        EXPECT_EQ(apply_speed_limit_rule(limit_rule(1, "eth0", "tcp", 80, 1, "mbit"), record.runner()).error(),
                  "tc: " + refusal);
        EXPECT_EQ(record.lines().size(), 2u);
    }
}

TEST(SpeedLimitRules, ApplyingAllRecordsEachRowAndFlashesTheLastFailure) {
    ControlRows rows;
    RecordingRunner nothing;
    EXPECT_EQ(apply_stored_speed_limits(rows.db(), nothing.runner()).value(), "speed_limits_applied");
    EXPECT_TRUE(nothing.lines().empty());

    // One row fails and the other succeeds, so the test shows that a failure does not keep the
    // other row from being applied. The returned text is the failure even so, while each row keeps
    // its own status.
    const auto older = rows.speed_limit("vbroken", "tcp", 80, 10, "mbps");
    const auto newer = rows.speed_limit("eth0", "udp", 53, 5, "kbps");
    RecordingRunner record;
    record.fail("tc qdisc replace dev vbroken", "Cannot find device \"vbroken\"");
    EXPECT_EQ(apply_stored_speed_limits(rows.db(), record.runner()).value(), "tc: Cannot find device \"vbroken\"");
    EXPECT_EQ(record.lines().size(), 6u) << "the newer row's four commands; the older one's refused root and its check";
    EXPECT_EQ(rows.rows("SELECT id, applied, last_status FROM speed_limits ORDER BY id;"),
              nlohmann::json::parse(R"([{"id":)" + std::to_string(older) +
                                    R"(,"applied":0,"last_status":"tc: Cannot find device \"vbroken\""},{"id":)" +
                                    std::to_string(newer) +
                                    R"(,"applied":1,"last_status":"applied egress speed limit of 5kbit on eth0 port 53"}])"));
}

TEST(SpeedLimitRules, RemovalTakesFilterAndClassAndToleratesWhatIsGone) {
    const SpeedLimitRule rule = limit_rule(5, "eth0", "tcp", 80, 1, "mbit");
    // The filter goes first because it points at the class, and HTB refuses to delete a class that
    // a filter still refers to. For id 5 the handles are 800::5 and 1:69, the latter from 105.
    const Lines filter_and_show{"tc filter del dev eth0 parent 1: protocol ip prio 1 handle 800::5 u32",
                                "tc class show dev eth0 classid 1:69"};
    {
        RecordingRunner record;
        // The class is deleted only when the show command prints it. In the next block the show
        // prints nothing, so no delete follows.
        record.print("tc class show", "class htb 1:69 parent 1:1 prio 0 rate 1Mbit ceil 1Mbit\n");
        ASSERT_TRUE(remove_speed_limit_rule(rule, record.runner()));
        Lines expected = filter_and_show;
        expected.push_back("tc class del dev eth0 classid 1:69");
        EXPECT_EQ(record.lines(), expected);
    }
    {  // never applied: no filter, no class
        RecordingRunner record;
        record.fail("tc filter del", "Error: Filter with specified priority/protocol not found.");
        ASSERT_TRUE(remove_speed_limit_rule(rule, record.runner()));
        EXPECT_EQ(record.lines(), filter_and_show);
    }
    {  // the interface is gone, and its classes with it
        RecordingRunner record;
        record.fail("tc", "Cannot find device \"eth0\"");
        ASSERT_TRUE(remove_speed_limit_rule(rule, record.runner()));
    }
    {
        RecordingRunner record;
        // A tc that cannot be started tells nothing about what is still in place, so unlike a
        // missing filter or device it is an error.
        record.missing("tc");
        EXPECT_EQ(remove_speed_limit_rule(rule, record.runner()).error(),
                  "failed to execute tc: No such file or directory (os error 2)");
    }
}

TEST(SpeedLimitRules, DeletingKeepsTheRowWhenTheRemovalFails) {
    ControlRows rows;
    const auto id = rows.speed_limit("eth0", "tcp", 80, 1, "mbit");
    RecordingRunner refused;
    // The show must print the class, or the removal would end in success before reaching the
    // refused delete.
    refused.print("tc class show", "class htb 1:65 parent 1:1\n");
    refused.fail("tc class del", "Error: HTB class in use.");
    EXPECT_EQ(delete_speed_limit_rule(rows.db(), id, refused.runner()).error(), "tc: Error: HTB class in use.");
    EXPECT_EQ(rows.rows("SELECT id FROM speed_limits;").size(), 1u);

    RecordingRunner record;
    // An id without a row succeeds and runs no command.
    ASSERT_TRUE(delete_speed_limit_rule(rows.db(), id + 7, record.runner()));
    EXPECT_TRUE(record.lines().empty());
    ASSERT_TRUE(delete_speed_limit_rule(rows.db(), id, record.runner()));
    EXPECT_TRUE(rows.rows("SELECT id FROM speed_limits;").empty());
}

// A server namespace sends over a veth to a client namespace; the limits shape the sender's side.
class SpeedLimitLink : public ::testing::Test {
protected:
    void SetUp() override {
        testing::join_namespaces(server_, "vsa", {"192.0.2.1/24"}, client_, "vsb", {"192.0.2.2/24"});
        limited_ = testing::start_listener(server_, {"serve", std::to_string(kLimitedPort), std::to_string(kBytes)}, kLimitedPort);
        other_ = testing::start_listener(server_, {"serve", std::to_string(kOtherPort), std::to_string(kBytes)}, kOtherPort);
    }

    // The byte count is checked along with the time because a reply without "seconds" yields 0.0,
    // which would pass as a fast download.
    double seconds_from(std::uint16_t port) {
        const auto fetched = testing::fetch(client_, "192.0.2.1", port);
        EXPECT_EQ(fetched["bytes"], kBytes);
        return fetched.value("seconds", 0.0);
    }

    std::vector<std::string> lines() {
        std::vector<std::string> out;
        std::istringstream text(testing::must_run(server_, "tc", {"filter", "show", "dev", "vsa"}));
        for (std::string line; std::getline(text, line);) out.push_back(line);
        return out;
    }

    // No runner is passed here, so the default one runs inside the server namespace, on the
    // sending side of the veth.
    void apply_all() {
        testing::run_in_namespace(server_, [&] { EXPECT_EQ(apply_stored_speed_limits(rows_.db()).value(), "speed_limits_applied"); });
    }

    // 1 MB at 4 mbit/s takes two seconds; unshaped over a veth it takes milliseconds.
    static constexpr std::uint16_t kLimitedPort = 5001, kOtherPort = 5002;
    static constexpr int kBytes = 1000000;
    // A time between the two bounds satisfies neither check. The lower bound for shaped traffic
    // stays under the computed two seconds to leave room for HTB's initial burst.
    static constexpr double kShaped = 1.4, kUnshaped = 0.7;
    // Members are destroyed in reverse order, so the listeners go before the namespaces they run
    // in. Keep the processes declared last.
    NetworkNamespace server_, client_;
    ControlRows rows_;
    std::unique_ptr<testing::BackgroundProcess> limited_, other_;
};

TEST_F(SpeedLimitLink, LimitSlowsItsPortOnlyAndDeletingRestoresTheSpeed) {
    EXPECT_LT(seconds_from(kLimitedPort), kUnshaped);
    const auto id = rows_.speed_limit("vsa", "tcp", kLimitedPort, 4, "mbps");
    apply_all();
    apply_all();
    std::size_t flows = 0;
    // The u32 listing also has lines for its hash tables. Only lines with a flowid send traffic to
    // a class, so only those are counted.
    for (const auto& line : lines()) flows += line.find("flowid") != std::string::npos;
    EXPECT_EQ(flows, 1u) << "applying twice leaves one filter";
    EXPECT_GT(seconds_from(kLimitedPort), kShaped);
    EXPECT_LT(seconds_from(kOtherPort), kUnshaped);

    testing::run_in_namespace(server_, [&] { ASSERT_TRUE(delete_speed_limit_rule(rows_.db(), id)); });
    EXPECT_LT(seconds_from(kLimitedPort), kUnshaped);
    // The rule is the first row of a fresh table, with id 1, so its class is 101, or 65 in
    // hexadecimal. Empty output means the class itself is gone, not just its filter.
    EXPECT_EQ(testing::must_run(server_, "tc", {"class", "show", "dev", "vsa", "classid", "1:" + std::string("65")}), "");
    EXPECT_TRUE(rows_.rows("SELECT id FROM speed_limits;").empty());
}

// Id 899 gives minor 999 in decimal, written 3e7, while tc reads the 999 in "htb default 999" as
// hexadecimal. Were the two mixed up, all unmatched traffic would land in this rule's class and
// the other port would slow down too. As no class 0x999 exists, HTB sends unmatched packets out
// unshaped.
TEST_F(SpeedLimitLink, LimitNumber899LeavesUnclassifiedTrafficAlone) {
    rows_.speed_limit("vsa", "tcp", kLimitedPort, 4, "mbit", 899);
    apply_all();
    EXPECT_LT(seconds_from(kOtherPort), kUnshaped);
    EXPECT_GT(seconds_from(kLimitedPort), kShaped);
    // The trailing blank makes the whole minor match, not just its beginning.
    EXPECT_NE(testing::must_run(server_, "tc", {"class", "show", "dev", "vsa"}).find("class htb 1:3e7 "), std::string::npos);
}

}  // namespace
}  // namespace castellavor
