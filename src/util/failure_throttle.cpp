#include "util/failure_throttle.hpp"

#include <algorithm>

namespace castellavor {

std::chrono::milliseconds FailureThrottle::wait_after(uint32_t failures) const {
    if (failures < limits_.free_failures) return std::chrono::milliseconds(0);
    std::chrono::milliseconds wait = limits_.first_wait;
    for (uint32_t doubling = limits_.free_failures; doubling < failures && wait < limits_.longest_wait; ++doubling)
        wait *= 2;
    return std::min(wait, limits_.longest_wait);
}

bool FailureThrottle::make_room() {
    if (keys_.size() < limits_.max_keys) return true;
    auto oldest = keys_.end();
    for (auto entry = keys_.begin(); entry != keys_.end(); ++entry)
        if (!entry->second.running && (oldest == keys_.end() || entry->second.last_seen < oldest->second.last_seen))
            oldest = entry;
    if (oldest == keys_.end()) return false;
    keys_.erase(oldest);
    return true;
}

std::optional<std::chrono::milliseconds> FailureThrottle::start_attempt(const std::string& key, Clock::time_point now) {
    constexpr std::chrono::milliseconds kBusyWait{1000};
    std::lock_guard lock(mutex_);
    auto found = keys_.find(key);
    if (found == keys_.end()) {
        if (!make_room()) return kBusyWait;
        found = keys_.emplace(key, KeyState{}).first;
    }
    KeyState& state = found->second;
    state.last_seen = now;
    if (state.running) return kBusyWait;
    if (now < state.retry_at) return std::chrono::ceil<std::chrono::milliseconds>(state.retry_at - now);
    state.running = true;
    return std::nullopt;
}

void FailureThrottle::finish_attempt(const std::string& key, bool failed, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    const auto found = keys_.find(key);
    if (found == keys_.end()) return;
    if (!failed) {
        keys_.erase(found);
        return;
    }
    KeyState& state = found->second;
    state.running = false;
    state.last_seen = now;
    if (state.failures < UINT32_MAX) ++state.failures;
    state.retry_at = now + wait_after(state.failures);
}

std::size_t FailureThrottle::tracked_keys() const {
    std::lock_guard lock(mutex_);
    return keys_.size();
}

}  // namespace castellavor
