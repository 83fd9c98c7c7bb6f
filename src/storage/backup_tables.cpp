/*
 * Keeps backup targets, jobs, their links, records of copies and runs in SQLite, by building SQL
 * text for the runner. The list functions pass a row reader to query_records. A run is opened by
 * start_backup_run, marked by note_backup_run_upload, unmarked by record_backup_copy and closed by
 * record_backup_run. Runs still open are closed by close_interrupted_backup_runs;
 * list_interrupted_backup_uploads then finds those with a pending upload, and
 * settle_interrupted_backup_upload clears them. These steps share the column uploading_target_id,
 * where a value other than 0 names the target of an upload not yet settled.
 */
#include "storage/backup_tables.hpp"

#include "storage/row_reader.hpp"
#include "storage/sql_runner.hpp"
#include "util/clock.hpp"
#include "util/json_text.hpp"

#include <initializer_list>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {


// Only the two 64-bit types have an overload. A narrower integer such as the port would be
// ambiguous between them, which is why those values go through std::to_string directly.
std::string number_sql(std::int64_t value) { return std::to_string(value); }
std::string number_sql(std::uint64_t value) { return std::to_string(value); }

// Statements that run one by one; the first failure stops the rest.
Status execute_each(const std::string& database_path, std::initializer_list<std::string> statements) {
    // Each statement is a separate execute_sql call with no transaction around them, so what ran
    // before a failure stays done. Callers therefore list dependent rows first and the row they
    // point to last.
    for (const std::string& statement : statements)
        if (auto done = execute_sql(database_path, statement); !done) return done;
    return ok();
}

// Default members of BackupTarget serve as the fallback arguments, so a changed default in the
// struct reaches this reader without an edit here. The enabled flag has its own helper and takes
// no fallback from the struct.
BackupTarget read_backup_target(const SqlRow& row) {
    const BackupTarget fallback;
    return BackupTarget{
        .id = row_int64(row, "id", fallback.id),
        .label = row_text(row, "label", fallback.label),
        .protocol = row_text(row, "protocol", fallback.protocol),
        .endpoint = row_text(row, "endpoint", fallback.endpoint),
        .port = row_uint16(row, "port", fallback.port),
        .username = row_text(row, "username", fallback.username),
        .password = row_text(row, "password", fallback.password),
        .remote_path = row_text(row, "remote_path", fallback.remote_path),
        .s3_bucket = row_text(row, "s3_bucket", fallback.s3_bucket),
        .s3_region = row_text(row, "s3_region", fallback.s3_region),
        .s3_endpoint = row_text(row, "s3_endpoint", fallback.s3_endpoint),
        .s3_access_key = row_text(row, "s3_access_key", fallback.s3_access_key),
        .s3_secret_key = row_text(row, "s3_secret_key", fallback.s3_secret_key),
        .enabled = row_flag_one(row, "enabled"),
        .last_status = row_text(row, "last_status", fallback.last_status),
        .created_at_unix = row_uint64(row, "created_at_unix", fallback.created_at_unix),
        .updated_at_unix = row_uint64(row, "updated_at_unix", fallback.updated_at_unix),
    };
}

// Works like read_backup_target, with fallbacks from a default BackupJob. The source paths are the
// exception: they come from the JSON array text that add_backup_job writes into source_paths_json.
BackupJob read_backup_job(const SqlRow& row) {
    const BackupJob fallback;
    return BackupJob{
        .id = row_int64(row, "id", fallback.id),
        .label = row_text(row, "label", fallback.label),
        .source_paths = row_text_list(row, "source_paths_json"),
        .include_hidden = row_flag_one(row, "include_hidden"),
        .compression_format = row_text(row, "compression_format", fallback.compression_format),
        .schedule_kind = row_text(row, "schedule_kind", fallback.schedule_kind),
        .schedule_value = row_uint32(row, "schedule_value", fallback.schedule_value),
        .retention_count = row_uint32(row, "retention_count", fallback.retention_count),
        .enabled = row_flag_one(row, "enabled"),
        .last_status = row_text(row, "last_status", fallback.last_status),
        .last_run_at_unix = row_uint64(row, "last_run_at_unix", fallback.last_run_at_unix),
        .next_run_at_unix = row_uint64(row, "next_run_at_unix", fallback.next_run_at_unix),
        .created_at_unix = row_uint64(row, "created_at_unix", fallback.created_at_unix),
        .updated_at_unix = row_uint64(row, "updated_at_unix", fallback.updated_at_unix),
    };
}

