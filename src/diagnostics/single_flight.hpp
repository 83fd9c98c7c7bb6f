#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>

namespace castellavor {

// One run of a piece of work on behalf of every caller that asks while it is under way: they
// wait for it and get a copy of its result instead of starting a run each. Nothing is kept once
// a run ends; the next caller starts afresh. The holder's state is only synchronisation, so it
// can be shared through a const reference.
template <class T>
class SingleFlight {
public:
    T run(const std::function<T()>& work) const {
        std::unique_lock<std::mutex> hold(mutex_);
        if (running_) {
            std::shared_future<T> shared = *running_;
            ++waiting_;
            hold.unlock();
            return shared.get();
        }
        std::promise<T> promise;
        running_ = promise.get_future().share();
        hold.unlock();
        std::optional<T> result;
        try {
            result.emplace(work());
        } catch (...) {
            finish();
            promise.set_exception(std::current_exception());
            throw;
        }
        finish();
        promise.set_value(*result);
        return std::move(*result);
    }

    // Callers that joined the run under way (0 when none is).
    std::size_t waiting() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return waiting_;
    }

private:
    void finish() const {
        std::lock_guard<std::mutex> hold(mutex_);
        running_.reset();
        waiting_ = 0;
    }

    mutable std::mutex mutex_;
    mutable std::optional<std::shared_future<T>> running_;
    mutable std::size_t waiting_ = 0;
};

}  // namespace castellavor
