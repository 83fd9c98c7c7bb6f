#pragma once

#include "storage/service_record.hpp"
#include "backups/backup_transfer.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace castellavor {

// `now` plus the kind's unit ("minute" 60 s, "hour" 3600 s, anything else a day, compared
// exactly) times the value (0 counts as 1), held at the largest value instead of overflowing.
std::uint64_t next_backup_run_at(std::string_view schedule_kind, std::uint32_t schedule_value, std::uint64_t now);

// Who started a run, as its row records it.
inline constexpr std::string_view kBackupStartedByPanel = "panel";
inline constexpr std::string_view kBackupStartedBySchedule = "schedule";

// A run that reached at least one target.
struct BackupRunOutcome {
    std::string message;  // as the job's row records it
    std::string failed;   // each target that did not get or keep the copy, with why; empty when none
    std::string notes;    // what did not go into the archive as it was; empty when everything did
};

// Runs one backup job to its end in the calling thread: packs exactly the chosen sources into
// one archive (the node's database as a consistent copy), uploads it to every linked enabled
// target, keeps the job's retention count of copies on each (older copies go only after the
// new one arrived), records each copy, writes every target's outcome, and removes the local
// archive. Every run of a job that exists, however it ends, writes the job's row (outcome,
// run time, next due time one interval on) and a row of its own.
// Ok when at least one target received the archive; otherwise the error.
Result<BackupRunOutcome> run_backup_job(const ServiceRecord& context, std::int64_t job_id,
                                        const BackupTransferLimits& limits = {},
                                        std::string_view started_by = kBackupStartedByPanel);

}  // namespace castellavor
