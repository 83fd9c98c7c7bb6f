/*
 * Trims one job's copies on one target by working from the front of its record list, so it relies
 * on that list being oldest first.
 */
#include "backups/backup_retention.hpp"

#include <algorithm>

namespace castellavor {

Status prune_backup_records(const std::string& database_path, std::int64_t job_id, const BackupTarget& target,
                            std::uint64_t keep, const BackupTransferLimits& limits,
                            std::string_view spared_archive) {
    auto records = list_backup_records_of(database_path, job_id, target.id);
    if (!records) return fail(records.error());
    std::erase_if(*records, [&](const BackupRecord& record) {
        return !spared_archive.empty() && record.archive_name == spared_archive;
    });
    // Returning here also keeps the unsigned subtraction below from wrapping.
    if (records->size() <= keep) return ok();
    // Five records with a keep of 2 give a surplus of 3, so indexes 0 to 2 go.
    const std::size_t surplus = records->size() - static_cast<std::size_t>(keep);
    for (std::size_t i = 0; i < surplus; ++i) {
        const BackupRecord& record = (*records)[i];
        auto deleted = delete_remote_backup_copy(target, record.archive_name, limits);
        if (!deleted) return deleted;
        if (auto forgotten = delete_backup_record(database_path, record.id); !forgotten) return forgotten;
    }
    return ok();
}

}  // namespace castellavor
