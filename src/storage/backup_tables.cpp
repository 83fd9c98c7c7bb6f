#include "storage/backup_tables.hpp"

#include "storage/row_reader.hpp"
#include "storage/sql_runner.hpp"
#include "util/clock.hpp"

namespace castellavor {
namespace {

std::string flag_sql(bool value) { return value ? "1" : "0"; }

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

}  // namespace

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
    return query_records(database_path,
                         "SELECT * FROM backup_records ORDER BY created_at_unix DESC, id DESC LIMIT " +
                             std::to_string(kRecentBackupRecords) + ";",
                         read_backup_record);
}

Status update_backup_target_status(const std::string& database_path, std::int64_t id, bool enabled,
                                   const std::string& last_status) {
    return execute_sql(database_path, "UPDATE backup_targets SET enabled = " + flag_sql(enabled) +
                                          ", last_status = " + sql_quote(last_status) +
                                          ", updated_at_unix = " + std::to_string(unix_now()) +
                                          " WHERE id = " + std::to_string(id) + ";");
}

Status update_backup_job_run(const std::string& database_path, std::int64_t id, bool enabled,
                             const std::string& last_status, std::uint64_t last_run_at_unix,
                             std::uint64_t next_run_at_unix) {
    return execute_sql(database_path, "UPDATE backup_jobs SET enabled = " + flag_sql(enabled) +
                                          ", last_status = " + sql_quote(last_status) +
                                          ", last_run_at_unix = " + std::to_string(last_run_at_unix) +
                                          ", next_run_at_unix = " + std::to_string(next_run_at_unix) +
                                          ", updated_at_unix = " + std::to_string(unix_now()) +
                                          " WHERE id = " + std::to_string(id) + ";");
}

}  // namespace castellavor
