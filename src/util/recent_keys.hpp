#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace castellavor {

// Keys remembered lately (client networks that signed in, sessions found valid): each is kept for
// `lifetime` after it was last remembered, and only the `capacity` most recent ones, so memory
// stays bounded however many come. Times are Unix seconds, so times kept in the database count
// the same after a restart.
class RecentKeys {
public:
    RecentKeys(std::size_t capacity, std::chrono::seconds lifetime);

    void remember(const std::string& key, uint64_t at_unix);
    bool contains(const std::string& key, uint64_t now_unix) const;
    void forget(const std::string& key);
    void forget_all();
    std::size_t size() const;

private:
    const std::size_t capacity_;
    const uint64_t lifetime_secs_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, uint64_t> last_remembered_;
};

}  // namespace castellavor
