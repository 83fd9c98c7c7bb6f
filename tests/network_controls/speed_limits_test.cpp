/*
 * Checks that egress speed limits become the right tc commands and that these really slow traffic.
 * One half passes a recording runner to the apply, remove and delete calls and compares command
 * lines, results and stored rows, so no tc process is needed. The other half joins two network
 * namespaces by a veth, applies stored rows on the sending side and times downloads. In both, a
 * rule's slot decides its class and filter ids, and the list of recorded roots decides whether the
 * last delete on an interface also takes away the root discipline.
 */
#include "network_controls/control_rows.hpp"
#include "network_controls/network_lab.hpp"
#include "network_controls/recording_runner.hpp"
#include "network_controls/speed_limits.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <sstream>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::ControlRows;
using testing::NetworkNamespace;
using testing::RecordingRunner;
using Lines = std::vector<std::string>;

// A rule whose slot is its id, as a saved row would hold one.
SpeedLimitRule limit_rule(std::int64_t id, std::string interface, std::string protocol, std::uint16_t port,
                          std::uint64_t rate, std::string unit) {
    SpeedLimitRule rule;
    rule.id = id;
    // The cast keeps the low 16 bits only, so ids passed here have to stay small for the slot to
    // equal the id.
    rule.tc_slot = static_cast<std::uint16_t>(id);
    rule.interface_name = std::move(interface);
    rule.protocol = std::move(protocol);
    rule.port = port;
    rule.rate_value = rate;
    rule.rate_unit = std::move(unit);
    return rule;
}

// A slot becomes a class minor of slot + 100 written in hexadecimal, while the filter handle is
// the slot itself in hexadecimal. Slot 5 gives 105, so 1:69 and 800::5. Slot 2357 would give 2457,
// which is 0x999, the default class of the root, so from there on the offset is 101: 2357 gives
// 0x99a and 4095 gives 4196, or 0x1064.
TEST(SpeedLimitHandles, ClassesAreHexadecimalAndNeverTheDefaultClass) {
    const struct {
        std::uint16_t slot;
        const char* class_id;
        const char* filter;
    } cases[] = {{1, "1:65", "800::1"},       {5, "1:69", "800::5"},       {899, "1:3e7", "800::383"},
                 {2356, "1:998", "800::934"}, {2357, "1:99a", "800::935"}, {4095, "1:1064", "800::fff"}};
    for (const auto& c : cases) {
        auto handles = speed_limit_handles(c.slot);
        ASSERT_TRUE(handles) << c.slot;
        EXPECT_EQ(handles->class_id, c.class_id) << c.slot;
        EXPECT_EQ(handles->filter_handle, c.filter) << c.slot;
    }
    // Both ends of the range are refused: 0, which stands for a row without a slot, and 4096, the
    // first value that needs more than three hexadecimal digits in the filter handle.
    for (std::uint16_t slot : {0, 4096, 65535})
        EXPECT_EQ(speed_limit_handles(slot).error(),
                  "speed limit slot " + std::to_string(slot) + " is out of range for traffic control (1 to 4095)");
}

// Units and protocols are matched after trimming blanks and ignoring case, and the text handed to
// tc is always rebuilt in one spelling. So " KBIT/S " with a value of 100 yields 100kbit, and "
// udp" is matched as IP protocol 17.
TEST(SpeedLimitRules, RateUnitsAndProtocols) {
    const struct {
        const char* unit;
        const char* rate;
    } units[] = {{"Mbps", "100mbit"}, {" KBIT/S ", "100kbit"}, {"gbit", "100gbit"}, {"Mbit/s", "100mbit"}};
    for (const auto& u : units) EXPECT_EQ(speed_limit_rate_text(limit_rule(1, "lo", "tcp", 1, 100, u.unit)), u.rate);

    for (const auto& [protocol, number] : {std::pair{"UDP", "17"}, std::pair{" udp", "17"}, std::pair{"tcp", "6"}}) {
        // A new recorder for each protocol makes the last line the filter command of this pass,
        // because the filter is the final command of an apply.
        RecordingRunner record;
        // The loopback interface serves here because an apply goes ahead only when the interface
        // exists on the machine running the test; a missing one would record no commands.
        ASSERT_TRUE(apply_speed_limit_rule(limit_rule(1, "lo", protocol, 53, 1, "mbit"), record.runner()));
        EXPECT_NE(record.lines().back().find("match ip protocol " + std::string(number) + " 0xff"), std::string::npos)
            << protocol;
    }
}

