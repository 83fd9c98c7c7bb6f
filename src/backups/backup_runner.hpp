#pragma once

#include "app/app_context.hpp"
#include "backups/backup_transfer.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace castellavor {

// `now` plus the kind's unit ("minute" 60 s, "hour" 3600 s, anything else a day, compared
// exactly) times the value (0 counts as 1), held at the largest value instead of overflowing.
std::uint64_t next_backup_run_at(std::string_view schedule_kind, std::uint32_t schedule_value, std::uint64_t now);

// Runs one backup job to its end in the calling thread: packs its sources into one archive,
// uploads it to every linked enabled target, keeps the job's retention count of copies on each
// (older copies go only after the new one arrived), records each copy, writes every target's and
// the job's outcome and next run time, and removes the local archive.
// Ok (the outcome text) when at least one target received the archive; otherwise the error,
// which the job's row also holds once the run got as far as writing it.
Result<std::string> run_backup_job(const AppContext& context, std::int64_t job_id,
                                   const BackupTransferLimits& limits = {});

}  // namespace castellavor
