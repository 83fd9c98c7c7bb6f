#pragma once

#include "storage/backup_tables.hpp"
#include "util/files.hpp"
#include "util/process.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace castellavor {

// "<data dir>/backups/archives", the data directory being the one that holds the state file
// ("./runtime" when the state path names no directory).
std::string backup_archive_directory(const std::string& state_path);

// A private directory for one run's archive inside the archive directory, removed with
// everything in it when the object goes. Archives may hold the database and system files, so
// the archive directory is 0700 and every run directory 0700 too; a run directory of its own
// also keeps two runs of one job in the same second from sharing an archive path.
Result<TemporaryDirectory> create_backup_run_directory(const std::string& archive_directory);

// The job's source paths, trimmed, blank ones dropped; each must exist.
// Errors: "backup job does not have any source path", "backup source does not exist: <path>".
Result<std::vector<std::string>> backup_source_paths(const BackupJob& job);

// The tar or zip command that packs the sources into the archive. A path beginning with "-"
// goes as "./<path>", so no path is read as an option.
ProcessRequest backup_archive_command(const BackupJob& job, const std::string& archive_path,
                                      const std::vector<std::string>& sources);

// Runs the archive command and leaves the archive readable by its owner only; returns its size
// (0 when it cannot be read).
Result<std::uint64_t> build_backup_archive(const BackupJob& job, const std::string& archive_path,
                                           const std::vector<std::string>& sources);

}  // namespace castellavor