// The order matters to tc: the root must exist before the top class 1:1, that class before the
// limit's own class, and that class before the filter whose flowid points at it. Slot 3 gives 103,
// hence class 1:67. Using replace with fixed handles lets the same rule be applied again without
// piling up duplicates. The filter matches the source port, since the limit shapes what the host
// sends from that port.
TEST(SpeedLimitRules, RootCheckThenReplaceCommandsWithTheSlotsClassAndFilter) {
    RecordingRunner record;
    const auto applied = apply_speed_limit_rule(limit_rule(3, " lo ", "tcp", 8443, 100, "Mbps"), record.runner());
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(applied->status, "applied egress speed limit of 100mbit on lo port 8443");
    EXPECT_EQ(applied->root, SpeedLimitRoot::added) << "the stand-in shows no root discipline: the kernel's own";
    EXPECT_EQ(record.lines(),
              (Lines{"tc qdisc show dev lo root", "tc qdisc replace dev lo root handle 1: htb default 999",
                     "tc class replace dev lo parent 1: classid 1:1 htb rate 1000gbit ceil 1000gbit",
                     "tc class replace dev lo parent 1:1 classid 1:67 htb rate 100mbit ceil 100mbit",
                     "tc filter replace dev lo protocol ip parent 1: prio 1 handle 800::3 u32 match ip protocol 6 0xff"
                     " match ip sport 8443 0xffff flowid 1:67"}));
}

