/*
 * Maps each key to the latest time it was remembered, behind one mutex. Age is judged only on
 * lookup: an expired key stays in the map, and in its size, until it is forgotten or pushed out by
 * another key.
 */
#include "util/recent_keys.hpp"

#include <algorithm>

namespace castellavor {

// At least 1, so that a full map is never empty and remember always finds an oldest entry to look
// at.
RecentKeys::RecentKeys(std::size_t capacity, std::chrono::seconds lifetime)
    : capacity_(std::max<std::size_t>(capacity, 1)), lifetime_secs_(static_cast<uint64_t>(lifetime.count())) {}

void RecentKeys::remember(const std::string& key, uint64_t at_unix) {
    std::lock_guard lock(mutex_);
    if (const auto found = last_remembered_.find(key); found != last_remembered_.end()) {
        // Times may come out of order; an earlier one must not shorten the key's life.
        found->second = std::max(found->second, at_unix);
        return;
    }
    if (last_remembered_.size() >= capacity_) {
        const auto oldest = std::min_element(last_remembered_.begin(), last_remembered_.end(),
                                             [](const auto& a, const auto& b) { return a.second < b.second; });
        // With capacity 2 and times 100 and 200 kept, a new key at 50 is dropped, while one at 150
        // replaces the 100.
        if (oldest->second > at_unix) return;  // older than every key kept
        last_remembered_.erase(oldest);
    }
    last_remembered_.emplace(key, at_unix);
}

bool RecentKeys::contains(const std::string& key, uint64_t now_unix) const {
    std::lock_guard lock(mutex_);
    const auto found = last_remembered_.find(key);
    // The last second still counts: with a lifetime of 60, a key remembered at 1000 is found at
    // 1060 but not at 1061.
    return found != last_remembered_.end() && now_unix <= found->second + lifetime_secs_;
}

void RecentKeys::forget(const std::string& key) {
    std::lock_guard lock(mutex_);
    last_remembered_.erase(key);
}

void RecentKeys::forget_all() {
    std::lock_guard lock(mutex_);
    last_remembered_.clear();
}

std::size_t RecentKeys::size() const {
    std::lock_guard lock(mutex_);
    return last_remembered_.size();
}

}  // namespace castellavor