BackupJobTarget read_backup_job_target(const SqlRow& row) {
    return BackupJobTarget{
        .id = row_int64(row, "id"),
        .job_id = row_int64(row, "job_id"),
        .target_id = row_int64(row, "target_id"),
        .created_at_unix = row_uint64(row, "created_at_unix"),
    };
}

BackupRecord read_backup_record(const SqlRow& row) {
    return BackupRecord{
        .id = row_int64(row, "id"),
        .job_id = row_int64(row, "job_id"),
        .target_id = row_int64(row, "target_id"),
        .archive_name = row_text(row, "archive_name"),
        .archive_size_bytes = row_uint64(row, "archive_size_bytes"),
        .status = row_text(row, "status"),
        .remote_locator = row_text(row, "remote_locator"),
        .created_at_unix = row_uint64(row, "created_at_unix"),
    };
}

// Shared by insert_backup_record and record_backup_copy. It leaves out the id, so SQLite assigns
// one and record.id is ignored, and it ends with a semicolon so that the text can stand alone or
// inside a longer script.
std::string insert_record_sql(const BackupRecord& record) {
    return "INSERT INTO backup_records (job_id, target_id, archive_name, archive_size_bytes, status, remote_locator,"
           " created_at_unix) VALUES (" +
           number_sql(record.job_id) + ", " + number_sql(record.target_id) + ", " + sql_quote(record.archive_name) +
           ", " + number_sql(record.archive_size_bytes) + ", " + sql_quote(record.status) + ", " +
           sql_quote(record.remote_locator) + ", " + number_sql(record.created_at_unix) + ");";
}

BackupRun read_backup_run(const SqlRow& row) {
    return BackupRun{
        .id = row_int64(row, "id"),
        .job_id = row_int64(row, "job_id"),
        .started_by = row_text(row, "started_by"),
        .outcome = row_text(row, "outcome"),
        .message = row_text(row, "message"),
        .notes = row_text(row, "notes"),
        .started_at_unix = row_uint64(row, "started_at_unix"),
        .finished_at_unix = row_uint64(row, "finished_at_unix"),
        .archive_name = row_text(row, "archive_name"),
        .uploading_target_id = row_int64(row, "uploading_target_id"),
    };
}

}  // namespace

// Newest first; the id decides between rows created in the same second. Columns are read by name,
// so their order in the table does not matter to SELECT *.
Result<std::vector<BackupTarget>> list_backup_targets(const std::string& database_path) {
    return query_records(database_path, "SELECT * FROM backup_targets ORDER BY created_at_unix DESC, id DESC;",
                         read_backup_target);
}

Result<std::vector<BackupJob>> list_backup_jobs(const std::string& database_path) {
    return query_records(database_path, "SELECT * FROM backup_jobs ORDER BY created_at_unix DESC, id DESC;",
                         read_backup_job);
}

Result<std::vector<BackupJobTarget>> list_backup_job_targets(const std::string& database_path) {
    return query_records(database_path, "SELECT * FROM backup_job_targets ORDER BY id ASC;", read_backup_job_target);
}

Result<std::vector<BackupRecord>> list_recent_backup_records(const std::string& database_path) {
    // Sorting comes before LIMIT, so the cut drops the oldest records across all jobs and targets
    // together.
    return query_records(database_path,
                         "SELECT * FROM backup_records ORDER BY created_at_unix DESC, id DESC LIMIT " +
                             std::to_string(kRecentBackupRecords) + ";",
                         read_backup_record);
}

