#pragma once

#include "storage/stamped_cache.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace castellavor {

// The parts of the database that kept answers read. An answer is kept while the parts it reads are
// unchanged, never while the file as a whole is: the history's upkeep writes its own tables every
// half second while it fills or gathers.
enum class StoredPart : unsigned {
    Settings = 1u << 0,
    Checks = 1u << 1,
    HistoryAliases = 1u << 2,
    Snapshots = 1u << 3,
};

class StoredParts {
public:
    constexpr StoredParts(StoredPart part) : bits_(static_cast<unsigned>(part)) {}
    constexpr StoredParts operator|(StoredParts other) const { return StoredParts(bits_ | other.bits_); }
    constexpr bool contains(StoredPart part) const { return (bits_ & static_cast<unsigned>(part)) != 0; }

private:
    constexpr explicit StoredParts(unsigned bits) : bits_(bits) {}
    unsigned bits_;
};

constexpr StoredParts operator|(StoredPart left, StoredPart right) { return StoredParts(left) | right; }

// One reading of every part's key: a text that changes whenever the part does, whoever writes it.
// The settings, checks and aliases are digests of their rows; the snapshots, which are only ever
// added (and trimmed from the oldest), are the count of ids ever given and the newest and oldest id.
struct StoredPartKeys {
    std::string settings;
    std::string checks;
    std::string history_aliases;
    std::string snapshots;

    // The keys of these parts together: equal texts mean the parts hold what they held.
    std::string key_of(StoredParts parts) const;
};

// Reads every part's key in one sqlite3 run.
Result<StoredPartKeys> read_stored_part_keys(const std::string& database_path);

// The keys for the database as it is now: read again only when its files changed, or changed too
// recently to tell (storage/stamped_cache.hpp). Shared by every kept answer of the service, so a
// write to the database costs one reading of the keys, however many answers are kept.
class StoredPartKeyReader {
public:
    Result<std::shared_ptr<const StoredPartKeys>> current(const std::string& database_path) const {
        return keys_.get(database_path, [&database_path] { return read_stored_part_keys(database_path); });
    }

    // Readings so far (for tests).
    std::uint64_t readings() const { return keys_.builds(); }

private:
    StampedCache<StoredPartKeys> keys_;
};

}  // namespace castellavor
