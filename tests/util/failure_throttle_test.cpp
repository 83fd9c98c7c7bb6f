#include "util/failure_throttle.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace castellavor {
namespace {

using namespace std::chrono_literals;
using Clock = FailureThrottle::Clock;

// One failed attempt at `now`; the attempt must have been let in.
void fail_once(FailureThrottle& throttle, const std::string& key, Clock::time_point now) {
    ASSERT_FALSE(throttle.start_attempt(key, now).has_value()) << key;
    throttle.finish_attempt(key, true, now);
}

TEST(FailureThrottle, TheWaitStartsAfterTheFreeFailuresAndDoublesUpToItsLongest) {
    FailureThrottle throttle(FailureThrottleLimits{.free_failures = 5, .first_wait = 1s, .longest_wait = 10s});
    const Clock::time_point start{};
    Clock::time_point now = start;
    for (int failure = 1; failure <= 4; ++failure) fail_once(throttle, "a", now);
    // The wait each further failure leaves: 1 s after the fifth, then doubling, capped at 10 s.
    const std::vector<std::chrono::milliseconds> waits{1s, 2s, 4s, 8s, 10s, 10s};
    for (const auto wait : waits) {
        fail_once(throttle, "a", now);
        EXPECT_EQ(throttle.start_attempt("a", now), wait);
        EXPECT_EQ(throttle.start_attempt("a", now + wait - 1ms), 1ms);
        EXPECT_EQ(throttle.start_attempt("b", now), std::nullopt) << "another key never waits";
        throttle.finish_attempt("b", false, now);
        now += wait;
    }
    // A success forgets the key: its next failures are free again.
    ASSERT_EQ(throttle.start_attempt("a", now), std::nullopt);
    throttle.finish_attempt("a", false, now);
    fail_once(throttle, "a", now);
    EXPECT_EQ(throttle.start_attempt("a", now), std::nullopt);
}

TEST(FailureThrottle, AKeyHoldsOneAttemptAtATime) {
    FailureThrottle throttle;
    const Clock::time_point now{};
    ASSERT_EQ(throttle.start_attempt("a", now), std::nullopt);
    EXPECT_EQ(throttle.start_attempt("a", now), 1000ms);
    EXPECT_EQ(throttle.start_attempt("b", now), std::nullopt);
    throttle.finish_attempt("a", true, now);
    EXPECT_EQ(throttle.start_attempt("a", now), std::nullopt);
}

TEST(FailureThrottle, ItKeepsAtMostItsKeysAndForgetsTheLongestIdleFirst) {
    FailureThrottle throttle(FailureThrottleLimits{.free_failures = 1, .first_wait = 60s, .max_keys = 3});
    Clock::time_point now{};
    for (const char* key : {"old", "mid", "new"}) {
        fail_once(throttle, key, now);
        now += 1s;
    }
    EXPECT_EQ(throttle.tracked_keys(), 3u);
    // "mid" is seen again, so "old" is now the longest idle and goes when a fourth key comes.
    EXPECT_TRUE(throttle.start_attempt("mid", now).has_value());
    fail_once(throttle, "fourth", now);
    EXPECT_EQ(throttle.tracked_keys(), 3u);
    EXPECT_EQ(throttle.start_attempt("old", now), std::nullopt) << "forgotten";
    throttle.finish_attempt("old", false, now);
    EXPECT_TRUE(throttle.start_attempt("mid", now).has_value());

    // A key whose attempt is running is never the one forgotten; a table of running keys only
    // turns newcomers away for a moment.
    FailureThrottle busy(FailureThrottleLimits{.max_keys = 2});
    ASSERT_EQ(busy.start_attempt("x", now), std::nullopt);
    ASSERT_EQ(busy.start_attempt("y", now), std::nullopt);
    EXPECT_EQ(busy.start_attempt("z", now), 1000ms);
    busy.finish_attempt("x", true, now);
    EXPECT_EQ(busy.start_attempt("z", now), std::nullopt);
    EXPECT_EQ(busy.tracked_keys(), 2u);
}

}  // namespace
}  // namespace castellavor