// Oldest first, the reverse of list_recent_backup_records, and without a limit: the caller gets
// the complete set for this pair of job and target.
Result<std::vector<BackupRecord>> list_backup_records_of(const std::string& database_path, std::int64_t job_id,
                                                         std::int64_t target_id) {
    return query_records(database_path,
                         "SELECT * FROM backup_records WHERE job_id = " + number_sql(job_id) +
                             " AND target_id = " + number_sql(target_id) + " ORDER BY created_at_unix ASC, id ASC;",
                         read_backup_record);
}

Status insert_backup_record(const std::string& database_path, const BackupRecord& record) {
    return execute_sql(database_path, insert_record_sql(record));
}

Status delete_backup_record(const std::string& database_path, std::int64_t id) {
    return execute_sql(database_path, "DELETE FROM backup_records WHERE id = " + number_sql(id) + ";");
}

// Both timestamps and the status come from the caller, unlike in update_backup_target_status,
// which takes the time itself. The id in the struct is not used, and the new one is not returned.
Status add_backup_target(const std::string& database_path, const BackupTarget& target) {
    return execute_sql(
        database_path,
        "INSERT INTO backup_targets (label, protocol, endpoint, port, username, password, remote_path, s3_bucket,"
        " s3_region, s3_endpoint, s3_access_key, s3_secret_key, enabled, last_status, created_at_unix,"
        " updated_at_unix) VALUES (" +
            sql_quote(target.label) + ", " + sql_quote(target.protocol) + ", " + sql_quote(target.endpoint) + ", " +
            std::to_string(target.port) + ", " + sql_quote(target.username) + ", " + sql_quote(target.password) +
            ", " + sql_quote(target.remote_path) + ", " + sql_quote(target.s3_bucket) + ", " +
            sql_quote(target.s3_region) + ", " + sql_quote(target.s3_endpoint) + ", " +
            sql_quote(target.s3_access_key) + ", " + sql_quote(target.s3_secret_key) + ", " +
            sql_flag(target.enabled) + ", " + sql_quote(target.last_status) + ", " +
            number_sql(target.created_at_unix) + ", " + number_sql(target.updated_at_unix) + ");");
}

// Links go first: if the second statement fails, the target still exists without links and the
// call can be repeated, whereas the other order could leave links to a target that is gone.
Status delete_backup_target(const std::string& database_path, std::int64_t id) {
    return execute_each(database_path, {"DELETE FROM backup_job_targets WHERE target_id = " + number_sql(id) + ";",
                                        "DELETE FROM backup_targets WHERE id = " + number_sql(id) + ";"});
}

// Returns the id that SQLite gave the new row, which link_backup_job_targets needs as its job_id.
// The id in the struct is ignored, and no links are written here.
Result<std::int64_t> add_backup_job(const std::string& database_path, const BackupJob& job) {
    // The list is stored in one text column as a JSON array, so paths containing commas, quotes or
    // blanks keep their boundaries: the paths /a and /b,c become ["/a","/b,c"].
    const std::string paths = json_compact(nlohmann::json(job.source_paths));
    auto rows = query_sql_rows(
        database_path,
        "INSERT INTO backup_jobs (label, source_paths_json, include_hidden, compression_format, schedule_kind,"
        " schedule_value, retention_count, enabled, last_status, last_run_at_unix, next_run_at_unix,"
        " created_at_unix, updated_at_unix) VALUES (" +
            sql_quote(job.label) + ", " + sql_quote(paths) + ", " + sql_flag(job.include_hidden) + ", " +
            sql_quote(job.compression_format) + ", " + sql_quote(job.schedule_kind) + ", " +
            std::to_string(job.schedule_value) + ", " + std::to_string(job.retention_count) + ", " +
            sql_flag(job.enabled) + ", " + sql_quote(job.last_status) + ", " + number_sql(job.last_run_at_unix) +
            ", " + number_sql(job.next_run_at_unix) + ", " + number_sql(job.created_at_unix) + ", " +
            number_sql(job.updated_at_unix) + "); SELECT last_insert_rowid() AS id;");
    if (!rows) return fail(rows.error());
    // The trailing SELECT yields one row after a successful insert, so an empty result is reported
    // as an error instead of passing on an id of 0 as if it were real.
    if (rows->empty()) return fail("backup job id was not returned");
    return row_int64(rows->front(), "id");
}

