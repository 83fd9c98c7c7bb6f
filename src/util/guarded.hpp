#pragma once

#include "util/result.hpp"

#include <exception>
#include <mutex>
#include <string>
#include <utility>

namespace castellavor {

// A value behind a mutex that remembers when a holder left abnormally (by an exception):
// from then on every attempt to take it fails with the owner's error text, so nobody works
// on a value that may have been left half-changed.
template <class T>
class Guarded {
public:
    class Access {
    public:
        Access(Guarded& owner) : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
        Access(Access&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)),
              exceptions_(other.exceptions_) {}
        Access(const Access&) = delete;
        Access& operator=(const Access&) = delete;
        ~Access() {
            if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
        }
        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }

    private:
        Guarded* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    Guarded(std::string poisoned_error, T value = T{})
        : poisoned_error_(std::move(poisoned_error)), value_(std::move(value)) {}

    Result<Access> lock() {
        Access access(*this);
        if (poisoned_) return fail(poisoned_error_);
        return Result<Access>(std::in_place, std::move(access));
    }

    // Moves the value out whatever a failed holder left, once nobody else can reach it.
    T take_when_unshared() {
        std::lock_guard<std::mutex> hold(mutex_);
        return std::move(value_);
    }

private:
    std::mutex mutex_;
    bool poisoned_ = false;
    std::string poisoned_error_;
    T value_;
};

}  // namespace castellavor
