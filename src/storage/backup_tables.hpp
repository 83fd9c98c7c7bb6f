#pragma once

#include "util/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace castellavor {

// Row records of the backup tables, fields in column order. The member initialisers are the
// fall-backs a reader takes for a missing or mistyped value. Every flag here is on only for
// exactly 1.

// Where archives are uploaded. password and the S3 keys are credentials sent on to the target.
struct BackupTarget {
    std::int64_t id = 0;
    std::string label;
    std::string protocol;
    std::string endpoint;
    std::uint16_t port = 0;
    std::string username;
    std::string password;
    std::string remote_path;
    std::string s3_bucket;
    std::string s3_region;
    std::string s3_endpoint;
    std::string s3_access_key;
    std::string s3_secret_key;
    bool enabled = false;
    std::string last_status;
    std::uint64_t created_at_unix = 0;
    std::uint64_t updated_at_unix = 0;

    bool operator==(const BackupTarget&) const = default;
};

// What is archived, how and when. source_paths is read from the column source_paths_json.
struct BackupJob {
    std::int64_t id = 0;
    std::string label;
    std::vector<std::string> source_paths;
    bool include_hidden = false;
    std::string compression_format = "tar.gz";
    std::string schedule_kind = "daily";
    std::uint32_t schedule_value = 1;
    std::uint32_t retention_count = 8;
    bool enabled = false;
    std::string last_status;
    std::uint64_t last_run_at_unix = 0;
    std::uint64_t next_run_at_unix = 0;
    std::uint64_t created_at_unix = 0;
    std::uint64_t updated_at_unix = 0;

    bool operator==(const BackupJob&) const = default;
};

// Links a job to a target it uploads to.
struct BackupJobTarget {
    std::int64_t id = 0;
    std::int64_t job_id = 0;
    std::int64_t target_id = 0;
    std::uint64_t created_at_unix = 0;

    bool operator==(const BackupJobTarget&) const = default;
};

// One uploaded archive on one target.
struct BackupRecord {
    std::int64_t id = 0;
    std::int64_t job_id = 0;
    std::int64_t target_id = 0;
    std::string archive_name;
    std::uint64_t archive_size_bytes = 0;
    std::string status;
    std::string remote_locator;
    std::uint64_t created_at_unix = 0;

    bool operator==(const BackupRecord&) const = default;
};

// One run of a job, whoever started it, whatever came of it.
struct BackupRun {
    std::int64_t id = 0;
    std::int64_t job_id = 0;
    std::string started_by;  // "schedule" or "panel"
    // "uploaded" (every target), "partial" (some) or "failed" once it ended; "running" before,
    // and "interrupted" when the service stopped first.
    std::string outcome;
    std::string message;     // the run's outcome or error text, as the job's row shows it
    std::string notes;       // files that changed while read, entries left out; one a line
    std::uint64_t started_at_unix = 0;
    std::uint64_t finished_at_unix = 0;
    std::string archive_name;  // once it is known
    // The target an upload is under way to, until the copy is recorded or what it left removed
    // (0: none). A stop leaves it set, so the next start knows where to look.
    std::int64_t uploading_target_id = 0;

    bool operator==(const BackupRun&) const = default;
};

inline constexpr std::string_view kBackupRunRunning = "running";
inline constexpr std::string_view kBackupRunInterrupted = "interrupted";
// An interrupted run's message, and its job's last status until another run ends.
inline constexpr std::string_view kBackupRunInterruptedMessage = "interrupted: the service stopped during this run";
// Follows it when what the run's upload left could not be removed; the details come after.
inline constexpr std::string_view kBackupLeftoversNotRemoved = "; leftovers not removed: ";

// How many runs a job keeps; older ones go as new ones come.
inline constexpr int kBackupRunsKeptPerJob = 100;

// How many records list_recent_backup_records gives at most.
inline constexpr int kRecentBackupRecords = 40;

// Targets, jobs and records list newest first (created_at_unix, then id, descending);
// links list in insertion order (id ascending).
Result<std::vector<BackupTarget>> list_backup_targets(const std::string& database_path);
Result<std::vector<BackupJob>> list_backup_jobs(const std::string& database_path);
Result<std::vector<BackupJobTarget>> list_backup_job_targets(const std::string& database_path);
Result<std::vector<BackupRecord>> list_recent_backup_records(const std::string& database_path);

