#include "backups/interrupted_backups.hpp"

#include "storage/backup_tables.hpp"
#include "util/clock.hpp"

#include <algorithm>

namespace castellavor {
namespace {

// Settles one run's cut upload on its target: the unfinished part goes, a whole copy under the
// archive's own name is recorded (it arrived just before the stop, before its record). Returns
// what could not be settled, where and why; "" when nothing is left to do.
Result<std::string> settle_cut_upload(const std::string& database_path, const BackupRun& run,
                                      const std::vector<BackupTarget>& targets, const BackupTransferLimits& limits) {
    const auto target = std::ranges::find(targets, run.uploading_target_id, &BackupTarget::id);
    if (target == targets.end())
        return run.archive_name + " on backup target " + std::to_string(run.uploading_target_id) +
               ", which no longer exists";
    std::string left;
    if (auto removed = remove_unfinished_upload(*target, run.archive_name, limits); !removed)
        left = "the unfinished copy of " + run.archive_name + " on " + target->label + " was not removed: " + removed.error();
    auto found = find_remote_backup_copy(*target, run.archive_name, limits);
    if (!found) {
        if (!left.empty()) left += "; ";
        left += "the copy of " + run.archive_name + " on " + target->label + " could not be looked for: " + found.error();
    } else if (*found) {
        const BackupRecord record{.job_id = run.job_id,
                                  .target_id = target->id,
                                  .archive_name = run.archive_name,
                                  .archive_size_bytes = (*found)->size_bytes,
                                  .status = "uploaded",
                                  .remote_locator = (*found)->locator,
                                  // When its run made it, as an upload that ended would have recorded it.
                                  .created_at_unix = run.started_at_unix != 0 ? run.started_at_unix : unix_now()};
        // The record and the end of the run's note of its upload go in together.
        if (auto recorded = record_backup_copy(database_path, record, run.id); !recorded) return fail(recorded.error());
    }
    return left;
}

}  // namespace

Status clear_interrupted_backup_uploads(const std::string& database_path, const BackupTransferLimits& limits) {
    auto runs = list_interrupted_backup_uploads(database_path);
    if (!runs) return fail(runs.error());
    if (runs->empty()) return ok();
    auto targets = list_backup_targets(database_path);
    if (!targets) return fail(targets.error());
    for (const BackupRun& run : *runs) {
        auto left = settle_cut_upload(database_path, run, *targets, limits);
        if (!left) return fail(left.error());
        if (auto settled = settle_interrupted_backup_upload(database_path, run, *left); !settled) return settled;
    }
    return ok();
}

}  // namespace castellavor