// Validation comes before the first command, so a refused rule leaves the interface untouched. A
// failure in the middle of the commands stops the sequence and is passed on with a "tc: " prefix.
TEST(SpeedLimitRules, ChecksNameTheFieldAndRunNothing) {
    SpeedLimitRule no_slot = limit_rule(1, "lo", "tcp", 1, 1, "mbit");
    no_slot.tc_slot = 0;
    // The three upper rate bounds are one limit in different units: 1000 gbps is 1000000 mbps and
    // 1000000000 kbps. That is why 1001 is refused for gbps, and why the largest 64-bit value must
    // be caught rather than wrap when units are compared. The names cover a leading dash, which tc
    // could take for an option, a slash, more than 15 characters, and blanks outside ASCII.
    const struct {
        SpeedLimitRule rule;
        const char* error;
    } refused[] = {
        {limit_rule(1, "  ", "tcp", 1, 1, "mbit"), "speed limit rule needs an interface name"},
        {limit_rule(1, "-eth0", "tcp", 1, 1, "mbit"), "speed limit interface name is not a valid interface name"},
        {limit_rule(1, "eth0/1", "tcp", 1, 1, "mbit"), "speed limit interface name is not a valid interface name"},
        {limit_rule(1, "a-name-far-too-long", "tcp", 1, 1, "mbit"),
         "speed limit interface name is not a valid interface name"},
        {limit_rule(1, "e\u3000x", "tcp", 1, 1, "mbit"), "speed limit interface name is not a valid interface name"},
        {limit_rule(1, "e\u00a0x", "tcp", 1, 1, "mbit"), "speed limit interface name is not a valid interface name"},
        {limit_rule(1, "lo", "sctp", 1, 1, "mbit"), "speed limit protocol must be tcp or udp"},
        {limit_rule(1, "lo", "", 1, 1, "mbit"), "speed limit protocol must be tcp or udp"},
        {limit_rule(1, "lo", "tcp", 0, 1, "mbit"), "speed limit port must be from 1 to 65535"},
        {limit_rule(1, "lo", "tcp", 1, 1, "bps"), "speed limit rate unit must be kbps, mbps or gbps"},
        {limit_rule(1, "lo", "tcp", 1, 1, ""), "speed limit rate unit must be kbps, mbps or gbps"},
        {limit_rule(1, "lo", "tcp", 1, 0, "mbps"), "speed limit rate must be a whole number from 1 to 1000000 mbps"},
        {limit_rule(1, "lo", "tcp", 1, 1001, "gbps"), "speed limit rate must be a whole number from 1 to 1000 gbps"},
        {limit_rule(1, "lo", "tcp", 1, 18446744073709551615ULL, "kbps"),
         "speed limit rate must be a whole number from 1 to 1000000000 kbps"},
        {no_slot, "speed limit slot 0 is out of range for traffic control (1 to 4095)"},
    };
    for (const auto& r : refused) {
        RecordingRunner record;
        EXPECT_EQ(apply_speed_limit_rule(r.rule, record.runner()).error(), r.error);
        EXPECT_TRUE(record.lines().empty()) << r.error;
    }
    // The largest accepted port and rate together, with an upper-case protocol, show that both
    // bounds are inclusive.
    EXPECT_TRUE(check_speed_limit_rule(limit_rule(1, "lo", "UDP", 65535, 1000000000, "kbit/s")));

    // An interface that is not there yet is no error: the limit waits for it, and nothing runs.
    RecordingRunner waiting;
    // The empty command list shows that the interface's presence is found out without the runner,
    // so recorded output cannot make a missing interface appear.
    const auto later = apply_speed_limit_rule(limit_rule(1, "cvnosuch0", "tcp", 1, 1, "mbit"), waiting.runner());
    ASSERT_TRUE(later) << later.error();
    EXPECT_TRUE(later->waiting());
    EXPECT_EQ(later->status, "waiting for interface cvnosuch0");
    EXPECT_TRUE(waiting.lines().empty());

    RecordingRunner record;
    // This text matches the limit's own class but not the top class, whose command reads "parent
    // 1: classid 1:1". The failure therefore hits the fourth command, and the filter is never
    // attempted.
    record.fail("tc class replace dev lo parent 1:1", "Error: invalid rate");
    EXPECT_EQ(apply_speed_limit_rule(limit_rule(1, "lo", "tcp", 1, 1, "mbit"), record.runner()).error(),
              "tc: Error: invalid rate");
    EXPECT_EQ(record.lines().size(), 4u) << "root check, root, top class, the refused class";
}

// The root is judged by its kind, handle and default class. Handle 0: marks a discipline the
// kernel set up itself, which may be replaced. An htb with handle 1: and default 0x999 matches
// what an apply would add, so it is kept and reported as found. An htb 1: with another default, or
// another kind with its own handle, makes the apply fail before it changes anything.
TEST(SpeedLimitRules, OnlyTheKernelsOwnRootIsReplacedAndOursIsKept) {
    const struct {
        const char* shown;
        bool replaced;
        std::string error;  // empty: applied
    } cases[] = {
        {"qdisc htb 1: root refcnt 9 r2q 10 default 0x999 direct_packets_stat 0 direct_qlen 1000\n", false, ""},
        {"qdisc noqueue 0: root refcnt 2\n", true, ""},
        {"qdisc mq 0: root\n", true, ""},
        {"qdisc htb 1: root refcnt 9 r2q 10 default 0x10 direct_packets_stat 0\n", false,
         "speed limit interface lo already has a queueing discipline of its own (htb 1:), which the node leaves in "
         "place"},
        {"qdisc tbf 8001: root refcnt 2 rate 1Mbit burst 4Kb lat 50ms\n", false,
         "speed limit interface lo already has a queueing discipline of its own (tbf 8001:), which the node leaves in "
         "place"},
    };
    for (const auto& c : cases) {
        RecordingRunner record;
        record.print("tc qdisc show", c.shown);
        const auto applied = apply_speed_limit_rule(limit_rule(1, "lo", "tcp", 80, 1, "mbit"), record.runner());
        EXPECT_EQ(applied ? "" : applied.error(), c.error) << c.shown;
        EXPECT_EQ(testing::count_containing(record.lines(), "tc qdisc replace"), c.replaced ? 1u : 0u) << c.shown;
        // The root value exists only on success; reading it from a refused result would be an
        // error.
        if (applied) {
            EXPECT_EQ(applied->root, c.replaced ? SpeedLimitRoot::added : SpeedLimitRoot::found) << c.shown;
        }
    }
}

