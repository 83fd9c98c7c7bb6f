// How the panel's listener shares its connection slots and its body memory among client networks
// when they run short: evenly among the networks that hold them, strangers before the operator.
#include "http/body_memory_budget.hpp"
#include "http/connection_slots.hpp"
#include "util/net.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <map>
#include <string>
#include <vector>

namespace castellavor {
namespace {

using namespace std::chrono_literals;
using Phase = ConnectionSlots::Phase;
using Take = BodyMemoryBudget::Take;

using Holder = ConnectionSlots::Holder;

// Slots on no sockets (fd -1: an eviction's shutdown reaches nothing), on a clock of the test's own.
class SlotsTest : public ::testing::Test {
protected:
    ConnectionSlots::Clock::time_point at(int second) const { return start + std::chrono::seconds(second); }

    std::uint64_t admit(const std::string& network, int second, bool known = false) {
        const auto admission = slots.admit(-1, Holder{network, known}, false, at(second));
        EXPECT_TRUE(admission.admitted) << network << " at " << second;
        networks[admission.id] = network;
        return admission.id;
    }

    // Who lost a slot or a provisional place to a newcomer: its network, "(none)" when nobody
    // did, or "" when the newcomer got nothing.
    std::string taken_by(const std::string& network, int second, bool known = false, bool crowd = false) {
        std::uint64_t id = 0;
        const std::string taken = taken_while([&] {
            const auto admission = slots.admit(-1, Holder{network, known}, crowd, at(second));
            id = admission.id;
            return admission.admitted;
        });
        if (!taken.empty()) networks[id] = network;
        return taken;
    }

    // The same for any step that may take a slot.
    std::string taken_while(const std::function<bool()>& step) {
        std::map<std::uint64_t, bool> before;
        for (const auto& [held, owner] : networks) before[held] = slots.lost(held);
        if (!step()) return "";
        for (const auto& [held, was_lost] : before)
            if (!was_lost && slots.lost(held)) return networks[held];
        return "(none)";
    }

    // Once its head is read.
    bool identify(std::uint64_t id, const Holder& holder) {
        if (!slots.identify(id, holder)) return false;
        networks[id] = holder.network;
        return true;
    }

