#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>

namespace castellavor {

// What a write to the database changes, whoever writes it: which file each of the database,
// its "-wal" and its "-journal" is, with its size and its modification and change times (an
// empty "-wal" or "-journal" counts as absent).
struct DatabaseStamp {
    struct File {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        std::int64_t modified_ns = 0;
        std::int64_t changed_ns = 0;

        bool operator==(const File&) const = default;
    };

    std::array<File, 3> files;
    // When the stamp was taken (realtime clock, read just before the files).
    std::int64_t taken_ns = 0;

    // Equal files; when the stamp was taken does not count.
    bool same_files(const DatabaseStamp& other) const { return files == other.files; }

    // True when every time in the stamp lies at least `kSettleNs` before it was taken. File times
    // are only as fine as the kernel's clock tick (coarser on some filesystems), so a write in the
    // same tick as the last one, leaving the size as it was, can leave the stamp unchanged; once
    // the newest time is that far in the past, any later write carries a later time.
    bool settled() const;

    static constexpr std::int64_t kSettleNs = 1'000'000'000;
};

// Stats the three files (a missing one counts as such); never fails.
DatabaseStamp read_database_stamp(const std::string& database_path);

}  // namespace castellavor
