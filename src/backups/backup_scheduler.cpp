#include "backups/backup_scheduler.hpp"

#include "storage/service_record.hpp"
#include "backups/backup_runner.hpp"
#include "backups/interrupted_backups.hpp"
#include "storage/backup_tables.hpp"
#include "storage/settings.hpp"
#include "util/clock.hpp"

#include <condition_variable>
#include <iostream>
#include <mutex>

namespace castellavor {

Status run_backup_scheduler_pass(const ServiceRecord& context, const BackupSchedulerOptions& options) {
    // Unreadable settings mean the database is not usable; no job runs then.
    if (auto settings = current_settings(context); !settings) return fail(settings.error());
    const std::uint64_t now = options.clock ? options.clock() : unix_now();
    // Before a due job runs again, what its cut run left goes.
    const Status cleared = clear_interrupted_backup_uploads(context.db_path, options.limits);
    auto jobs = list_backup_jobs(context.db_path);
    if (!jobs) return fail(jobs.error());
    for (const BackupJob& job : *jobs)
        if (job.enabled && job.next_run_at_unix <= now) (void)run_backup_job(context, job.id, options.limits, kBackupStartedBySchedule);
    return cleared;
}

void run_backup_scheduler(std::shared_ptr<ServiceRecord> context, BackupSchedulerOptions options, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    while (!stop.stop_requested()) {
        if (auto pass = run_backup_scheduler_pass(*context, options); !pass)
            std::cerr << "backup scheduler error: " << pass.error() << std::endl;
        std::unique_lock lock(mutex);
        // Waits out the whole pause (spurious wake-ups included) unless a stop comes.
        wake.wait_for(lock, stop, options.wake, [] { return false; });
    }
}

}  // namespace castellavor