    ConnectionSlots::Clock::time_point start = ConnectionSlots::Clock::now();
    ConnectionSlots slots{6, 2};
    std::map<std::uint64_t, std::string> networks;
};

// Ten networks holding every slot between them: a newcomer takes one from a network holding more
// than its own, however many networks share them; a network already at the even share takes
// nothing, and none takes from a smaller one.
TEST_F(SlotsTest, NetworksShareTheSlotsEvenlyHoweverManyHoldThem) {
    admit("a", 0);
    admit("a", 1);
    admit("a", 2);
    admit("b", 3);
    admit("b", 4);
    admit("c", 5);
    EXPECT_EQ(taken_by("d", 6), "a");
    EXPECT_EQ(taken_by("e", 7), "a");  // a and b hold two each now: the longest idle goes
    EXPECT_EQ(taken_by("b", 8), "");   // b at the even share takes nothing from a, c, d or e
    EXPECT_EQ(taken_by("c", 9), "b");  // c, holding one, takes from b's two
    EXPECT_EQ(taken_by("c", 10), "");  // ...but not from networks holding as many as it does
    EXPECT_EQ(slots.held(), 6u);
}

// When slots run out, the connection idle longest goes first among those whose request is not
// complete, whatever its age; an answer on its way only when none of those is left.
TEST_F(SlotsTest, TheLongestIdleUnfinishedRequestGoesFirstThenTheLongestIdleAnswer) {
    const auto answered_long_ago = admit("a", 0);
    ASSERT_TRUE(slots.enter(answered_long_ago, Phase::Answering));
    const auto reading = admit("a", 1);
    ASSERT_TRUE(slots.enter(reading, Phase::Reading));
    const auto waiting = admit("a", 2);
    const auto answered = admit("a", 3);
    ASSERT_TRUE(slots.enter(answered, Phase::Answering));
    admit("a", 4);
    admit("a", 5);
    slots.touch(reading, at(6));  // a byte came: no longer the longest idle
    // Each newcomer is answered at once, and its answer keeps moving.
    const auto newcomer = [&](const std::string& network, int second) {
        const std::string taken = taken_by(network, second);
        const auto id = networks.rbegin()->first;
        EXPECT_TRUE(slots.enter(id, Phase::Answering));
        slots.touch(id, at(100));
        return taken;
    };
    EXPECT_EQ(newcomer("b", 7), "a");
    EXPECT_TRUE(slots.lost(waiting));
    EXPECT_EQ(newcomer("c", 8), "a");
    EXPECT_EQ(newcomer("d", 9), "a");
    EXPECT_EQ(newcomer("e", 10), "a");
    EXPECT_TRUE(slots.lost(reading));
    EXPECT_FALSE(slots.lost(answered_long_ago));
    EXPECT_EQ(newcomer("f", 11), "a");
    EXPECT_TRUE(slots.lost(answered_long_ago));
    EXPECT_FALSE(slots.lost(answered));
    EXPECT_FALSE(slots.enter(answered_long_ago, Phase::Answering)) << "a connection that lost its slot goes no further";
}

// A connection that showed a session is never given up, and a newcomer from a network that signed
// in before takes any stranger's slot, even from a network holding fewer than its own. The known
// network's own connections are kept while it holds no more than its share; past it they give way
// like a stranger's, the strangers' first.
TEST_F(SlotsTest, SessionsAreNeverGivenUpAndAKnownNetworkIsKeptWithinItsShare) {
    const auto operator_idle = admit("operator", 0, true);
    const auto with_session = admit("b", 1);
    ASSERT_TRUE(identify(with_session, Holder{"b", false, true}));
    admit("a", 2);
    admit("a", 3);
    admit("c", 4);
    admit("c", 5);
    EXPECT_EQ(taken_by("d", 6), "a");
    EXPECT_EQ(taken_by("e", 7), "a");
    EXPECT_EQ(taken_by("f", 8), "c");
    EXPECT_EQ(taken_by("g", 9), "c") << "a network holding none takes from one holding one";
    EXPECT_EQ(taken_by("d", 10), "") << "the strangers hold one each, the operator's network no more than its share, and b's has a session";
    EXPECT_FALSE(slots.lost(operator_idle));
    EXPECT_FALSE(slots.lost(with_session));
    EXPECT_EQ(taken_by("operator", 11, true), "d");
    EXPECT_EQ(taken_by("operator", 12, true), "e");
    EXPECT_EQ(taken_by("operator", 13, true), "f");
    // Holding four of six, past its share of one in four networks: a stranger takes its longest
    // idle, as any other network's.
    EXPECT_EQ(taken_by("h", 14), "operator");
    EXPECT_TRUE(slots.lost(operator_idle));
    EXPECT_EQ(taken_by("i", 15), "g");
    EXPECT_FALSE(slots.lost(with_session));
    EXPECT_EQ(slots.held(), 6u);
    slots.release(with_session);
    EXPECT_EQ(slots.held(), 5u);
    EXPECT_EQ(taken_by("j", 16), "(none)") << "a free slot is anyone's";
}

// Behind the reverse proxy every connection comes from loopback. Counted under the client the
// proxy names once their heads are read, one client's crowd gives way there as any network's does.
// A loopback newcomer that finds no slot takes none before its head says who it is, but waits
// beyond them, provisionally: a client holding fewer than the crowd's then takes the crowd's
// longest idle, and one with a session the longest-idle stranger's; a stranger from a network
// holding as many as any other gets none. Of the few provisional places, the one of a connection
// that never sent a byte is given up first.
TEST_F(SlotsTest, ProxiedConnectionsCountForTheirClientAndASessionBehindTheProxyGetsIn) {
    const std::string loopback(kLoopbackClientKey);
    std::vector<std::uint64_t> crowd;
    for (int i = 0; i < 6; ++i) {
        crowd.push_back(admit(loopback, i));
        ASSERT_TRUE(identify(crowd.back(), Holder{i < 5 ? "198.51.100.7" : "203.0.113.5"}));
    }
    slots.touch(crowd[0], at(10));
    const auto newcomer = slots.admit(-1, Holder{loopback}, true, at(11));
    ASSERT_TRUE(newcomer.admitted && newcomer.provisional);
    EXPECT_FALSE(newcomer.evicted_waiting);
    EXPECT_EQ(taken_while([&] { return identify(newcomer.id, Holder{"192.0.2.44"}); }), "198.51.100.7")
        << "its longest idle";
    EXPECT_TRUE(slots.lost(crowd[1]));
    EXPECT_EQ(slots.held_provisionally(), 0u);

    // Every client holds one slot now.
    for (int i = 2; i < 5; ++i) ASSERT_TRUE(identify(crowd[i], Holder{"198.51.100." + std::to_string(i)}));
    ASSERT_TRUE(identify(crowd[0], Holder{"198.51.100.9"}));
    const auto silent = slots.admit(-1, Holder{loopback}, true, at(12));
    ASSERT_TRUE(silent.admitted && silent.provisional);
    const auto stranger = slots.admit(-1, Holder{loopback}, true, at(13));
    ASSERT_TRUE(stranger.admitted && stranger.provisional);
    slots.touch(stranger.id, at(14));
    EXPECT_EQ(slots.held_provisionally(), 2u);
    const auto operators = slots.admit(-1, Holder{loopback}, true, at(15));
    ASSERT_TRUE(operators.admitted && operators.provisional);
    EXPECT_EQ(operators.evicted_waiting, silent.id) << "the provisional place of the one that sent nothing";
    EXPECT_FALSE(slots.lost(stranger.id));
    EXPECT_EQ(slots.held_provisionally(), 2u);

    EXPECT_FALSE(slots.identify(stranger.id, Holder{"198.51.100.2"})) << "its network holds as many as any other";
    slots.release(stranger.id);
    EXPECT_EQ(taken_while([&] { return identify(operators.id, Holder{"192.0.2.1", false, true}); }),
              "198.51.100.2");
    EXPECT_EQ(slots.held(), 6u);
    EXPECT_EQ(slots.held_provisionally(), 0u);
    EXPECT_EQ(taken_by("198.51.100.3", 16), "") << "a direct newcomer waits nowhere";
}

// A ceiling of 1000 bytes; a body waits no time for whole ones to be given back.
class BudgetTest : public ::testing::Test {
protected:
    std::shared_ptr<BodyMemoryBudget> budget = std::make_shared<BodyMemoryBudget>(1000, 0ms);
};

// What is only announced takes nothing: a hundred bodies announcing 8 MiB and sending a byte each
// hold a hundred bytes, and another network's body still takes its whole size.
TEST_F(BudgetTest, BodiesTakeWhatArrivesNotWhatTheyAnnounce) {
    std::vector<BodyMemoryBudget::Hold> slow;
    for (int i = 0; i < 100; ++i) {
        slow.push_back(budget->open("a", 8 * 1024 * 1024, false));
        EXPECT_EQ(slow.back().take(1), Take::Granted);
    }
    EXPECT_EQ(budget->held(), 100u);
    auto other = budget->open("b", 900, false);
    EXPECT_EQ(other.take(900), Take::Granted);
    EXPECT_EQ(budget->held(), 1000u);
    slow.clear();
    EXPECT_EQ(budget->held(), 900u);
}

// At the ceiling, a network within its share takes the memory of bodies still arriving from a
// network over its share; the network over its share gives up its own body with the most still to
// come, which may be the one asking.
TEST_F(BudgetTest, AtTheCeilingTheNetworkOverItsShareGivesWay) {
    auto large = budget->open("a", 2000, false);
    auto small = budget->open("a", 700, false);
    EXPECT_EQ(large.take(600), Take::Granted);
    EXPECT_EQ(small.take(300), Take::Granted);
    // a alone may hold it all; past that, the body with the most still to come gives way.
    EXPECT_EQ(small.take(200), Take::Granted);
    EXPECT_TRUE(large.cut());
    EXPECT_EQ(large.take(1), Take::Cut);
    EXPECT_EQ(budget->held(), 500u);
    auto more = budget->open("a", 5000, false);
    EXPECT_EQ(more.take(400), Take::Granted);
    EXPECT_EQ(more.take(101), Take::OverShare) << "it has the most still to come";
    EXPECT_FALSE(small.cut());

    // b's share is half now: it takes from a, the largest body first, as much as it needs.
    auto other = budget->open("b", 500, false);
    EXPECT_EQ(other.take(450), Take::Granted);
    EXPECT_TRUE(small.cut());
    EXPECT_FALSE(more.cut());
    EXPECT_EQ(budget->held(), 850u);
    // Over its own share, b gets nothing from a.
    auto second = budget->open("b", 500, false);
    EXPECT_EQ(second.take(100), Take::Granted);
    EXPECT_EQ(second.take(100), Take::OverShare);
    EXPECT_FALSE(more.cut());
    EXPECT_FALSE(other.cut());
}

// A body read whole (its handler is at work) and the operator's are never cut; the operator's body
// takes any stranger's, even one within its share; a stranger finding only bodies that cannot be
// cut is refused.
TEST_F(BudgetTest, WholeBodiesAndTheOperatorsAreNeverCut) {
    auto whole = budget->open("a", 500, false);
    EXPECT_EQ(whole.take(500), Take::Granted);
    whole.complete();
    auto operator_body = budget->open("op", 400, true);
    EXPECT_EQ(operator_body.take(300), Take::Granted);
    auto stranger = budget->open("b", 300, false);
    EXPECT_EQ(stranger.take(200), Take::Granted);
    EXPECT_EQ(operator_body.take(100), Take::Granted) << "from b, within its share";
    EXPECT_TRUE(stranger.cut());
    EXPECT_FALSE(whole.cut());
    auto late = budget->open("c", 300, false);
    EXPECT_EQ(late.take(200), Take::Full);
    EXPECT_FALSE(whole.cut());
    EXPECT_FALSE(operator_body.cut());
}

// Whole bodies are held only until their handlers have the answer: another network's body that
// finds the ceiling taken by them waits for them to be given back, from another thread, instead of
// being refused.
TEST(BodyMemoryBudget, ABodyWaitsForWholeBodiesToBeGivenBack) {
    const auto budget = std::make_shared<BodyMemoryBudget>(1000, 600s);
    std::vector<BodyMemoryBudget::Hold> whole;
    for (int i = 0; i < 4; ++i) {
        whole.push_back(budget->open("a", 250, false));
        ASSERT_EQ(whole.back().take(250), Take::Granted);
        whole.back().complete();
    }
    auto waiting = budget->open("b", 100, false);
    std::atomic<bool> taken = false;
    std::thread reader([&] {
        EXPECT_EQ(waiting.take(100), Take::Granted);
        taken = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(taken) << "nothing was given back yet";
    whole.pop_back();  // its handler has the answer
    reader.join();
    EXPECT_EQ(budget->held(), 850u);
}

}  // namespace
}  // namespace castellavor