// Replaces the whole set of links instead of adding to it. With links to 1 and 2 stored and
// target_ids holding 2 and 3, the job ends up linked to 2 and 3; an empty list leaves it with
// none.
Status link_backup_job_targets(const std::string& database_path, std::int64_t job_id,
                               const std::vector<std::int64_t>& target_ids, std::uint64_t created_at_unix) {
    // Old links must be gone before the inserts, or a target kept in the new list would be linked
    // twice or clash with its old row.
    if (auto cleared = execute_sql(database_path, "DELETE FROM backup_job_targets WHERE job_id = " + number_sql(job_id) + ";");
        !cleared)
        return cleared;
    for (std::int64_t target_id : target_ids) {
        auto linked = execute_sql(database_path,
                                  "INSERT INTO backup_job_targets (job_id, target_id, created_at_unix) VALUES (" +
                                      number_sql(job_id) + ", " + number_sql(target_id) + ", " +
                                      number_sql(created_at_unix) + ");");
        if (!linked) return linked;
    }
    return ok();
}

// The job row goes last, so after a failure part way the job is still there and the same call can
// finish the work. Only database rows are removed; the stored archives are not touched here.
Status delete_backup_job(const std::string& database_path, std::int64_t id) {
    return execute_each(database_path, {"DELETE FROM backup_job_targets WHERE job_id = " + number_sql(id) + ";",
                                        "DELETE FROM backup_records WHERE job_id = " + number_sql(id) + ";",
                                        "DELETE FROM backup_runs WHERE job_id = " + number_sql(id) + ";",
                                        "DELETE FROM backup_jobs WHERE id = " + number_sql(id) + ";"});
}

// VACUUM INTO writes a consistent, compacted copy while the source stays in use. SQLite refuses a
// destination file that already has content, so copy_path must name a new or empty file.
Status copy_database(const std::string& database_path, const std::string& copy_path) {
    return execute_sql(database_path, "VACUUM INTO " + sql_quote(copy_path) + ";");
}

// Writes the enabled flag along with the status, so a caller that only means to change the status
// has to pass the current flag. An id without a row changes nothing.
Status update_backup_target_status(const std::string& database_path, std::int64_t id, bool enabled,
                                   const std::string& last_status) {
    return execute_sql(database_path, "UPDATE backup_targets SET enabled = " + sql_flag(enabled) +
                                          ", last_status = " + sql_quote(last_status) +
                                          ", updated_at_unix = " + std::to_string(unix_now()) +
                                          " WHERE id = " + std::to_string(id) + ";");
}

// Touches the job row only and adds nothing to backup_runs; record_backup_run updates both in one
// transaction.
Status update_backup_job_run(const std::string& database_path, std::int64_t id, bool enabled,
                             const std::string& last_status, std::uint64_t last_run_at_unix,
                             std::uint64_t next_run_at_unix) {
    return execute_sql(database_path, "UPDATE backup_jobs SET enabled = " + sql_flag(enabled) +
                                          ", last_status = " + sql_quote(last_status) +
                                          ", last_run_at_unix = " + std::to_string(last_run_at_unix) +
                                          ", next_run_at_unix = " + std::to_string(next_run_at_unix) +
                                          ", updated_at_unix = " + std::to_string(unix_now()) +
                                          " WHERE id = " + std::to_string(id) + ";");
}

