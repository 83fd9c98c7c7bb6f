#pragma once

#include <chrono>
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
};

// Counts failed attempts per key (a client address) and makes a key that keeps failing wait,
// doubling, before it may try again. One key never slows another, and a key holds at most one
// attempt at a time, so one client cannot occupy the work of checking attempts either.
class FailureThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit FailureThrottle(FailureThrottleLimits limits = {}) : limits_(limits) {}
    FailureThrottle(const FailureThrottle&) = delete;
    FailureThrottle& operator=(const FailureThrottle&) = delete;

    // Nothing when the key may try now: the attempt then counts as running until
    // `finish_attempt`. Otherwise how long the key must wait first.
    std::optional<std::chrono::milliseconds> start_attempt(const std::string& key, Clock::time_point now);

    // Ends the key's running attempt: a failure counts towards its wait, a success forgets the key.
    void finish_attempt(const std::string& key, bool failed, Clock::time_point now);

    std::size_t tracked_keys() const;

private:
    struct KeyState {
        uint32_t failures = 0;
        bool running = false;
        Clock::time_point retry_at{};
        Clock::time_point last_seen{};
    };

    std::chrono::milliseconds wait_after(uint32_t failures) const;
    // Room for one more key; false only when every kept key has an attempt running.
    bool make_room();

    const FailureThrottleLimits limits_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, KeyState> keys_;
};

}  // namespace castellavor
