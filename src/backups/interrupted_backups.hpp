#pragma once

#include "backups/backup_transfer.hpp"
#include "util/result.hpp"

#include <string>

namespace castellavor {

// Settles the uploads of interrupted runs (close_interrupted_backup_runs) on their targets, one
// run after another: what an upload left unfinished goes (remove_unfinished_upload), and a copy
// that arrived whole under the archive's own name is recorded like any uploaded copy, so that
// retention counts it. What cannot be settled is reported instead, on the run and its job, with
// the archive's name, so that the operator can see to it; either way it is not tried again. Only
// a database failure is returned.
Status clear_interrupted_backup_uploads(const std::string& database_path, const BackupTransferLimits& limits = {});

}  // namespace castellavor
