#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace castellavor {

// Runs one piece of work at a time on a thread of its own, so whoever starts it never waits for
// it: a start while a turn is under way is refused, and a slow turn never piles up behind
// itself. The owner's end waits for a turn under way, so the work may use what the owner holds.
class BackgroundTurn {
public:
    BackgroundTurn() = default;
    BackgroundTurn(const BackgroundTurn&) = delete;
    BackgroundTurn& operator=(const BackgroundTurn&) = delete;
    ~BackgroundTurn();

    // False when a turn is under way or no thread could be had; the work then does not run.
    // An exception the work lets out ends its turn and goes no further.
    bool start(std::function<void()> work);

    bool busy() const;
    // Returns once no turn is under way.
    void wait_until_idle() const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable idle_;
    bool busy_ = false;
    std::thread thread_;
};

}  // namespace castellavor