// One stored row that cannot be applied must not hold back the others. The report keeps refused
// rows with their reasons apart from rows that merely wait for an interface, and each row's
// outcome is also written back to the table.
TEST(SpeedLimitRules, ApplyingAllLeavesOutBadRowsAndRecordsEach) {
    ControlRows rows;
    RecordingRunner nothing;
    auto report = apply_stored_speed_limits(rows.db(), nothing.runner());
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->clean());
    EXPECT_TRUE(nothing.lines().empty());

    const auto older = rows.speed_limit("cvnosuch0", "tcp", 80, 10, "mbps");
    const auto stored_as_float = rows.speed_limit("lo", "tcp", 81, 1, "mbps");
    // This number is 2^64 - 1, beyond a signed 64-bit integer, and is written by SQL directly. The
    // row has to end as a range error for that row alone instead of failing the whole apply.
    rows.sql("UPDATE speed_limits SET rate_value = 18446744073709551615 WHERE id = " + std::to_string(stored_as_float) + ";");
    const auto newer = rows.speed_limit("lo", "udp", 53, 5, "kbps");
    RecordingRunner record;
    report = apply_stored_speed_limits(rows.db(), record.runner());
    ASSERT_TRUE(report) << report.error();
    const std::string float_error = "speed limit rate must be a whole number from 1 to 1000000 mbps";
    // The waiting row is absent from this map: a missing interface is not counted as a reason to
    // skip.
    EXPECT_EQ(report->skipped, (std::map<std::int64_t, std::string>{{stored_as_float, float_error}}));
    EXPECT_EQ(report->waiting, std::vector<std::int64_t>{older});
    EXPECT_EQ(record.lines().size(), 5u) << "only the newer row's commands";
    // A row left out takes no slot.
    EXPECT_EQ(rows.rows("SELECT id, applied, last_status, tc_slot FROM speed_limits ORDER BY id;"),
              nlohmann::json::array(
                  {{{"id", older}, {"applied", 0}, {"last_status", "waiting for interface cvnosuch0"}, {"tc_slot", 2}},
                   {{"id", stored_as_float}, {"applied", 0}, {"last_status", float_error}, {"tc_slot", 0}},
                   {{"id", newer}, {"applied", 1}, {"last_status", "applied egress speed limit of 5kbit on lo port 53"},
                    {"tc_slot", 1}}}));
    // Only lo is listed, because its root was added during this apply; the absent interface got
    // none.
    EXPECT_EQ(list_speed_limit_roots(rows.db()).value(), std::vector<std::string>{"lo"});
}

// The filter goes first because the kernel refuses to delete a class that a filter still points
// to. The class is then looked up and deleted only if tc shows it. Complaints that the filter or
// device is gone count as success, so a removal can be repeated, but a tc that cannot be started
// is an error, since nothing is then known about the kernel's state.
TEST(SpeedLimitRules, RemovalTakesFilterAndClassAndToleratesWhatIsGone) {
    const SpeedLimitRule rule = limit_rule(5, "eth0", "tcp", 80, 1, "mbit");
    const Lines filter_and_show{"tc filter del dev eth0 parent 1: protocol ip prio 1 handle 800::5 u32",
                                "tc class show dev eth0 classid 1:69"};
    {
        RecordingRunner record;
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
        // Matching on "tc" alone makes each tc command fail with the missing device message, so
        // both the filter deletion and the class lookup have to tolerate it.
        record.fail("tc", "Cannot find device \"eth0\"");
        ASSERT_TRUE(remove_speed_limit_rule(rule, record.runner()));
    }
    {  // a row that never got a slot never installed anything
        RecordingRunner record;
        SpeedLimitRule unslotted = rule;
        unslotted.tc_slot = 0;
        ASSERT_TRUE(remove_speed_limit_rule(unslotted, record.runner()));
        EXPECT_TRUE(record.lines().empty());
    }
    {
        RecordingRunner record;
        record.missing("tc");
        EXPECT_EQ(remove_speed_limit_rule(rule, record.runner()).error(),
                  "failed to execute tc: No such file or directory (os error 2)");
    }
}

