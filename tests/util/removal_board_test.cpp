/*
 * Drives a RemovalBoard through begin and finish and reads the effect back through entries,
 * removing and the two waits. The first test stays on one thread and follows keys from begin to
 * success or failure, up to the limit on kept failures. The second puts waits on one thread
 * against begin and finish on another, so it depends on the board waking its sleepers.
 */
#include "util/removal_board.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace castellavor {
namespace {

using namespace std::chrono_literals;

TEST(RemovalBoard, ShowsEachRemovalUntilItIsDoneAndKeepsFailures) {
    RemovalBoard board;
    board.begin("tun-a", "tun-a", "TUN A", 10);
    board.begin("gre-b", "gre-b-new", "GRE B", 11);
    EXPECT_TRUE(board.removing("tun-a"));
    // Keys match as a whole: "tun" is only the start of "tun-a".
    EXPECT_FALSE(board.removing("tun"));
    ASSERT_EQ(board.entries().size(), 2u);
    EXPECT_EQ(board.entries()[1].shown_on, "gre-b-new");
    EXPECT_TRUE(board.entries()[1].under_way);

    board.finish("tun-a", ok());
    board.finish("gre-b", fail("failed to remove tunnel interface greb: busy"));
    const auto left = board.entries();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].key, "gre-b");
    EXPECT_FALSE(left[0].under_way);
    EXPECT_EQ(left[0].error, "failed to remove tunnel interface greb: busy");
    EXPECT_FALSE(board.removing("gre-b"));

    // A new removal of the same key forgets the old failure; two at once keep it under way.
    board.begin("gre-b", "gre-b", "GRE B", 12);
    board.begin("gre-b", "gre-b", "GRE B", 13);
    EXPECT_EQ(board.entries()[0].error, std::nullopt);
    board.finish("gre-b", ok());
    EXPECT_TRUE(board.removing("gre-b"));
    board.finish("gre-b", ok());
    EXPECT_TRUE(board.entries().empty());

    // Three failures more than the board keeps: the oldest, k0 to k2, are dropped and k3 moves to
    // the front.
    for (std::size_t i = 0; i < RemovalBoard::kMaxFailed + 3; ++i) {
        board.begin("k" + std::to_string(i), "k", "K", i);
        board.finish("k" + std::to_string(i), fail("no"));
    }
    EXPECT_EQ(board.entries().size(), RemovalBoard::kMaxFailed);
    EXPECT_EQ(board.entries().front().key, "k3");
}

// A tunnel's hold on one thread ends as soon as another thread begins taking its monitor down;
// a hold of another key sleeps on.
TEST(RemovalBoard, AHoldEndsWhenItsKeyIsBeingRemoved) {
    RemovalBoard board;
    std::atomic<bool> held_one_ended = false;
    std::atomic<bool> ended_early = false;
    const auto started = std::chrono::steady_clock::now();
    std::thread holder([&] {
        ended_early = board.wait_unless_removed("tun-a", 600s);
        held_one_ended = true;
    });
    EXPECT_FALSE(board.wait_unless_removed("other", 50ms));
    EXPECT_FALSE(held_one_ended);
    // Beginning another key's removal must not end the hold on "tun-a".
    board.begin("other", "other", "Other", 1);
    std::this_thread::yield();
    board.begin("tun-a", "tun-a", "TUN A", 1);
    holder.join();
    EXPECT_TRUE(ended_early);
    // The hold would last 600 s by itself, so a join well before that shows begin woke it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 300s);

    std::thread remover([&] {
        board.finish("tun-a", ok());
        board.finish("other", ok());
    });
    // Must return whether the finishes come before or during this wait.
    board.wait_until_idle();
    remover.join();
    EXPECT_TRUE(board.entries().empty());
}

}  // namespace
}  // namespace castellavor
