#include "backups/backup_runner.hpp"

#include "backups/backup_addresses.hpp"
#include "backups/backup_archive.hpp"
#include "backups/backup_retention.hpp"
#include "storage/backup_tables.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace castellavor {
namespace {

constexpr std::string_view kNoTarget = "no backup target is attached to this job";
// What the job's row names of a note list, and how much of all notes the run's row keeps.
constexpr std::size_t kNotesNamed = 3;
constexpr std::size_t kNoteChars = 200;
constexpr std::size_t kNotesKeptChars = 65536;

struct Archive {
    std::string path;
    std::string name;
    std::uint64_t size_bytes = 0;
};

// What the visited targets came to, and what the archive programs reported.
struct RunTally {
    std::string archive_name;
    std::size_t uploaded = 0;
    std::vector<std::string> failures;
    std::vector<std::string> changed;
    std::vector<std::string> not_archived;
};

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string joined;
    for (const std::string& part : parts) {
        if (!joined.empty()) joined += separator;
        joined += part;
    }
    return joined;
}

// "a, b, c and 4 more".
std::string named_few(const std::vector<std::string>& items) {
    std::vector<std::string> named;
    for (std::size_t i = 0; i < std::min(items.size(), kNotesNamed); ++i)
        named.push_back(truncate_chars(items[i], kNoteChars));
    std::string text = join(named, ", ");
    if (items.size() > kNotesNamed) text += " and " + std::to_string(items.size() - kNotesNamed) + " more";
    return text;
}

// What did not go into the archive as it was, in short; empty when everything did.
std::string notes_text(const RunTally& tally) {
    std::vector<std::string> parts;
    if (!tally.changed.empty()) parts.push_back("changed while read: " + named_few(tally.changed));
    if (!tally.not_archived.empty()) parts.push_back("not archived: " + named_few(tally.not_archived));
    return join(parts, "; ");
}

std::string outcome_text(const RunTally& tally) {
    const std::string count = std::to_string(tally.uploaded);
    std::string text;
    if (tally.failures.empty()) text = "backup uploaded to " + count + " target(s)";
    else if (tally.uploaded == 0) text = join(tally.failures, " | ");
    else text = "uploaded to " + count + " target(s); failed: " + join(tally.failures, " | ");
    if (const std::string notes = notes_text(tally); !notes.empty()) text += "; " + notes;
    return text;
}

std::string run_notes(const RunTally& tally) {
    std::string notes;
    for (const std::string& path : tally.changed) notes += "changed while read: " + path + "\n";
    for (const std::string& entry : tally.not_archived) notes += "not archived: " + entry + "\n";
    return truncate_chars(sanitize_utf8(notes), kNotesKeptChars);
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
    if (selected.empty()) return fail("selected backup targets could not be loaded");
    return selected;
}

// One run as its steps share it.
struct RunScope {
    const std::string& db;
    const BackupJob& job;
    std::int64_t run_id;  // 0 when the run's row could not be added
    const BackupTransferLimits& limits;
};

UploadResult upload_making_room(const RunScope& run, const BackupTarget& target, const Archive& archive) {
    auto locator = upload_backup_archive(target, archive.path, archive.name, run.limits);
    if (locator || !locator.error().target_full) return locator;
    auto pruned = prune_backup_records(run.db, run.job.id, target,
                                       older_copies_to_keep_when_full(run.job.retention_count), run.limits);
    if (!pruned) return std::unexpected(UploadFailure{pruned.error()});
    return upload_backup_archive(target, archive.path, archive.name, run.limits);
}

// One enabled target: upload, record, then retention; the target's row gets the outcome. The
// run's row names the upload while it is under way, until the copy is recorded or what a failed
// upload left is removed (or reported in the failure).
void back_up_to_target(const RunScope& run, const BackupTarget& target, const Archive& archive, RunTally& tally) {
    (void)note_backup_run_upload(run.db, run.run_id, archive.name, target.id);
    auto locator = upload_making_room(run, target, archive);
    if (!locator) {
        (void)note_backup_run_upload(run.db, run.run_id, archive.name, 0);
        const std::string& error = locator.error().text;
        (void)update_backup_target_status(run.db, target.id, target.enabled, error);
        tally.failures.push_back(target.label + ": " + error);
        return;
    }
    (void)record_backup_copy(run.db,
                             BackupRecord{.job_id = run.job.id,
                                          .target_id = target.id,
                                          .archive_name = archive.name,
                                          .archive_size_bytes = archive.size_bytes,
                                          .status = "uploaded",
                                          .remote_locator = *locator,
                                          .created_at_unix = unix_now()},
                             run.run_id);
    ++tally.uploaded;
    std::string status = "uploaded";
    auto pruned = prune_backup_records(run.db, run.job.id, target, older_copies_to_keep(run.job.retention_count),
                                       run.limits, archive.name);
    if (!pruned) {
        status = "uploaded; retention failed: " + pruned.error();
        tally.failures.push_back(target.label + ": retention failed: " + pruned.error());
    }
    (void)update_backup_target_status(run.db, target.id, true, status);
}