// The kernel side is removed before the row. If tc refuses, the row stays, so the slot needed to
// find the class again is not lost and the delete can be retried.
TEST(SpeedLimitRules, DeletingKeepsTheRowWhenTheRemovalFails) {
    ControlRows rows;
    const auto id = rows.speed_limit("eth0", "tcp", 80, 1, "mbit");
    rows.sql("UPDATE speed_limits SET tc_slot = 1;");
    RecordingRunner refused;
    // The class has to be shown as present, otherwise its deletion would be skipped and the
    // refusal below never reached.
    refused.print("tc class show", "class htb 1:65 parent 1:1\n");
    refused.fail("tc class del", "Error: HTB class in use.");
    EXPECT_EQ(delete_speed_limit_rule(rows.db(), id, refused.runner()).error(), "tc: Error: HTB class in use.");
    EXPECT_EQ(rows.rows("SELECT id FROM speed_limits;").size(), 1u);

    RecordingRunner record;
    // Deleting an id that has no row succeeds and runs nothing. The next call then removes the
    // real row; this recorder prints no class, so no class deletion is needed.
    ASSERT_TRUE(delete_speed_limit_rule(rows.db(), id + 7, record.runner()));
    EXPECT_TRUE(record.lines().empty());
    ASSERT_TRUE(delete_speed_limit_rule(rows.db(), id, record.runner()));
    EXPECT_TRUE(rows.rows("SELECT id FROM speed_limits;").empty());
    EXPECT_EQ(testing::count_containing(record.lines(), "qdisc"), 0u) << "the root was never recorded as ours";
}

// A server namespace sends over a veth to a client namespace; the limits shape the sender's side.
class SpeedLimitLink : public ::testing::Test {
protected:
    // Both listeners run in the server namespace and send kBytes per download, so the data leaves
    // through vsa, the interface the limits are put on. The second port gives a comparison that
    // should stay fast while the first is limited.
    void SetUp() override {
        testing::join_namespaces(server_, "vsa", {"192.0.2.1/24"}, client_, "vsb", {"192.0.2.2/24"});
        limited_ = testing::start_listener(server_, {"serve", std::to_string(kLimitedPort), std::to_string(kBytes)}, kLimitedPort);
        other_ = testing::start_listener(server_, {"serve", std::to_string(kOtherPort), std::to_string(kBytes)}, kOtherPort);
    }

    // Times one download made from the client side. The byte count is checked too, because a
    // transfer cut short would finish quickly and look unshaped.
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

    std::string qdiscs() const { return testing::must_run(server_, "tc", {"qdisc", "show", "dev", "vsa"}); }
    // The disciplines without their counters, which traffic changes: each line up to " refcnt".
    std::string disciplines() const {
        // For example, "qdisc htb 1: root refcnt 9 r2q 10 default 0x999" becomes "qdisc htb 1:
        // root". A line without " refcnt" is kept whole, as substr then runs to its end.
        std::string out;
        std::istringstream text(qdiscs());
        for (std::string line; std::getline(text, line);) out += line.substr(0, line.find(" refcnt")) + "\n";
        return out;
    }

    // Applies the stored rows with the default runner inside the server namespace, where vsa
    // exists. An ASSERT in the lambda leaves only the lambda, so the calling test carries on after
    // a failure. On an unclean report the first skipped row's reason is printed.
    void apply_all() {
        testing::run_in_namespace(server_, [&] {
            auto report = apply_stored_speed_limits(rows_.db());
            ASSERT_TRUE(report) << report.error();
            EXPECT_TRUE(report->clean()) << (report->skipped.empty() ? "" : report->skipped.begin()->second);
        });
    }

