#pragma once

#include "backups/backup_transfer.hpp"
#include "util/result.hpp"

#include <string>

namespace castellavor {

// Clears what the uploads of interrupted runs (close_interrupted_backup_runs) left on their
// targets, one run after another (remove_cut_upload_leftovers). What cannot be removed is
// reported instead, on the run and its job, with the archive's name, so that the operator can
// remove it; either way it is not tried again. Only a database failure is returned.
Status clear_interrupted_backup_uploads(const std::string& database_path, const BackupTransferLimits& limits = {});

}  // namespace castellavor
