#include "backups/backup_runner.hpp"

#include "backups/backup_addresses.hpp"
#include "backups/backup_archive.hpp"
#include "backups/backup_retention.hpp"
#include "storage/backup_tables.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace castellavor {
namespace {

constexpr std::string_view kNoTarget = "no backup target is attached to this job";

struct Archive {
    std::string path;
    std::string name;
    std::uint64_t size_bytes = 0;
};

// What the visited targets came to.
struct RunTally {
    std::size_t uploaded = 0;
    std::vector<std::string> failures;
};

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string joined;
    for (const std::string& part : parts) {
        if (!joined.empty()) joined += separator;
        joined += part;
    }
    return joined;
}

std::string outcome_text(const RunTally& tally) {
    const std::string count = std::to_string(tally.uploaded);
    if (tally.failures.empty()) return "backup uploaded to " + count + " target(s)";
    if (tally.uploaded == 0) return join(tally.failures, " | ");
    return "uploaded to " + count + " target(s); failed: " + join(tally.failures, " | ");
}

// Older copies kept beside the new one, so that the job's retention count is met (at least the
// new copy stays).
std::uint64_t older_copies_to_keep(std::uint32_t retention_count) {
    return std::max<std::uint64_t>(retention_count, 1) - 1;
}

// Older copies kept when the target is full before the new one arrived: room for it, but never
// fewer than one copy, so a failing retry still leaves a backup behind.
std::uint64_t older_copies_to_keep_when_full(std::uint32_t retention_count) {
    return std::max<std::uint64_t>(retention_count, 3) - 2;
}

// A second of its own for each archive name: two runs starting in the same second (the
// scheduler's and a panel request, or two jobs whose labels give one slug) would otherwise name
// their archives alike and overwrite, then prune, each other's remote copies.
std::uint64_t archive_second(const std::string& slug_and_format, std::uint64_t now) {
    static std::mutex mutex;
    static std::map<std::string, std::uint64_t> last_used;
    const std::scoped_lock lock(mutex);
    const auto [entry, fresh] = last_used.try_emplace(slug_and_format, now);
    if (!fresh) entry->second = std::max(now, entry->second + 1);
    return entry->second;
}

// The job's linked targets in the targets' list order, each once.
Result<std::vector<BackupTarget>> selected_targets(const std::string& db, const std::vector<std::int64_t>& ids) {
    auto targets = list_backup_targets(db);
    if (!targets) return fail(targets.error());
    std::vector<BackupTarget> selected;
    for (BackupTarget& target : *targets)
        if (std::ranges::find(ids, target.id) != ids.end()) selected.push_back(std::move(target));
    return selected;
}

Result<std::string> upload_making_room(const std::string& db, const BackupJob& job, const BackupTarget& target,
                                       const Archive& archive, const BackupTransferLimits& limits) {
    auto locator = upload_backup_archive(target, archive.path, archive.name, limits);
    if (locator || !reports_full_remote(locator.error())) return locator;
    auto pruned = prune_backup_records(db, job.id, target, older_copies_to_keep_when_full(job.retention_count), limits);
    if (!pruned) return fail(pruned.error());
    return upload_backup_archive(target, archive.path, archive.name, limits);
}

// One enabled target: upload, record, then retention; the target's row gets the outcome.
void back_up_to_target(const std::string& db, const BackupJob& job, const BackupTarget& target,
                       const Archive& archive, const BackupTransferLimits& limits, RunTally& tally) {
    auto locator = upload_making_room(db, job, target, archive, limits);
    if (!locator) {
        (void)update_backup_target_status(db, target.id, target.enabled, locator.error());
        tally.failures.push_back(target.label + ": " + locator.error());
        return;
    }
    (void)insert_backup_record(db, BackupRecord{.job_id = job.id,
                                                .target_id = target.id,
                                                .archive_name = archive.name,
                                                .archive_size_bytes = archive.size_bytes,
                                                .status = "uploaded",
                                                .remote_locator = *locator,
                                                .created_at_unix = unix_now()});
    ++tally.uploaded;
    std::string status = "uploaded";
    auto pruned = prune_backup_records(db, job.id, target, older_copies_to_keep(job.retention_count), limits,
                                       archive.name);
    if (!pruned) {
        status = "uploaded; retention failed: " + pruned.error();
        tally.failures.push_back(target.label + ": retention failed: " + pruned.error());
    }
    (void)update_backup_target_status(db, target.id, true, status);
}

// Steps that stop the run before anything is uploaded leave the job's row as it was.
Result<RunTally> archive_and_upload(const AppContext& context, const BackupJob& job,
                                    const std::vector<BackupTarget>& targets, const BackupTransferLimits& limits) {
    auto run_directory = create_backup_run_directory(backup_archive_directory(context.state_path));
    if (!run_directory) return fail(run_directory.error());
    Archive archive;
    const std::uint64_t second = archive_second(backup_archive_slug(job.label) + "." + job.compression_format, unix_now());
    archive.name = backup_archive_name(job.label, second, job.compression_format);
    archive.path = join_path(run_directory->path(), archive.name);
    auto sources = backup_source_paths(job);
    if (!sources) return fail(sources.error());
    auto size = build_backup_archive(job, archive.path, *sources);
    if (!size) return fail(size.error());
    archive.size_bytes = *size;

    RunTally tally;
    for (const BackupTarget& target : targets) {
        if (!target.enabled) tally.failures.push_back(target.label + ": disabled");
        else back_up_to_target(context.db_path, job, target, archive, limits, tally);
    }
    return tally;  // the run directory and the archive in it go here
}

}  // namespace

std::uint64_t next_backup_run_at(std::string_view schedule_kind, std::uint32_t schedule_value, std::uint64_t now) {
    const std::uint64_t unit = schedule_kind == "minute" ? 60 : schedule_kind == "hour" ? 3600 : 86400;
    const std::uint64_t step = unit * std::max<std::uint64_t>(schedule_value, 1);  // at most 86400 * 2^32
    const std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
    return now > largest - step ? largest : now + step;
}

Result<std::string> run_backup_job(const AppContext& context, std::int64_t job_id, const BackupTransferLimits& limits) {
    const std::string& db = context.db_path;
    auto jobs = list_backup_jobs(db);
    if (!jobs) return fail(jobs.error());
    const auto job = std::ranges::find(*jobs, job_id, &BackupJob::id);
    if (job == jobs->end()) return fail("backup job was not found");

    auto links = list_backup_job_targets(db);
    if (!links) return fail(links.error());
    std::vector<std::int64_t> target_ids;
    for (const BackupJobTarget& link : *links)
        if (link.job_id == job->id) target_ids.push_back(link.target_id);
    if (target_ids.empty()) {
        const std::uint64_t next = next_backup_run_at(job->schedule_kind, job->schedule_value, unix_now());
        (void)update_backup_job_run(db, job->id, job->enabled, std::string(kNoTarget), job->last_run_at_unix, next);
        return fail(std::string(kNoTarget));
    }

    auto targets = selected_targets(db, target_ids);
    if (!targets) return fail(targets.error());
    if (targets->empty()) return fail("selected backup targets could not be loaded");

    auto tally = archive_and_upload(context, *job, *targets, limits);
    if (!tally) return fail(tally.error());

    const std::uint64_t finished = unix_now();
    const std::string outcome = outcome_text(*tally);
    (void)update_backup_job_run(db, job->id, job->enabled, outcome, finished,
                                next_backup_run_at(job->schedule_kind, job->schedule_value, finished));
    if (tally->uploaded == 0) return fail(outcome);
    return outcome;
}

}  // namespace castellavor