    void remove(std::int64_t id) {
        testing::run_in_namespace(server_, [&] { ASSERT_TRUE(delete_speed_limit_rule(rows_.db(), id)); });
    }

    // Reads the slot from the row and derives the class id from it, so it has to be called while
    // the row still exists. With no row it records a failure and returns an empty string.
    std::string class_of(std::int64_t id) {
        const auto slot = rows_.rows("SELECT tc_slot FROM speed_limits WHERE id = " + std::to_string(id) + ";");
        EXPECT_EQ(slot.size(), 1u);
        return slot.empty() ? "" : speed_limit_handles(slot[0]["tc_slot"].get<std::uint16_t>()).value().class_id;
    }

    // 1 MB at 4 mbit/s takes two seconds; unshaped over a veth it takes milliseconds.
    static constexpr std::uint16_t kLimitedPort = 5001, kOtherPort = 5002;
    static constexpr int kBytes = 1000000;
    // The bounds leave a gap on purpose-built sides of the two seconds: a shaped download must
    // take over 1.4 s, an unshaped one under 1.0 s, and a time between them satisfies neither.
    static constexpr double kShaped = 1.4, kUnshaped = 1.0;
    // The namespaces are declared before the listener processes, so on teardown the processes are
    // destroyed first and the namespaces they run in afterwards.
    NetworkNamespace server_, client_;
    ControlRows rows_;
    std::unique_ptr<testing::BackgroundProcess> limited_, other_;
};

TEST_F(SpeedLimitLink, LimitSlowsItsPortOnlyAndDeletingRestoresTheSpeedAndTheQdiscs) {
    EXPECT_LT(seconds_from(kLimitedPort), kUnshaped);
    const std::string untouched = qdiscs();
    const auto id = rows_.speed_limit("vsa", "tcp", kLimitedPort, 4, "mbps");
    apply_all();
    // The second apply meets the root, classes and filter left by the first. It must reuse them,
    // and must still remember that the root was added here, or the final delete would leave it
    // behind.
    apply_all();
    std::size_t flows = 0;
    for (const auto& line : lines()) flows += line.find("flowid") != std::string::npos;
    EXPECT_EQ(flows, 1u) << "applying twice leaves one filter";
    EXPECT_GT(seconds_from(kLimitedPort), kShaped);
    EXPECT_LT(seconds_from(kOtherPort), kUnshaped);
    // Taken before the removal, because the slot goes away with the row.
    const std::string class_id = class_of(id);

    remove(id);
    EXPECT_LT(seconds_from(kLimitedPort), kUnshaped);
    EXPECT_EQ(testing::must_run(server_, "tc", {"class", "show", "dev", "vsa", "classid", class_id}), "");
    EXPECT_TRUE(rows_.rows("SELECT id FROM speed_limits;").empty());
    EXPECT_EQ(qdiscs(), untouched) << "the last limit takes the root discipline the node added with it";
    EXPECT_TRUE(list_speed_limit_roots(rows_.db()).value().empty());
}

