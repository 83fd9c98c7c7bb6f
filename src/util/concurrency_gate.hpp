#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace castellavor {

// Lets at most `slots` holders in at once; the others wait their turn, each up to its own limit.
// `when_idle` runs (outside the lock) each time the last holder leaves, so work whose memory
// piles up during a burst can hand it back once the burst is over.
class ConcurrencyGate {
public:
    explicit ConcurrencyGate(std::size_t slots, std::function<void()> when_idle = {});
    ConcurrencyGate(const ConcurrencyGate&) = delete;
    ConcurrencyGate& operator=(const ConcurrencyGate&) = delete;

    // A holder's place; leaving the scope frees it.
    class Pass {
    public:
        explicit Pass(ConcurrencyGate& gate) : gate_(&gate) {}
        Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
        Pass& operator=(Pass&&) = delete;
        Pass(const Pass&) = delete;
        ~Pass() {
            if (gate_) gate_->leave();
        }

    private:
        ConcurrencyGate* gate_;
    };

    // A place, or nothing when none came free within `wait_limit`.
    std::optional<Pass> enter(std::chrono::milliseconds wait_limit);

    std::size_t slots() const { return slots_; }
    std::size_t inside() const;

private:
    void leave();

    const std::size_t slots_;
    const std::function<void()> when_idle_;
    mutable std::mutex mutex_;
    std::condition_variable freed_;
    std::size_t inside_ = 0;
};

}  // namespace castellavor