// Takes only the job, the starter and the start time from the run. The outcome is set to running,
// the message to empty and the finish time to 0, whatever the struct holds. The caller must keep
// the returned id in run.id, since record_backup_run would otherwise add a second row and leave
// this one running.
Result<std::int64_t> start_backup_run(const std::string& database_path, const BackupRun& run) {
    auto rows = query_sql_rows(
        database_path,
        "INSERT INTO backup_runs (job_id, started_by, outcome, message, started_at_unix, finished_at_unix) VALUES (" +
            number_sql(run.job_id) + ", " + sql_quote(run.started_by) + ", " + sql_quote(kBackupRunRunning) + ", '', " +
            number_sql(run.started_at_unix) + ", 0); SELECT last_insert_rowid() AS id;");
    if (!rows) return fail(rows.error());
    if (rows->empty()) return fail("backup run id was not returned");
    return row_int64(rows->front(), "id");
}

// Leaves a trace of the upload in the run row: should the process end before record_backup_copy
// clears it, the archive name and target are still there to look for leftovers.
Status note_backup_run_upload(const std::string& database_path, std::int64_t run_id, const std::string& archive_name,
                              std::int64_t target_id) {
    return execute_sql(database_path, "UPDATE backup_runs SET archive_name = " + sql_quote(archive_name) +
                                          ", uploading_target_id = " + number_sql(target_id) +
                                          " WHERE id = " + number_sql(run_id) + ";");
}

// Adding the record and clearing the upload mark are committed together. Split in two, an
// interruption between them could leave a recorded copy that still looks like an unfinished
// upload, or an unmarked upload without a record.
Status record_backup_copy(const std::string& database_path, const BackupRecord& record, std::int64_t run_id) {
    return execute_sql(database_path, "BEGIN IMMEDIATE;\n" + insert_record_sql(record) +
                                          "\nUPDATE backup_runs SET uploading_target_id = 0 WHERE id = " +
                                          number_sql(run_id) + ";\nCOMMIT;");
}

// Closes a run and brings its job up to date: the run's message becomes the job's last status, and
// its finish time the last run time. With run.id 0 it also serves a run that was never started
// through start_backup_run.
Status record_backup_run(const std::string& database_path, const BackupRun& run, bool job_enabled,
                         std::uint64_t next_run_at_unix) {
    const std::string job = number_sql(run.job_id);
    // REPLACE writes over the started row; a NULL id makes a new one.
    const std::string id = run.id == 0 ? "NULL" : number_sql(run.id);
    // REPLACE discards the old row, so every column is listed and taken from the struct; whatever
    // note_backup_run_upload stored survives only if run.archive_name carries it. The delete comes
    // after the insert so that the new row counts towards the limit: with a limit of 3 and ids 4,
    // 5, 6 and 7, row 4 goes. Other jobs' runs are left alone.
    return execute_sql(
        database_path,
        "BEGIN IMMEDIATE;\n"
        "UPDATE backup_jobs SET enabled = " + sql_flag(job_enabled) + ", last_status = " + sql_quote(run.message) +
            ", last_run_at_unix = " + number_sql(run.finished_at_unix) + ", next_run_at_unix = " +
            number_sql(next_run_at_unix) + ", updated_at_unix = " + number_sql(unix_now()) + " WHERE id = " + job +
            ";\n"
            "INSERT OR REPLACE INTO backup_runs (id, job_id, started_by, outcome, message, notes, started_at_unix,"
            " finished_at_unix, archive_name, uploading_target_id) VALUES (" + id + ", " + job + ", " +
            sql_quote(run.started_by) + ", " + sql_quote(run.outcome) + ", " + sql_quote(run.message) + ", " +
            sql_quote(run.notes) + ", " + number_sql(run.started_at_unix) + ", " + number_sql(run.finished_at_unix) +
            ", " + sql_quote(run.archive_name) + ", 0);\n"
            "DELETE FROM backup_runs WHERE job_id = " + job + " AND id NOT IN (SELECT id FROM backup_runs WHERE job_id = " +
            job + " ORDER BY id DESC LIMIT " + std::to_string(kBackupRunsKeptPerJob) + ");\n"
            "COMMIT;");
}

