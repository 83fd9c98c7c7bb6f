#pragma once

#include "util/result.hpp"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace castellavor {

// One value read from the database, kept with the mark it was read under (what told the database's
// state then). Callers whose mark does not fit share one build: at most one runs at a time, and
// those who arrived before it started take its result, since it read the database after they
// asked. A failed build, or one read without a mark, is never kept for later callers. So the kept
// value and one build in progress are all it ever holds.
template <class T, class Mark>
class SharedBuild {
public:
    using Value = std::shared_ptr<const T>;
    using Build = std::function<Result<T>()>;
    // A build that may reuse parts of the value built last (null when there is none), whatever
    // state it was read under; a failed build leaves the one before as the last.
    using BuildFrom = std::function<Result<T>(const Value& last)>;
    // Whether a value read under this mark is the database's value now.
    using Fits = std::function<bool(const Mark&)>;
    // The mark to read under, taken just before the build reads; none keeps the value from later callers.
    using MarkNow = std::function<std::optional<Mark>()>;

    SharedBuild() = default;
    SharedBuild(const SharedBuild&) = delete;
    SharedBuild& operator=(const SharedBuild&) = delete;

    Result<Value> get(const Fits& fits, const MarkNow& mark_now, const Build& build) const {
        return get(fits, mark_now, BuildFrom([&build](const Value&) { return build(); }));
    }

    Result<Value> get(const Fits& fits, const MarkNow& mark_now, const BuildFrom& build) const {
        std::unique_lock<std::mutex> hold(mutex_);
        const std::uint64_t ticket = next_ticket_++;
        for (;;) {
            if (entry_ && (ticket < entry_->first_ticket_after || (entry_->mark && fits(*entry_->mark))))
                return entry_->value;
            if (!building_) break;
            built_.wait(hold);
        }
        building_ = true;
        const std::uint64_t first_ticket_after = next_ticket_;
        const Value last = last_built_;
        hold.unlock();
        Entry fresh = run(mark_now, [&build, &last] { return build(last); }, first_ticket_after);
        hold.lock();
        if (fresh.value) last_built_ = *fresh.value;
        entry_ = std::move(fresh);
        building_ = false;
        built_.notify_all();
        return entry_->value;
    }

    // Builds run so far (for tests and the benchmark's counters).
    std::uint64_t builds() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return builds_;
    }

private:
    struct Entry {
        std::optional<Mark> mark;              // none: not kept for later callers
        std::uint64_t first_ticket_after = 0;  // callers with a lower ticket asked before the build read
        Result<Value> value;
    };

    Entry run(const MarkNow& mark_now, const Build& build, std::uint64_t first_ticket_after) const {
        Entry entry{std::nullopt, first_ticket_after, fail(std::string())};
        try {
            // Marked before reading: a write after this point changes the mark the next caller sees.
            std::optional<Mark> mark = mark_now();
            Result<T> built = build();
            if (built) {
                entry.value = std::make_shared<const T>(std::move(*built));
                entry.mark = std::move(mark);
            } else {
                entry.value = fail(built.error());
            }
        } catch (const std::exception& error) {
            entry.value = fail(std::string("failed to read the database: ") + error.what());
        }
        std::lock_guard<std::mutex> hold(mutex_);
        ++builds_;
        return entry;
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable built_;
    mutable std::optional<Entry> entry_;
    mutable Value last_built_;
    mutable bool building_ = false;
    mutable std::uint64_t next_ticket_ = 0;
    mutable std::uint64_t builds_ = 0;
};

}  // namespace castellavor
