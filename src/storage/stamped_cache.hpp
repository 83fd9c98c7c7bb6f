#pragma once

#include "storage/database_stamp.hpp"
#include "storage/shared_build.hpp"

#include <string>

namespace castellavor {

// One value read from the database, kept while the database's files are unchanged. Any write
// changes them, the history's upkeep's too, so this suits only a value that is cheap to read
// again: the keys of what kept answers read (storage/stored_part_keys.hpp). A value is only kept
// for later callers when its stamp had settled (see DatabaseStamp::settled).
template <class T>
class StampedCache {
public:
    using Value = typename SharedBuild<T, DatabaseStamp>::Value;
    using Build = typename SharedBuild<T, DatabaseStamp>::Build;

    // The value for the database as it is now.
    Result<Value> get(const std::string& database_path, const Build& build) const {
        const DatabaseStamp seen = read_database_stamp(database_path);
        return shared_.get([&seen](const DatabaseStamp& kept) { return kept.same_files(seen); },
                           [&database_path]() -> std::optional<DatabaseStamp> {
                               DatabaseStamp stamp = read_database_stamp(database_path);
                               if (!stamp.settled()) return std::nullopt;
                               return stamp;
                           },
                           build);
    }

    // Reads run so far (for tests).
    std::uint64_t builds() const { return shared_.builds(); }

private:
    SharedBuild<T, DatabaseStamp> shared_;
};

}  // namespace castellavor
