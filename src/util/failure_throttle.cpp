/*
 * Keeps one entry per key in a table under a single mutex. Both ways of starting go through
 * try_start, which refuses or counts the attempt as running; each attempt let in must be matched
 * by one finish_attempt, which sets the next wait or clears the failures and wakes those waiting
 * for a turn.
 */
#include "util/failure_throttle.hpp"

#include <algorithm>

namespace castellavor {
namespace {

// What a refused attempt is told when only running attempts keep it out.
constexpr std::chrono::milliseconds kRunningAttemptsWait{1000};

}  // namespace

// With the default limits the fifth failure gives 30 s, the sixth 60, the eighth 240, and the
// ninth 480, cut to 300. The loop stops once the longest wait is reached, so a huge failure count
// cannot overflow it.
std::chrono::milliseconds FailureThrottle::wait_after(uint32_t failures) const {
    if (failures < limits_.free_failures) return std::chrono::milliseconds(0);
    std::chrono::milliseconds wait = limits_.first_wait;
    for (uint32_t doubling = limits_.free_failures; doubling < failures && wait < limits_.longest_wait; ++doubling)
        wait *= 2;
    return std::min(wait, limits_.longest_wait);
}

// Scans the whole table for the idle key seen longest ago; its failures are forgotten with it.
// Keys with running attempts are passed over, as finish_attempt still needs their entries.
bool FailureThrottle::make_room() {
    if (keys_.size() < limits_.max_keys) return true;
    auto oldest = keys_.end();
    for (auto entry = keys_.begin(); entry != keys_.end(); ++entry)
        if (entry->second.running == 0 && (oldest == keys_.end() || entry->second.last_seen < oldest->second.last_seen))
            oldest = entry;
    if (oldest == keys_.end()) return false;
    keys_.erase(oldest);
    return true;
}

FailureThrottle::Verdict FailureThrottle::try_start(const std::string& key, Clock::time_point now) {
    auto found = keys_.find(key);
    if (found == keys_.end()) {
        if (!make_room()) return {Turn::Busy, kRunningAttemptsWait};
        found = keys_.emplace(key, KeyState{}).first;
    }
    KeyState& state = found->second;
    // A refused attempt counts as seen too, so a key that keeps trying is not the first to be
    // dropped.
    state.last_seen = now;
    // Rounded up, so that a caller who waits this long does not come back too early.
    if (now < state.retry_at) return {Turn::Later, std::chrono::ceil<std::chrono::milliseconds>(state.retry_at - now)};
    // Each running attempt may yet fail: together with the failures counted they must stay under
    // the free ones, or only one runs at a time.
    if (state.running > 0 && uint64_t{state.failures} + state.running >= limits_.free_failures)
        return {Turn::Busy, kRunningAttemptsWait};
    ++state.running;
    return {Turn::Go};
}

std::optional<std::chrono::milliseconds> FailureThrottle::start_attempt(const std::string& key, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    const Verdict verdict = try_start(key, now);
    if (verdict.turn == Turn::Go) return std::nullopt;
    return verdict.wait;
}

std::optional<std::chrono::milliseconds> FailureThrottle::start_attempt_after_running(
    const std::string& key, std::chrono::milliseconds wait_limit) {
    const auto give_up = Clock::now() + wait_limit;
    std::unique_lock lock(mutex_);
    for (;;) {
        const Verdict verdict = try_start(key, Clock::now());
        if (verdict.turn == Turn::Go) return std::nullopt;
        if (verdict.turn == Turn::Later || Clock::now() >= give_up) return verdict.wait;
        ++waiting_;
        // The wait releases the lock and the entry may be erased meanwhile, so each round looks
        // the key up afresh. An early wake-up only costs another try.
        attempt_ended_.wait_until(lock, give_up);
        --waiting_;
    }
}

void FailureThrottle::finish_attempt(const std::string& key, bool failed, Clock::time_point now) {
    {
        std::lock_guard lock(mutex_);
        const auto found = keys_.find(key);
        if (found == keys_.end()) return;
        KeyState& state = found->second;
        if (state.running > 0) --state.running;
        if (!failed) {
            // Attempts still running keep the key; their outcome starts from nothing.
            if (state.running == 0) keys_.erase(found);
            else state = KeyState{.running = state.running, .last_seen = now};
        } else {
            state.last_seen = now;
            state.last_failure = now;
            if (state.failures < UINT32_MAX) ++state.failures;
            // Counted before the wait is worked out, so the last free failure already brings the
            // first wait.
            state.retry_at = now + wait_after(state.failures);
        }
    }
    // Waiters of all keys share this condition variable; waking just one could pick a waiter of
    // another key.
    attempt_ended_.notify_all();
}

FailureThrottle::Activity FailureThrottle::activity(const std::string& key, Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    // Looks up without inserting, so asking about an unknown key takes no place in the table.
    const auto found = keys_.find(key);
    if (found == keys_.end()) return {};
    const KeyState& state = found->second;
    const bool recent = state.failures > 0 && now - state.last_failure < limits_.recent_failure_window;
    return {state.running, recent ? state.failures : 0};
}

std::size_t FailureThrottle::waiting_attempts() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

std::size_t FailureThrottle::tracked_keys() const {
    std::lock_guard lock(mutex_);
    return keys_.size();
}

}  // namespace castellavor
