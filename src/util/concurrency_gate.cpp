/*
 * Counts holders under one mutex: enter sleeps until a slot is free, and the Pass it returns calls
 * leave when destroyed, which wakes one waiter.
 */
#include "util/concurrency_gate.hpp"

#include <algorithm>

namespace castellavor {

// With zero slots the wait in enter could never succeed.
ConcurrencyGate::ConcurrencyGate(std::size_t slots, std::function<void()> when_idle)
    : slots_(std::max<std::size_t>(slots, 1)), when_idle_(std::move(when_idle)) {}

std::optional<ConcurrencyGate::Pass> ConcurrencyGate::enter(std::chrono::milliseconds wait_limit) {
    std::unique_lock lock(mutex_);
    if (!freed_.wait_for(lock, wait_limit, [this] { return inside_ < slots_; })) return std::nullopt;
    ++inside_;
    return std::optional<Pass>(std::in_place, *this);
}

std::size_t ConcurrencyGate::inside() const {
    std::lock_guard lock(mutex_);
    return inside_;
}

void ConcurrencyGate::leave() {
    bool idle = false;
    {
        std::lock_guard lock(mutex_);
        --inside_;
        // Decided under the lock, but when_idle_ runs after it, when a new holder may already be
        // inside.
        idle = inside_ == 0;
    }
    freed_.notify_one();
    if (idle && when_idle_) when_idle_();
}

}  // namespace castellavor
