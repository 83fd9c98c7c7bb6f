/*
 * Decides which password checks may run now and which must wait. A call to enter queues a Waiter
 * that lives on its own stack and runs grant; leave, called when a Pass is destroyed, lowers the
 * count and runs grant again. The counts, the waiter list and the arrival numbers share one mutex.
 * Only the idle work runs after that mutex is released.
 */
#include "util/password_check_lanes.hpp"

#include "util/heap_release.hpp"
#include "util/processors.hpp"

#include <algorithm>
#include <tuple>

namespace castellavor {

std::size_t PasswordCheckQueue::default_cores() { return usable_processors(); }

std::function<void()> PasswordCheckQueue::default_idle_work() { return release_free_heap_memory; }

// Eight cores give 8 places, 4 of them open to failing clients; one core gives 3 and 1. With three
// places or more, keeping one for proven clients still leaves room for others.
PasswordCheckQueue::PasswordCheckQueue(std::size_t cores, std::function<void()> when_idle)
    : places_(std::max<std::size_t>(cores, 3)),
      failing_places_(std::max<std::size_t>(cores / 2, 1)),
      when_idle_(std::move(when_idle)) {}

std::size_t PasswordCheckQueue::inside() const {
    std::lock_guard lock(mutex_);
    return inside_[0] + inside_[1] + inside_[2];
}

std::size_t PasswordCheckQueue::inside(CheckStanding standing) const {
    std::lock_guard lock(mutex_);
    return inside_[static_cast<std::size_t>(standing)];
}

std::size_t PasswordCheckQueue::waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

// Needs the mutex held. With 3 places and 2 clean checks running, a third clean claim is refused
// because 2 < 2 is false, while a proven one still gets in.
bool PasswordCheckQueue::fits(CheckStanding standing) const {
    const std::size_t proven = inside_[static_cast<std::size_t>(CheckStanding::Proven)];
    const std::size_t clean = inside_[static_cast<std::size_t>(CheckStanding::Clean)];
    const std::size_t failing = inside_[static_cast<std::size_t>(CheckStanding::Failing)];
    if (proven + clean + failing >= places_) return false;
    switch (standing) {
        case CheckStanding::Proven: return true;
        case CheckStanding::Clean: return clean + failing < places_ - 1;
        case CheckStanding::Failing: return clean + failing < places_ - 1 && failing < failing_places_;
    }
    return false;
}

void PasswordCheckQueue::grant() {
    while (!waiters_.empty()) {
        auto best = waiters_.end();
        CheckClaim best_claim;
        for (auto waiter = waiters_.begin(); waiter != waiters_.end(); ++waiter) {
            const CheckClaim claim = (*(*waiter)->claim)();
            if (!fits(claim.standing)) continue;
            // The tuple compares the enum's declaration order first, so reordering CheckStanding
            // would change who is served first.
            if (best == waiters_.end() || std::tuple(claim.standing, claim.weight, (*waiter)->arrival) <
                                              std::tuple(best_claim.standing, best_claim.weight, (*best)->arrival)) {
                best = waiter;
                best_claim = claim;
            }
        }
        if (best == waiters_.end()) return;
        Waiter* chosen = *best;
        waiters_.erase(best);
        ++inside_[static_cast<std::size_t>(best_claim.standing)];
        chosen->granted = best_claim.standing;
        // The waiter is on the stack of a thread blocked in enter. Notifying while the mutex is
        // held keeps that thread from returning and destroying the condition variable during the
        // call.
        chosen->granted_cv.notify_one();
    }
}

std::optional<PasswordCheckQueue::Pass> PasswordCheckQueue::enter(const std::function<CheckClaim()>& claim,
                                                                  std::chrono::milliseconds wait_limit) {
    const auto give_up = std::chrono::steady_clock::now() + wait_limit;
    std::unique_lock lock(mutex_);
    Waiter me{&claim, next_arrival_++, {}, std::nullopt};
    waiters_.push_back(&me);
    grant();
    while (!me.granted) {
        // A place granted just as the time ran out is kept: the waiter has then already left the
        // list and been counted.
        if (me.granted_cv.wait_until(lock, give_up) == std::cv_status::timeout && !me.granted) {
            waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &me));
            return std::nullopt;
        }
    }
    return std::optional<Pass>(std::in_place, *this, *me.granted);
}

void PasswordCheckQueue::leave(CheckStanding standing) {
    bool idle = false;
    {
        std::lock_guard lock(mutex_);
        --inside_[static_cast<std::size_t>(standing)];
        grant();
        idle = inside_[0] + inside_[1] + inside_[2] == 0;
    }
    if (idle && when_idle_) when_idle_();
}

}  // namespace castellavor
