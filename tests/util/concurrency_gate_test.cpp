#include "util/concurrency_gate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace castellavor {
namespace {

using namespace std::chrono_literals;

// Many holders at once: never more inside than the slots, every one gets through in turn, and
// the idle work runs once the last has left.
TEST(ConcurrencyGate, LetsNoMoreThanItsSlotsInAndRunsTheIdleWorkAfterABurst) {
    std::atomic<int> idle_runs = 0;
    ConcurrencyGate gate(3, [&] { ++idle_runs; });
    std::atomic<int> inside = 0;
    std::atomic<int> most_inside = 0;
    std::atomic<int> got_through = 0;
    std::vector<std::thread> holders;
    for (int i = 0; i < 24; ++i)
        holders.emplace_back([&] {
            const auto pass = gate.enter(60s);
            if (!pass) return;
            const int now = ++inside;
            int seen = most_inside.load();
            while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
            }
            // The first holders stay until three are in at once, however the threads are scheduled.
            const auto give_up = std::chrono::steady_clock::now() + 60s;
            while (most_inside < 3 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
            std::this_thread::sleep_for(5ms);
            --inside;
            ++got_through;
        });
    for (auto& holder : holders) holder.join();
    EXPECT_EQ(got_through, 24);
    EXPECT_EQ(most_inside, 3);
    EXPECT_EQ(gate.inside(), 0u);
    EXPECT_GE(idle_runs, 1);
}

TEST(ConcurrencyGate, AWaiterGivesUpAfterItsLimitAndAFreedSlotIsTakenAgain) {
    int idle_runs = 0;
    ConcurrencyGate gate(1, [&] { ++idle_runs; });
    std::optional<ConcurrencyGate::Pass> held = gate.enter(0ms);
    ASSERT_TRUE(held);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(gate.enter(150ms));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
    EXPECT_EQ(idle_runs, 0);

    // A waiter that is let in as soon as the holder leaves.
    std::thread waiter([&] { EXPECT_TRUE(gate.enter(60s)); });
    std::this_thread::sleep_for(50ms);
    held.reset();
    waiter.join();
    EXPECT_EQ(gate.inside(), 0u);
    EXPECT_EQ(idle_runs, 2);

    EXPECT_EQ(ConcurrencyGate(0).slots(), 1u);  // never a gate nobody can pass
}

}  // namespace
}  // namespace castellavor
