#pragma once

#include "util/recent_keys.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace castellavor {

// Where a client stands when its password check waits for a place, best first.
enum class CheckStanding : uint8_t {
    // It has signed in before: what an attacker cannot make in bulk. One place is kept for these.
    Proven,
    // No recent failure and no other attempt running at once.
    Clean,
    // Recent failures, or several attempts at once: what a flood of wrong passwords looks like,
    // fresh addresses included, from their second attempt on.
    Failing,
};

// A waiting check's claim, asked again whenever a place comes free, since the client's other
// attempts start and end meanwhile.
struct CheckClaim {
    CheckStanding standing = CheckStanding::Failing;
    // What the client has asked for lately: its attempts running and its recent failures. Fewer
    // go first within a standing, so the operator's single attempt passes a flood's many.
    uint32_t weight = 0;
};

// How many clients (throttle keys) that signed in with the right password are kept, and for how
// long after their last right sign-in: as long as a session lasts.
inline constexpr std::size_t kProvenClientsKept = 256;
inline constexpr std::chrono::seconds kProvenClientLifetime{30 * 24 * 3600};

// The places where password checks run. Each Argon2 check holds 19 MiB and a core, so at most one
// check per core runs at once (at least three), and their memory goes back to the system once a
// burst is over. One place is kept for proven clients; failing clients together hold at most half
// the places, so a flood of wrong passwords never takes every core; and when a place comes free it
// goes to the best waiting claim (proven, then clean, then failing; the lighter first; then the
// earlier), so a right sign-in waits at most for a check already running.
class PasswordCheckQueue {
public:
    explicit PasswordCheckQueue(std::size_t cores = default_cores(), std::function<void()> when_idle = default_idle_work());
    PasswordCheckQueue(const PasswordCheckQueue&) = delete;
    PasswordCheckQueue& operator=(const PasswordCheckQueue&) = delete;

    // A held place; leaving the scope frees it.
    class Pass {
    public:
        Pass(PasswordCheckQueue& queue, CheckStanding standing) : queue_(&queue), standing_(standing) {}
        Pass(Pass&& other) noexcept : queue_(std::exchange(other.queue_, nullptr)), standing_(other.standing_) {}
        Pass& operator=(Pass&&) = delete;
        Pass(const Pass&) = delete;
        ~Pass() {
            if (queue_) queue_->leave(standing_);
        }
        CheckStanding standing() const { return standing_; }

    private:
        PasswordCheckQueue* queue_;
        CheckStanding standing_;
    };

    // A place, or nothing when none came free for this claim within `wait_limit`. `claim` is
    // called under the queue's lock, from this thread or another's, while the call waits.
    std::optional<Pass> enter(const std::function<CheckClaim()>& claim, std::chrono::milliseconds wait_limit);

    std::size_t places() const { return places_; }
    // The most that failing clients hold at once.
    std::size_t failing_places() const { return failing_places_; }
    std::size_t inside() const;
    std::size_t inside(CheckStanding standing) const;
    std::size_t waiting() const;

    // Clients with a past right sign-in; the panel keeps them in its database across restarts.
    RecentKeys proven{kProvenClientsKept, kProvenClientLifetime};

private:
    struct Waiter {
        const std::function<CheckClaim()>* claim;
        uint64_t arrival;
        std::condition_variable granted_cv;
        std::optional<CheckStanding> granted;
    };

    static std::size_t default_cores();
    static std::function<void()> default_idle_work();
    bool fits(CheckStanding standing) const;
    // Under the lock: hands the free places to the best waiting claims that fit.
    void grant();
    void leave(CheckStanding standing);

    const std::size_t places_;
    const std::size_t failing_places_;
    const std::function<void()> when_idle_;
    mutable std::mutex mutex_;
    std::vector<Waiter*> waiters_;
    std::size_t inside_[3] = {0, 0, 0};
    uint64_t next_arrival_ = 0;
};

}  // namespace castellavor
