#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace castellavor {

struct FailureThrottleLimits {
    // Failures a key may have before each further attempt waits.
    uint32_t free_failures = 5;
    // The wait after the last free failure; it doubles with each further one up to `longest_wait`.
    std::chrono::milliseconds first_wait{std::chrono::seconds(30)};
    std::chrono::milliseconds longest_wait{std::chrono::minutes(5)};
    // Keys kept at once: a full table forgets its longest-idle key first, so memory stays bounded
    // however many addresses try.
    std::size_t max_keys = 4096;
    // A key whose last failure is older than this has no recent failures (the throttle's count
    // still holds until a success).
    std::chrono::milliseconds recent_failure_window{std::chrono::minutes(15)};
};

// Counts failed attempts per key (a client address) and makes a key that keeps failing wait,
// doubling, before it may try again. One key never slows another. A key may run several attempts
// at once only while its failures and running attempts together stay under its free failures
// (two right logins at once both go through); past that it runs one at a time, so no burst of
// concurrent attempts gets past the count.
class FailureThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit FailureThrottle(FailureThrottleLimits limits = {}) : limits_(limits) {}
    FailureThrottle(const FailureThrottle&) = delete;
    FailureThrottle& operator=(const FailureThrottle&) = delete;

    // Nothing when the key may try now: the attempt then counts as running until
    // `finish_attempt`. Otherwise how long the key must wait first.
    std::optional<std::chrono::milliseconds> start_attempt(const std::string& key, Clock::time_point now);

    // The same, except that an attempt kept out only by the key's running attempts waits for them
    // to end, up to `wait_limit`, instead of being refused.
    std::optional<std::chrono::milliseconds> start_attempt_after_running(const std::string& key,
                                                                         std::chrono::milliseconds wait_limit);

    // Ends one running attempt of the key: a failure counts towards its wait, a success forgets
    // its failures.
    void finish_attempt(const std::string& key, bool failed, Clock::time_point now);

    // What a key is doing now: its attempts running, and its failures when the last of them is
    // within the recent-failure window before `now` (else 0).
    struct Activity {
        uint32_t running = 0;
        uint32_t recent_failures = 0;
    };
    Activity activity(const std::string& key, Clock::time_point now) const;

    std::size_t tracked_keys() const;
    // Attempts waiting in `start_attempt_after_running` now.
    std::size_t waiting_attempts() const;

private:
    struct KeyState {
        uint32_t failures = 0;
        uint32_t running = 0;
        Clock::time_point retry_at{};
        Clock::time_point last_seen{};
        Clock::time_point last_failure{};
    };

    enum class Turn { Go, Busy, Later };
    struct Verdict {
        Turn turn;
        std::chrono::milliseconds wait{0};
    };

    std::chrono::milliseconds wait_after(uint32_t failures) const;
    // Room for one more key; false only when every kept key has an attempt running.
    bool make_room();
    // Under the lock: starts the attempt (Go), or says what keeps it out.
    Verdict try_start(const std::string& key, Clock::time_point now);

    const FailureThrottleLimits limits_;
    mutable std::mutex mutex_;
    std::condition_variable attempt_ended_;
    std::unordered_map<std::string, KeyState> keys_;
    std::size_t waiting_ = 0;
};

}  // namespace castellavor
