#pragma once

#include "backups/backup_transfer.hpp"
#include "storage/backup_tables.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace castellavor {

// Removes a job's oldest copies on one target, remote copy first and then its record, until at
// most `keep` records remain. Records of `spared_archive` (the copy just uploaded) are neither
// counted nor removed. A copy the target no longer has counts as removed; any other failed
// delete stops here with its text and keeps the record, so the table never forgets a copy that
// still takes room. Database errors are returned unchanged.
Status prune_backup_records(const std::string& database_path, std::int64_t job_id, const BackupTarget& target,
                            std::uint64_t keep, const BackupTransferLimits& limits = {},
                            std::string_view spared_archive = {});

}  // namespace castellavor
