#include "storage/database_stamp.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>

namespace castellavor {
namespace {

std::int64_t nanoseconds_of(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// An empty "-wal" or "-journal" holds nothing of the database. Every sqlite3 run creates an empty
// "-wal" on opening and removes it on closing, so a reader must not count as a write.
DatabaseStamp::File stamp_of(const std::string& path, bool side_file) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return {};
    if (side_file && info.st_size == 0) return {};
    return {true, info.st_dev, info.st_ino, info.st_size, nanoseconds_of(info.st_mtim), nanoseconds_of(info.st_ctim)};
}

}  // namespace

bool DatabaseStamp::settled() const {
    for (const File& file : files) {
        if (!file.exists) continue;
        const std::int64_t newest = std::max(file.modified_ns, file.changed_ns);
        // A time ahead of the clock (the clock was set back) never settles.
        if (newest > taken_ns - kSettleNs) return false;
    }
    return true;
}

DatabaseStamp read_database_stamp(const std::string& database_path) {
    DatabaseStamp stamp;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    stamp.taken_ns = nanoseconds_of(now);
    stamp.files = {stamp_of(database_path, false), stamp_of(database_path + "-wal", true),
                   stamp_of(database_path + "-journal", true)};
    return stamp;
}

}  // namespace castellavor