// A row an earlier version stored and applied on an interface whose name holds an ideographic
// space (a name the kernel takes): an apply leaves it out with its reason and stops its shaping,
// and the row is still deleted.
TEST_F(SpeedLimitLink, AnEarlierVersionsRowWithANonAsciiBlankStopsShapingAndIsDeleted) {
    const std::string odd = "e\u3000x";
    testing::must_run(server_, "ip", {"link", "add", odd, "type", "veth", "peer", "name", "cvodd1"});
    const auto id = rows_.speed_limit(odd, "tcp", kLimitedPort, 4, "mbps");
    // Sets the row up as already applied in slot 7, whose class is 107, or 1:6b. The commands
    // below then create that class by hand, since an apply would refuse the name.
    rows_.sql("UPDATE speed_limits SET tc_slot = 7, applied = 1 WHERE id = " + std::to_string(id) + ";");
    const std::string class_id = speed_limit_handles(7).value().class_id;
    for (const ArgList& command : {ArgList{"qdisc", "replace", "dev", odd, "root", "handle", "1:", "htb", "default", "999"},
                                   ArgList{"class", "replace", "dev", odd, "parent", "1:", "classid", "1:1", "htb", "rate",
                                           "1000gbit", "ceil", "1000gbit"},
                                   ArgList{"class", "replace", "dev", odd, "parent", "1:1", "classid", class_id, "htb",
                                           "rate", "4mbit", "ceil", "4mbit"}})
        testing::must_run(server_, "tc", command);
    const auto class_shown = [&] { return testing::must_run(server_, "tc", {"class", "show", "dev", odd, "classid", class_id}); };
    // Without this check the later expectation of an empty result would also pass if the class had
    // never been created.
    ASSERT_NE(class_shown(), "");

    testing::run_in_namespace(server_, [&] {
        auto report = apply_stored_speed_limits(rows_.db());
        ASSERT_TRUE(report) << report.error();
        EXPECT_EQ(report->skipped, (std::map<std::int64_t, std::string>{
                                       {id, "speed limit interface name is not a valid interface name"}}));
    });
    EXPECT_EQ(class_shown(), "") << "a row left out shapes nothing";
    EXPECT_EQ(rows_.rows("SELECT applied, last_status FROM speed_limits;"),
              nlohmann::json::array({{{"applied", 0}, {"last_status", "speed limit interface name is not a valid interface name"}}}));
    // Deleting works although the name fails the rule check; were removal to validate the name as
    // well, such a row could never be deleted.
    remove(id);
    EXPECT_TRUE(rows_.rows("SELECT id FROM speed_limits;").empty());
}

TEST_F(SpeedLimitLink, TheRootStaysUntilTheInterfacesLastLimitGoes) {
    const std::string untouched = qdiscs();
    const auto first = rows_.speed_limit("vsa", "tcp", kLimitedPort, 4, "mbps");
    const auto second = rows_.speed_limit("vsa", "udp", kOtherPort, 4, "mbps");
    apply_all();
    remove(first);
    // With one limit left the root must stay, because deleting it would take the remaining limit's
    // class with it.
    EXPECT_NE(qdiscs().find("qdisc htb 1: root"), std::string::npos) << qdiscs();
    EXPECT_NE(testing::must_run(server_, "tc", {"class", "show", "dev", "vsa"}).find(class_of(second)), std::string::npos);
    remove(second);
    EXPECT_EQ(qdiscs(), untouched);
}

// A root that an apply merely finds is not recorded by default, so deleting the last limit leaves
// it in place. The comparisons use the shortened listing, because the downloads between them
// change the counters in the full one.
TEST_F(SpeedLimitLink, ADisciplineFoundInPlaceIsUsedOrLeftButNeverRemoved) {
    // One that looks like ours but was there first: used, and still there after the last delete.
    testing::must_run(server_, "tc", {"qdisc", "add", "dev", "vsa", "root", "handle", "1:", "htb", "default", "999"});
    const std::string found = disciplines();
    const auto id = rows_.speed_limit("vsa", "tcp", kLimitedPort, 4, "mbps");
    apply_all();
    EXPECT_GT(seconds_from(kLimitedPort), kShaped);
    remove(id);
    EXPECT_EQ(disciplines(), found);

    // Someone else's discipline: the limit is left out and the discipline stays as it was.
    testing::must_run(server_, "tc", {"qdisc", "replace", "dev", "vsa", "root", "handle", "8001:", "tbf", "rate",
                                      "100mbit", "burst", "64kb", "latency", "50ms"});
    const std::string theirs = disciplines();
    const auto refused = rows_.speed_limit("vsa", "tcp", kLimitedPort, 4, "mbps");
    testing::run_in_namespace(server_, [&] {
        auto report = apply_stored_speed_limits(rows_.db());
        ASSERT_TRUE(report);
        // A null result means the row was not skipped, so this has to stop the lambda before the
        // pointer is read.
        ASSERT_NE(report->reason_for(refused), nullptr);
        EXPECT_NE(report->reason_for(refused)->find("already has a queueing discipline of its own (tbf 8001:)"),
                  std::string::npos);
    });
    EXPECT_EQ(disciplines(), theirs);
    remove(refused);
    EXPECT_EQ(disciplines(), theirs);
}

