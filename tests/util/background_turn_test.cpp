// The background turn: one piece of work at a time, a start refused while one runs, and a
// turn that throws leaves the next one free to start.

#include "util/background_turn.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace castellavor {
namespace {

TEST(BackgroundTurn, OneTurnAtATimeAndTheStarterNeverWaits) {
    BackgroundTurn turn;
    std::atomic<bool> release{false};
    std::atomic<int> runs{0};
    ASSERT_TRUE(turn.start([&] {
        while (!release) std::this_thread::yield();
        ++runs;
    }));
    EXPECT_TRUE(turn.busy());
    EXPECT_FALSE(turn.start([&] { runs += 100; }));  // refused while the first one runs
    release = true;
    turn.wait_until_idle();
    EXPECT_FALSE(turn.busy());
    EXPECT_EQ(runs, 1);
    ASSERT_TRUE(turn.start([&] { ++runs; }));
    turn.wait_until_idle();
    EXPECT_EQ(runs, 2);
    // A turn that throws ends without taking anything down with it.
    ASSERT_TRUE(turn.start([] { throw std::runtime_error("lost"); }));
    turn.wait_until_idle();
    EXPECT_TRUE(turn.start([&] { ++runs; }));
    turn.wait_until_idle();
    EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace castellavor
