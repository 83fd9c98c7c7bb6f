#include "util/password_check_lanes.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace castellavor {
namespace {

using namespace std::chrono_literals;
using Pass = PasswordCheckQueue::Pass;

std::function<CheckClaim()> claim_of(CheckStanding standing, uint32_t weight = 1) {
    return [=] { return CheckClaim{standing, weight}; };
}

// At most one check per core, at least three; failing clients hold at most half the places and
// one place stays for proven clients; the idle work runs once the last holder has left.
TEST(PasswordCheckQueue, PlacesAreCappedPerStanding) {
    struct Sizes {
        std::size_t cores, places, failing;
    };
    for (const Sizes& sizes : std::vector<Sizes>{{1, 3, 1}, {2, 3, 1}, {4, 4, 2}, {8, 8, 4}, {12, 12, 6}}) {
        SCOPED_TRACE(sizes.cores);
        int idle_runs = 0;
        PasswordCheckQueue queue(sizes.cores, [&] { ++idle_runs; });
        EXPECT_EQ(queue.places(), sizes.places);
        EXPECT_EQ(queue.failing_places(), sizes.failing);
        const auto failing = claim_of(CheckStanding::Failing);
        const auto clean = claim_of(CheckStanding::Clean);
        const auto proven = claim_of(CheckStanding::Proven);
        std::vector<Pass> held;
        for (std::size_t i = 0; i < sizes.failing; ++i) held.push_back(*queue.enter(failing, 0ms));
        EXPECT_FALSE(queue.enter(failing, 20ms)) << "failing clients never hold more than their places";
        while (held.size() < sizes.places - 1) held.push_back(*queue.enter(clean, 0ms));
        EXPECT_FALSE(queue.enter(clean, 20ms)) << "the last place is a proven client's";
        held.push_back(*queue.enter(proven, 0ms));
        EXPECT_FALSE(queue.enter(proven, 20ms)) << "every place is taken";
        EXPECT_EQ(queue.inside(), sizes.places);
        EXPECT_EQ(queue.inside(CheckStanding::Failing), sizes.failing);
        EXPECT_EQ(queue.waiting(), 0u) << "a waiter that gave up is gone";
        held.clear();
        EXPECT_EQ(queue.inside(), 0u);
        EXPECT_EQ(idle_runs, 1);
    }
}

// Every place taken, and waiters of each kind: each freed place goes to the best claim that fits
// it (proven, clean, then the lighter failing one), whatever order they came in.
TEST(PasswordCheckQueue, AFreedPlaceGoesToTheBestWaitingClaim) {
    PasswordCheckQueue queue(2, {});  // three places, one for failing clients
    std::optional<Pass> failing_held = queue.enter(claim_of(CheckStanding::Failing), 0ms);
    std::optional<Pass> clean_held = queue.enter(claim_of(CheckStanding::Clean), 0ms);
    std::optional<Pass> proven_held = queue.enter(claim_of(CheckStanding::Proven), 0ms);
    ASSERT_TRUE(failing_held && clean_held && proven_held);

    std::mutex order_mutex;
    std::vector<std::string> order;
    std::vector<std::thread> waiters;
    std::vector<std::optional<Pass>> passes(4);
    struct Waiting {
        std::string name;
        CheckClaim claim;
    };
    const std::vector<Waiting> arriving = {{"failing, five at once", {CheckStanding::Failing, 5}},
                                           {"failing, one", {CheckStanding::Failing, 1}},
                                           {"clean", {CheckStanding::Clean, 1}},
                                           {"proven", {CheckStanding::Proven, 2}}};
    std::vector<std::function<CheckClaim()>> claims;
    for (const Waiting& waiting : arriving) claims.push_back([claim = waiting.claim] { return claim; });
    for (std::size_t i = 0; i < arriving.size(); ++i) {
        waiters.emplace_back([&, i] {
            if (auto pass = queue.enter(claims[i], 60s)) passes[i].emplace(std::move(*pass));
            std::lock_guard lock(order_mutex);
            order.push_back(arriving[i].name);
        });
        // In this order, each one waiting before the next comes.
        ASSERT_TRUE(testing::wait_until([&] { return queue.waiting() == i + 1; }, 60s));
    }
    const auto granted = [&](std::size_t count) {
        return testing::wait_until(
            [&] {
                std::lock_guard lock(order_mutex);
                return order.size() == count;
            },
            60s);
    };
    // One place freed at a time. A proven client may take any place.
    failing_held.reset();
    EXPECT_TRUE(granted(1));
    clean_held.reset();
    EXPECT_TRUE(granted(2));
    // A place that a failing client may take: the lighter one takes it.
    proven_held.reset();
    EXPECT_TRUE(granted(3));
    passes[1].reset();
    EXPECT_TRUE(granted(4));
    for (auto& waiter : waiters) waiter.join();
    EXPECT_EQ(order, (std::vector<std::string>{"proven", "clean", "failing, one", "failing, five at once"}));
}

// A claim is asked again at each turn: a waiter whose client stopped failing meanwhile takes a
// clean place that a failing claim could not.
TEST(PasswordCheckQueue, AWaitingClaimIsAskedAgainAtEachTurn) {
    PasswordCheckQueue queue(2, {});
    std::optional<Pass> failing_held = queue.enter(claim_of(CheckStanding::Failing), 0ms);
    std::optional<Pass> clean_held = queue.enter(claim_of(CheckStanding::Clean), 0ms);
    std::atomic<CheckStanding> standing = CheckStanding::Failing;
    const std::function<CheckClaim()> changing = [&] { return CheckClaim{standing.load(), 1}; };
    std::atomic<bool> entered = false;
    std::thread waiter([&] { entered = queue.enter(changing, 60s).has_value(); });
    ASSERT_TRUE(testing::wait_until([&] { return queue.waiting() == 1; }, 60s));
    clean_held.reset();  // a clean place, which the failing claim does not fit
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(entered);
    standing = CheckStanding::Clean;
    // The next turn (any place freed, here the proven one's) finds it clean.
    std::optional<Pass> proven_passing = queue.enter(claim_of(CheckStanding::Proven), 0ms);
    proven_passing.reset();
    waiter.join();
    EXPECT_TRUE(entered);
}

// The most recent keys, each for its lifetime after it was last remembered.
TEST(RecentKeys, KeepsTheMostRecentOnesForTheirLifetime) {
    RecentKeys keys(2, 100s);
    keys.remember("a", 1000);
    keys.remember("b", 1001);
    keys.remember("a", 1002);  // seen again: now the most recent
    keys.remember("c", 1003);
    EXPECT_TRUE(keys.contains("a", 1003));
    EXPECT_FALSE(keys.contains("b", 1003));
    EXPECT_TRUE(keys.contains("c", 1003));
    EXPECT_FALSE(keys.contains("d", 1003));
    // One older than every key kept (read back late from the database) takes no place.
    keys.remember("old", 900);
    EXPECT_FALSE(keys.contains("old", 1003));
    EXPECT_TRUE(keys.contains("a", 1003));

    EXPECT_TRUE(keys.contains("a", 1102));
    EXPECT_FALSE(keys.contains("a", 1103));
    keys.forget("c");
    EXPECT_FALSE(keys.contains("c", 1003));
    keys.forget_all();
    EXPECT_EQ(keys.size(), 0u);
}

}  // namespace
}  // namespace castellavor
