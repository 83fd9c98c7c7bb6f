/*
 * Keeps at most one worker thread, with busy_ under mutex_ deciding whether another may begin.
 * start sets the flag before the thread exists; the thread clears it when the work ends and wakes
 * the waiters on idle_.
 */
#include "util/background_turn.hpp"

#include <system_error>
#include <utility>

namespace castellavor {

BackgroundTurn::~BackgroundTurn() {
    wait_until_idle();
    if (thread_.joinable()) thread_.join();
}

bool BackgroundTurn::start(std::function<void()> work) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (busy_) return false;
    // The last turn's thread has finished its work; only its end is left to collect.
    if (thread_.joinable()) thread_.join();
    busy_ = true;
    try {
        thread_ = std::thread([this, work = std::move(work)] {
            try {
                work();
            } catch (...) {
            }
            // This is the thread's last use of mutex_, so a later start that finds busy_ false can
            // join it while holding the lock.
            std::lock_guard<std::mutex> done(mutex_);
            busy_ = false;
            idle_.notify_all();
        });
    } catch (const std::system_error&) {
        busy_ = false;
        return false;
    }
    return true;
}

bool BackgroundTurn::busy() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return busy_;
}

void BackgroundTurn::wait_until_idle() const {
    std::unique_lock<std::mutex> hold(mutex_);
    idle_.wait(hold, [this] { return !busy_; });
}

}  // namespace castellavor
