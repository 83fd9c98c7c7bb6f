#include "backups/interrupted_backups.hpp"

#include "storage/backup_tables.hpp"

#include <algorithm>

namespace castellavor {
namespace {

// What of the run's upload is still there, where, and why; "" once it is gone.
std::string remaining_leftovers(const BackupRun& run, const std::vector<BackupTarget>& targets,
                                const BackupTransferLimits& limits) {
    const auto target = std::ranges::find(targets, run.uploading_target_id, &BackupTarget::id);
    if (target == targets.end())
        return run.archive_name + " on backup target " + std::to_string(run.uploading_target_id) +
               ", which no longer exists";
    auto removed = remove_cut_upload_leftovers(*target, run.archive_name, limits);
    if (removed) return "";
    return run.archive_name + " on " + target->label + ": " + removed.error();
}

}  // namespace

Status clear_interrupted_backup_uploads(const std::string& database_path, const BackupTransferLimits& limits) {
    auto runs = list_interrupted_backup_uploads(database_path);
    if (!runs) return fail(runs.error());
    if (runs->empty()) return ok();
    auto targets = list_backup_targets(database_path);
    if (!targets) return fail(targets.error());
    for (const BackupRun& run : *runs) {
        const std::string leftovers = remaining_leftovers(run, *targets, limits);
        if (auto settled = settle_interrupted_backup_upload(database_path, run, leftovers); !settled) return settled;
    }
    return ok();
}

}  // namespace castellavor