// What the walk must leave out or replace: the run's own folders, and the node's database,
// which is archived as a consistent copy instead of a file being written.
ArchiveSelectionRules selection_rules(const BackupJob& job, const ServiceRecord& context, const BackupWorkspace& workspace) {
    ArchiveSelectionRules rules;
    rules.include_hidden = job.include_hidden;
    rules.excluded = workspace.own_folders();
    rules.database = identity_of(context.db_path);
    rules.database_folder = identity_of_parent(context.db_path);
    const std::string database_name = std::filesystem::path(context.db_path).filename().string();
    for (const char* suffix : {"-wal", "-shm", "-journal"}) rules.database_companion_names.push_back(database_name + suffix);
    return rules;
}

Result<RunTally> archive_and_upload(const ServiceRecord& context, const RunScope& run,
                                    const std::vector<BackupTarget>& targets) {
    const BackupJob& job = run.job;
    // Any other format would be packed as tar.gz under a name that says otherwise.
    if (!is_backup_compression_format(job.compression_format))
        return fail("backup compression format " + job.compression_format +
                    " is refused: an archive is made as tar.gz, tar.xz or zip; add the job again with one of them");
    auto sources = backup_source_paths(job);
    if (!sources) return fail(sources.error());
    auto workspace = BackupWorkspace::create(backup_archive_directory(context.state_path), *sources,
                                             backup_temporary_parent());
    if (!workspace) return fail(workspace.error());
    Archive archive;
    const std::uint64_t second = archive_second(backup_archive_slug(job.label) + "." + job.compression_format, unix_now());
    archive.name = backup_archive_name(job.label, second, job.compression_format);
    archive.path = join_path(workspace->work_dir(), archive.name);
    const ArchiveSelection selection = select_archive_entries(*sources, selection_rules(job, context, *workspace));
    auto built = build_backup_archive(job, archive.path, selection, context.db_path, workspace->work_dir());
    if (!built) return fail(built.error());
    archive.size_bytes = built->size_bytes;

    RunTally tally;
    tally.archive_name = archive.name;
    tally.changed = std::move(built->changed);
    tally.not_archived = selection.skipped;
    tally.not_archived.insert(tally.not_archived.end(), built->not_archived.begin(), built->not_archived.end());
    for (const BackupTarget& target : targets) {
        if (!target.enabled) tally.failures.push_back(target.label + ": disabled");
        else back_up_to_target(run, target, archive, tally);
    }
    return tally;  // the workspace and the archive in it go here
}

// Everything from the job's links to the last target; any error here is the run's outcome.
Result<RunTally> carry_out(const ServiceRecord& context, const RunScope& run) {
    const BackupJob& job = run.job;
    auto links = list_backup_job_targets(context.db_path);
    if (!links) return fail(links.error());
    std::vector<std::int64_t> target_ids;
    for (const BackupJobTarget& link : *links)
        if (link.job_id == job.id) target_ids.push_back(link.target_id);
    if (target_ids.empty()) return fail(std::string(kNoTarget));
    auto targets = selected_targets(context.db_path, target_ids);
    if (!targets) return fail(targets.error());
    return archive_and_upload(context, run, *targets);
}

}  // namespace

std::uint64_t next_backup_run_at(std::string_view schedule_kind, std::uint32_t schedule_value, std::uint64_t now) {
    const std::uint64_t unit = schedule_kind == "minute" ? 60 : schedule_kind == "hour" ? 3600 : 86400;
    const std::uint64_t step = unit * std::max<std::uint64_t>(schedule_value, 1);  // at most 86400 * 2^32
    const std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
    return now > largest - step ? largest : now + step;
}

Result<BackupRunOutcome> run_backup_job(const ServiceRecord& context, std::int64_t job_id,
                                        const BackupTransferLimits& limits, std::string_view started_by) {
    const std::uint64_t started = unix_now();
    auto jobs = list_backup_jobs(context.db_path);
    if (!jobs) return fail(jobs.error());
    const auto job = std::ranges::find(*jobs, job_id, &BackupJob::id);
    if (job == jobs->end()) return fail("backup job was not found");

    BackupRunOutcome outcome;
    BackupRun run;
    run.job_id = job->id;
    run.started_by = started_by;
    run.started_at_unix = started;
    // The row exists from the start, so that a stop during the run is known at the next start.
    run.id = start_backup_run(context.db_path, run).value_or(0);
    auto tally = carry_out(context, RunScope{context.db_path, *job, run.id, limits});
    run.finished_at_unix = unix_now();
    if (!tally) {
        run.outcome = "failed";
        run.message = sanitize_utf8(tally.error());
    } else {
        run.outcome = tally->failures.empty() ? "uploaded" : tally->uploaded > 0 ? "partial" : "failed";
        run.message = sanitize_utf8(outcome_text(*tally));
        run.notes = run_notes(*tally);
        run.archive_name = tally->archive_name;
        outcome.failed = sanitize_utf8(join(tally->failures, " | "));
        outcome.notes = sanitize_utf8(notes_text(*tally));
    }
    // Every run is due again one interval after it ended, whatever came of it.
    (void)record_backup_run(context.db_path, run, job->enabled,
                            next_backup_run_at(job->schedule_kind, job->schedule_value, run.finished_at_unix));
    if (run.outcome == "failed") return fail(run.message);
    outcome.message = std::move(run.message);
    return outcome;
}

}  // namespace castellavor