// An earlier version added its root discipline without a record of it. The start-up after the
// upgrade knows it by its signature and records it, so the last delete takes it away.
TEST_F(SpeedLimitLink, ARootAnEarlierVersionAddedIsTakenOverAtStartUp) {
    const std::string untouched = qdiscs();
    testing::must_run(server_, "tc", {"qdisc", "replace", "dev", "vsa", "root", "handle", "1:", "htb", "default", "999"});
    const auto id = rows_.speed_limit("vsa", "tcp", kLimitedPort, 4, "mbps");
    testing::run_in_namespace(server_, [&] {
        // The runner is spelled out only to reach the third argument. With FoundRoots::recorded, a
        // found root that carries the signature is listed as the node's own; the default would
        // leave the same root in place after the last delete.
        auto report = apply_stored_speed_limits(rows_.db(), real_process_runner(), FoundRoots::recorded);
        ASSERT_TRUE(report) << report.error();
        EXPECT_TRUE(report->clean());
    });
    EXPECT_EQ(list_speed_limit_roots(rows_.db()).value(), std::vector<std::string>{"vsa"});
    EXPECT_GT(seconds_from(kLimitedPort), kShaped);
    remove(id);
    EXPECT_EQ(qdiscs(), untouched);
}

// Slot 899 has the class number 999 in decimal, written 1:3e7, while tc reads the root's "default
// 999" as hexadecimal, meaning 1:999. Were the two mixed up, all unmatched traffic would fall into
// the limited class. No class 1:999 is created, so htb passes unmatched packets on unshaped, and
// the other port stays fast.
TEST_F(SpeedLimitLink, Slot899LeavesUnclassifiedTrafficAlone) {
    const auto id = rows_.speed_limit("vsa", "tcp", kLimitedPort, 4, "mbit");
    // The slot is set before the apply, which keeps a slot the row already has; the class check at
    // the end confirms this.
    rows_.sql("UPDATE speed_limits SET tc_slot = 899 WHERE id = " + std::to_string(id) + ";");
    apply_all();
    EXPECT_LT(seconds_from(kOtherPort), kUnshaped);
    EXPECT_GT(seconds_from(kLimitedPort), kShaped);
    EXPECT_NE(testing::must_run(server_, "tc", {"class", "show", "dev", "vsa"}).find("class htb 1:3e7 "), std::string::npos);
}

// iperf3 downloads from the shaped port: the rate it measures is the limit's, within a fifth.
TEST_F(SpeedLimitLink, Iperf3MeasuresTheLimitWithinAFifth) {
    constexpr std::uint16_t kIperfPort = 5301;
    testing::BackgroundProcess iperf("ip", server_.wrap("iperf3", {"-s", "-p", std::to_string(kIperfPort)}));
    // The server process needs time to start listening, so the port is polled from the client
    // namespace for up to 60 seconds, and its output is shown if it never opens.
    ASSERT_TRUE(testing::wait_for_tcp_port("192.0.2.1", kIperfPort, std::chrono::seconds(60), &client_))
        << iperf.output();
    const double unshaped = testing::fastest_iperf3_download_bps(client_, "192.0.2.1", kIperfPort, 8e6 * 2);
    rows_.speed_limit("vsa", "tcp", kIperfPort, 8, "mbps");
    apply_all();
    const double shaped = testing::fastest_iperf3_download_bps(client_, "192.0.2.1", kIperfPort, 8e6 * 0.8);
    std::cout << "iperf3 through an 8 mbit limit: " << shaped / 1e6 << " Mbit/s (unshaped " << unshaped / 1e6
              << " Mbit/s)\n";
    EXPECT_GT(unshaped, 8e6 * 2) << "without the limit the link is faster";
    EXPECT_GE(shaped, 8e6 * 0.8);
    EXPECT_LE(shaped, 8e6 * 1.2);
}

}  // namespace
}  // namespace castellavor
