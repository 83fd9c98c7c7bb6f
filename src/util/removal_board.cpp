/*
 * Tracks removals in a list with one slot per key, each slot counting the removals of its key
 * still running. A begin raises the count and a finish lowers it, so every begin needs its finish
 * or wait_until_idle never returns. A slot whose count is 0 is there only for its error. One mutex
 * guards the list, and each change wakes the waiters, which then test their own condition again.
 */
#include "util/removal_board.hpp"

#include <algorithm>

namespace castellavor {

std::list<RemovalBoard::Slot>::iterator RemovalBoard::find(std::string_view key) {
    return std::ranges::find_if(slots_, [key](const Slot& slot) { return slot.entry.key == key; });
}

bool RemovalBoard::under_way(std::string_view key) const {
    return std::ranges::any_of(slots_, [key](const Slot& slot) { return slot.entry.key == key && slot.under_way > 0; });
}

bool RemovalBoard::any_under_way() const {
    return std::ranges::any_of(slots_, [](const Slot& slot) { return slot.under_way > 0; });
}

void RemovalBoard::begin(std::string key, std::string shown_on, std::string label, std::uint64_t now_unix) {
    {
        const std::lock_guard lock(mutex_);
        auto slot = find(key);
        if (slot == slots_.end()) slot = slots_.insert(slots_.end(), Slot{});
        // The whole entry is replaced, error included, but the count lives in the slot, so a
        // second begin of the same key adds to it.
        slot->entry = Entry{std::move(key), std::move(shown_on), std::move(label), now_unix, std::nullopt, false};
        ++slot->under_way;
    }
    // Waiters of different keys and of the idle state share this condition variable, so all must
    // be woken.
    changed_.notify_all();
}

void RemovalBoard::finish(std::string_view key, const Status& outcome) {
    {
        const std::lock_guard lock(mutex_);
        const auto slot = find(key);
        if (slot == slots_.end()) return;
        if (slot->under_way > 0) --slot->under_way;
        if (!outcome) slot->entry.error = outcome.error();
        // With two removals of a key running, the first success only lowers the count; if either
        // one failed, the slot stays with its error.
        if (slot->under_way == 0 && !slot->entry.error) slots_.erase(slot);
        // Slots with a count of 0 are failed ones here, so the 33rd pushes out the first in the
        // list; running removals are not dropped.
        for (auto failed = std::ranges::count_if(slots_, [](const Slot& s) { return s.under_way == 0; });
             failed > static_cast<std::ptrdiff_t>(kMaxFailed); --failed)
            slots_.erase(std::ranges::find_if(slots_, [](const Slot& s) { return s.under_way == 0; }));
    }
    changed_.notify_all();
}

bool RemovalBoard::removing(std::string_view key) const {
    const std::lock_guard lock(mutex_);
    return under_way(key);
}

std::vector<RemovalBoard::Entry> RemovalBoard::entries() const {
    const std::lock_guard lock(mutex_);
    std::vector<Entry> out;
    out.reserve(slots_.size());
    for (const Slot& slot : slots_) {
        out.push_back(slot.entry);
        // The flag is set only in the copy handed out; inside the board the slot's count is what
        // tells.
        out.back().under_way = slot.under_way > 0;
    }
    return out;
}

bool RemovalBoard::wait_unless_removed(std::string_view key, std::chrono::milliseconds duration) const {
    std::unique_lock lock(mutex_);
    // The condition is tested before sleeping, so a removal already running returns true at once;
    // running out of time gives false.
    return changed_.wait_for(lock, duration, [&] { return under_way(key); });
}

void RemovalBoard::wait_until_idle() const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !any_under_way(); });
}

}  // namespace castellavor
