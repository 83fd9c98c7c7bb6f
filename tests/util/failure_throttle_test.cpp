#include "util/failure_throttle.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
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

// Attempts of one key run at once only while all of them could fail within its free failures;
// past that, one at a time.
TEST(FailureThrottle, AKeyRunsAttemptsAtOnceOnlyWithinItsFreeFailures) {
    FailureThrottle throttle(FailureThrottleLimits{.free_failures = 3});
    const Clock::time_point now{};
    for (int running = 1; running <= 3; ++running) EXPECT_EQ(throttle.start_attempt("a", now), std::nullopt) << running;
    EXPECT_EQ(throttle.start_attempt("a", now), 1000ms);
    EXPECT_EQ(throttle.start_attempt("b", now), std::nullopt) << "another key never waits";
    throttle.finish_attempt("a", true, now);
    throttle.finish_attempt("a", true, now);
    // Two failures and one attempt running: the free failures are spoken for.
    EXPECT_EQ(throttle.start_attempt("a", now), 1000ms);
    throttle.finish_attempt("a", true, now);
    // Past its free failures (and its wait) a key runs one attempt at a time.
    const Clock::time_point later = now + 10min;
    EXPECT_EQ(throttle.start_attempt("a", later), std::nullopt);
    EXPECT_EQ(throttle.start_attempt("a", later), 1000ms);

    // A success among running attempts forgets the failures, not the attempts still running.
    FailureThrottle other;
    ASSERT_EQ(other.start_attempt("k", now), std::nullopt);
    ASSERT_EQ(other.start_attempt("k", now), std::nullopt);
    other.finish_attempt("k", false, now);
    other.finish_attempt("k", true, now);
    EXPECT_EQ(other.activity("k", now).recent_failures, 1u);
}

// Two right logins at once from an address with failures already counted: the second waits for
// the first instead of being told to come back.
TEST(FailureThrottle, AnAttemptKeptOutByRunningOnesWaitsForThem) {
    FailureThrottle throttle(FailureThrottleLimits{.free_failures = 2});
    fail_once(throttle, "a", Clock::now());
    ASSERT_EQ(throttle.start_attempt("a", Clock::now()), std::nullopt);
    std::optional<std::chrono::milliseconds> second = 0ms;
    std::thread waiting([&] { second = throttle.start_attempt_after_running("a", 60s); });
    EXPECT_TRUE(testing::wait_until([&] { return throttle.waiting_attempts() == 1; }, 60s));
    throttle.finish_attempt("a", false, Clock::now());
    waiting.join();
    EXPECT_EQ(second, std::nullopt);
    EXPECT_EQ(throttle.waiting_attempts(), 0u);

    // A key that must wait for its time is told so at once, without waiting.
    FailureThrottle strict(FailureThrottleLimits{.free_failures = 1, .first_wait = 60s});
    fail_once(strict, "b", Clock::now());
    const auto refused = strict.start_attempt_after_running("b", 60s);
    ASSERT_TRUE(refused.has_value());
    EXPECT_GT(*refused, 50s);
    // One whose running attempt does not end in time is refused at the limit.
    fail_once(throttle, "c", Clock::now());
    ASSERT_EQ(throttle.start_attempt("c", Clock::now()), std::nullopt);
    EXPECT_EQ(throttle.start_attempt_after_running("c", 10ms), 1000ms);
}

TEST(FailureThrottle, ActivityCountsRunningAttemptsAndFailuresRecentForTheirWindow) {
    FailureThrottle throttle(FailureThrottleLimits{.recent_failure_window = 15min});
    const Clock::time_point now{};
    const auto activity = [&](const char* key, Clock::time_point at) {
        const auto seen = throttle.activity(key, at);
        return std::pair(seen.running, seen.recent_failures);
    };
    EXPECT_EQ(activity("a", now), std::pair(0u, 0u));
    ASSERT_EQ(throttle.start_attempt("a", now), std::nullopt);
    ASSERT_EQ(throttle.start_attempt("a", now), std::nullopt);
    EXPECT_EQ(activity("a", now), std::pair(2u, 0u)) << "a running attempt is no failure";
    throttle.finish_attempt("a", true, now);
    EXPECT_EQ(activity("a", now), std::pair(1u, 1u));
    throttle.finish_attempt("a", true, now);
    EXPECT_EQ(activity("a", now + 15min - 1ms), std::pair(0u, 2u));
    EXPECT_EQ(activity("a", now + 15min), std::pair(0u, 0u));
    EXPECT_EQ(activity("b", now), std::pair(0u, 0u));
    fail_once(throttle, "b", now);
    fail_once(throttle, "b", now);
    ASSERT_EQ(throttle.start_attempt("b", now), std::nullopt);
    throttle.finish_attempt("b", false, now);
    EXPECT_EQ(activity("b", now), std::pair(0u, 0u)) << "a success forgets them";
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