// Matches every run whose outcome is still running, with no check for one in progress, so it must
// be called while no backup is running. The upload marks are kept, because
// list_interrupted_backup_uploads searches for them afterwards.
Status close_interrupted_backup_runs(const std::string& database_path, std::uint64_t now) {
    const std::string running = sql_quote(kBackupRunRunning);
    const std::string message = sql_quote(kBackupRunInterruptedMessage);
    // The jobs must be updated first, as both subqueries look for running rows and the second
    // statement leaves none. The start time stands in for the unknown finish time: open runs
    // started at 100 and 160 give their job a last run of 160.
    return execute_sql(
        database_path,
        "BEGIN IMMEDIATE;\n"
        "UPDATE backup_jobs SET last_status = " + message +
            ", last_run_at_unix = (SELECT max(started_at_unix) FROM backup_runs WHERE job_id = backup_jobs.id AND"
            " outcome = " + running + "), updated_at_unix = " + number_sql(now) +
            " WHERE id IN (SELECT job_id FROM backup_runs WHERE outcome = " + running + ");\n"
            "UPDATE backup_runs SET outcome = " + sql_quote(kBackupRunInterrupted) + ", message = " + message +
            ", finished_at_unix = " + number_sql(now) + " WHERE outcome = " + running + ";\n"
            "COMMIT;");
}

// Finds rows only after close_interrupted_backup_runs has set the outcome. Settling a run sets its
// mark to 0, so it no longer appears here.
Result<std::vector<BackupRun>> list_interrupted_backup_uploads(const std::string& database_path) {
    return query_records(database_path,
                         "SELECT * FROM backup_runs WHERE outcome = " + sql_quote(kBackupRunInterrupted) +
                             " AND uploading_target_id != 0 ORDER BY id ASC;",
                         read_backup_run);
}

// Expects the run as list_interrupted_backup_uploads returned it, since the stored message is both
// extended and compared below. The leftovers text names what could not be removed, and is empty
// when there is nothing to report.
Status settle_interrupted_backup_upload(const std::string& database_path, const BackupRun& run,
                                        const std::string& leftovers) {
    const std::string where_run = " WHERE id = " + number_sql(run.id) + ";\n";
    // Nothing to report, so clearing the mark is enough and the messages stay as they are.
    if (leftovers.empty())
        return execute_sql(database_path, "UPDATE backup_runs SET uploading_target_id = 0" + where_run);
    const std::string message = sql_quote(run.message + std::string(kBackupLeftoversNotRemoved) + leftovers);
    // The job's status changes only while it still equals this run's old message. If a later run
    // has already written its own, that newer status stays and just the run row gets the longer
    // text.
    return execute_sql(database_path,
                       "BEGIN IMMEDIATE;\n"
                       "UPDATE backup_runs SET uploading_target_id = 0, message = " + message + where_run +
                           "UPDATE backup_jobs SET last_status = " + message + ", updated_at_unix = " +
                           number_sql(unix_now()) + " WHERE id = " + number_sql(run.job_id) +
                           " AND last_status = " + sql_quote(run.message) + ";\n"
                           "COMMIT;");
}

// Newest first by id, the same order by which record_backup_run decides which runs to keep.
Result<std::vector<BackupRun>> list_backup_runs_of(const std::string& database_path, std::int64_t job_id) {
    return query_records(database_path,
                         "SELECT * FROM backup_runs WHERE job_id = " + number_sql(job_id) + " ORDER BY id DESC;",
                         read_backup_run);
}

}  // namespace castellavor