// One job's copies on one target, oldest first (created_at_unix, then id, ascending).
Result<std::vector<BackupRecord>> list_backup_records_of(const std::string& database_path, std::int64_t job_id,
                                                         std::int64_t target_id);
// Inserts the record as given (its id is the table's).
Status insert_backup_record(const std::string& database_path, const BackupRecord& record);
Status delete_backup_record(const std::string& database_path, std::int64_t id);

// Adds a target with every field of the record but its id (the caller sets last_status and
// both times). Targets are never edited in place.
Status add_backup_target(const std::string& database_path, const BackupTarget& target);
// Drops the target's job links, then the target; its records and remote copies stay.
Status delete_backup_target(const std::string& database_path, std::int64_t id);

// Adds a job with every field of the record but its id and returns the new id; the insert and
// the id query run in one sqlite3 process, so the id is this insert's.
Result<std::int64_t> add_backup_job(const std::string& database_path, const BackupJob& job);
// Replaces the job's links by one row per target id, in order (duplicates kept), one statement
// each; the first failing statement stops, links written before it stay.
Status link_backup_job_targets(const std::string& database_path, std::int64_t job_id,
                               const std::vector<std::int64_t>& target_ids, std::uint64_t created_at_unix);
// Drops the job's links, its records, its runs, then the job; remote copies stay.
Status delete_backup_job(const std::string& database_path, std::int64_t id);

// A consistent copy of the whole database at `copy_path` (which must not exist yet), taken by
// sqlite3 in one read transaction while other connections go on writing.
Status copy_database(const std::string& database_path, const std::string& copy_path);

// Record an upload's or a run's outcome as the backup run decided it; stamp updated_at_unix.
Status update_backup_target_status(const std::string& database_path, std::int64_t id, bool enabled,
                                   const std::string& last_status);
// Adds the row of a run that starts now, outcome "running", and returns its id.
Result<std::int64_t> start_backup_run(const std::string& database_path, const BackupRun& run);
// Notes the upload a run is starting (target 0: none is under way any more).
Status note_backup_run_upload(const std::string& database_path, std::int64_t run_id, const std::string& archive_name,
                              std::int64_t target_id);
// Inserts the record of a copy that arrived and ends its run's note of the upload, in one
// transaction, so that a stop never leaves a recorded copy marked as under way.
Status record_backup_copy(const std::string& database_path, const BackupRecord& record, std::int64_t run_id);
// Writes a finished run in one transaction: the job's row (outcome, run time, next due time,
// enabled as given) and the run's own row (the started one, or a new one for id 0); the job's
// runs beyond the newest kBackupRunsKeptPerJob go.
Status record_backup_run(const std::string& database_path, const BackupRun& run, bool job_enabled,
                         std::uint64_t next_run_at_unix);
// For start-up, before any run begins: every run still "running" was cut by a stop. It becomes
// "interrupted" (finished when found, at `now`), and its job's row says so, with the run's start
// as its last run; the job's next due time stays, so a due job runs again.
Status close_interrupted_backup_runs(const std::string& database_path, std::uint64_t now);
// Interrupted runs whose upload was under way when the service stopped, oldest first.
Result<std::vector<BackupRun>> list_interrupted_backup_uploads(const std::string& database_path);
// Ends such a run's note of its upload. When something could not be removed, the run's message
// gains kBackupLeftoversNotRemoved and `leftovers` (what, where, why), and so does its job's last
// status unless another run has ended since.
Status settle_interrupted_backup_upload(const std::string& database_path, const BackupRun& run,
                                        const std::string& leftovers);
// The job's runs, newest first.
Result<std::vector<BackupRun>> list_backup_runs_of(const std::string& database_path, std::int64_t job_id);

Status update_backup_job_run(const std::string& database_path, std::int64_t id, bool enabled,
                             const std::string& last_status, std::uint64_t last_run_at_unix,
                             std::uint64_t next_run_at_unix);

}  // namespace castellavor
