#pragma once

#include "storage/shared_build.hpp"
#include "storage/stored_part_keys.hpp"

#include <optional>
#include <string>

namespace castellavor {

// One value read from the database, kept while the parts of the database it reads are unchanged
// (storage/stored_part_keys.hpp): writes to other tables, such as the history's upkeep, leave it
// kept; a write to a part it reads is seen by the next caller, whichever process wrote it.
template <class T>
class DatabaseCache {
public:
    using Value = typename SharedBuild<T, std::string>::Value;
    using Build = typename SharedBuild<T, std::string>::Build;
    using BuildFrom = typename SharedBuild<T, std::string>::BuildFrom;

    explicit DatabaseCache(StoredParts reads) : reads_(reads) {}

    // The value for the database as it is now. The keys are read before the build reads, so a
    // write in between leaves the value newer than its key and the next caller builds again,
    // never the other way round. Keys that cannot be read leave nothing to compare with: the
    // value is then built for the callers at hand and not kept.
    Result<Value> get(const StoredPartKeyReader& keys, const std::string& database_path, const Build& build) const {
        return get(keys, database_path, BuildFrom([&build](const Value&) { return build(); }));
    }

    // The same, for a build that may reuse parts of the value read last (storage/shared_build.hpp).
    Result<Value> get(const StoredPartKeyReader& keys, const std::string& database_path, const BuildFrom& build) const {
        std::optional<std::string> key;
        if (auto now = keys.current(database_path)) key = (*now)->key_of(reads_);
        return shared_.get([&key](const std::string& kept) { return key && kept == *key; },
                           [&key] { return key; }, build);
    }

    // Builds run so far (for tests).
    std::uint64_t builds() const { return shared_.builds(); }

private:
    const StoredParts reads_;
    SharedBuild<T, std::string> shared_;
};

}  // namespace castellavor
