#pragma once

#include "util/result.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace castellavor {

// What is being taken down in the background, by key (a monitor's check ID), so that the request
// that asked for it answers at once: the pages show each removal until it is done (and a failed
// one with its error), work on the key may leave it alone meanwhile, and a wait of that key (a
// tunnel's hold) ends early. Safe to use from every thread.
class RemovalBoard {
public:
    // Failed removals shown at most; the oldest goes first.
    static constexpr std::size_t kMaxFailed = 32;

    struct Entry {
        std::string key;       // what is taken down
        std::string shown_on;  // the key of the row that shows it (the key itself when it has none)
        std::string label;     // what the pages call it
        std::uint64_t started_unix = 0;
        std::optional<std::string> error;  // set once the removal failed
        bool under_way = false;
    };

    // `key` is being taken down; a failure shown for it before is forgotten.
    void begin(std::string key, std::string shown_on, std::string label, std::uint64_t now_unix);
    // One removal of `key` ended: a success leaves nothing behind, a failure stays with its error.
    void finish(std::string_view key, const Status& outcome);
    // Whether a removal of `key` is under way.
    bool removing(std::string_view key) const;
    // Removals under way and failed ones, oldest first.
    std::vector<Entry> entries() const;
    // Sleeps for up to `duration`; ends early, with true, once `key` is being taken down.
    bool wait_unless_removed(std::string_view key, std::chrono::milliseconds duration) const;
    // Returns once no removal is under way.
    void wait_until_idle() const;

private:
    struct Slot {
        Entry entry;
        int under_way = 0;
    };
    // With the mutex held.
    std::list<Slot>::iterator find(std::string_view key);
    bool under_way(std::string_view key) const;
    bool any_under_way() const;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::list<Slot> slots_;
};

}  // namespace castellavor
