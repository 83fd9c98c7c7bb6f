#pragma once

#include "storage/database_stamp.hpp"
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

// One value read from the database, kept while the database is unchanged. Callers that find it
// stale share one rebuild: at most one runs at a time, and those who arrived before it started
// take its result, since it read the database after they asked. A value is only kept for later
// callers when its stamp had settled (see DatabaseStamp::settled); a failed build is never kept.
// So the kept value and one build in progress are all it ever holds.
template <class T>
class DatabaseCache {
public:
    using Value = std::shared_ptr<const T>;
    using Build = std::function<Result<T>()>;

    DatabaseCache() = default;
    DatabaseCache(const DatabaseCache&) = delete;
    DatabaseCache& operator=(const DatabaseCache&) = delete;

    // The value for the database as it is now.
    Result<Value> get(const std::string& database_path, const Build& build) const {
        const DatabaseStamp seen = read_database_stamp(database_path);
        std::unique_lock<std::mutex> hold(mutex_);
        const std::uint64_t ticket = next_ticket_++;
        for (;;) {
            if (entry_ && (ticket < entry_->first_ticket_after || (entry_->reusable && entry_->stamp.same_files(seen))))
                return entry_->value;
            if (!building_) break;
            built_.wait(hold);
        }
        building_ = true;
        const std::uint64_t first_ticket_after = next_ticket_;
        hold.unlock();
        Entry fresh = run(database_path, build, first_ticket_after);
        hold.lock();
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
        DatabaseStamp stamp;
        bool reusable = false;
        std::uint64_t first_ticket_after = 0;  // callers with a lower ticket asked before the build read
        Result<Value> value;
    };

    Entry run(const std::string& database_path, const Build& build, std::uint64_t first_ticket_after) const {
        // Stamped before reading: a write after this point changes the stamp the next caller sees.
        Entry entry{read_database_stamp(database_path), false, first_ticket_after, fail(std::string())};
        try {
            Result<T> built = build();
            if (built) {
                entry.value = std::make_shared<const T>(std::move(*built));
                entry.reusable = entry.stamp.settled();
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
    mutable bool building_ = false;
    mutable std::uint64_t next_ticket_ = 0;
    mutable std::uint64_t builds_ = 0;
};

}  // namespace castellavor
