/*
 * Checks the storage of backups: targets, jobs, the links between them, copy records and runs,
 * plus the free reports. Rows are mostly planted with raw SQL when reading is tested, and written
 * through the storage functions when their effect is. A run moves from its started row through a
 * noted upload to a recorded copy and a finished outcome, or is closed as interrupted when a stop
 * cut it off. Many checks depend on list order, so times and ids are chosen to tie or disagree on
 * purpose.
 */
#include "storage/backup_tables.hpp"
#include "storage/free_reports.hpp"
#include "storage/schema.hpp"
#include "storage_fixture.hpp"
#include "util/clock.hpp"

#include <gtest/gtest.h>

namespace castellavor {
namespace {

using testing::StorageTest;

class BackupTablesTest : public StorageTest {
protected:
    void SetUp() override { ASSERT_TRUE(init_schema(db)); }

    // Keeps the order of the list, so one comparison covers both which rows came back and how they
    // were sorted.
    template <class Record>
    static std::vector<std::int64_t> ids(const std::vector<Record>& records) {
        std::vector<std::int64_t> out;
        for (const auto& record : records) out.push_back(record.id);
        return out;
    }
};

TEST_F(BackupTablesTest, EmptyTablesListAsEmptyLists) {
    EXPECT_TRUE(listed(list_backup_targets).empty());
    EXPECT_TRUE(listed(list_backup_jobs).empty());
    EXPECT_TRUE(listed(list_backup_job_targets).empty());
    EXPECT_TRUE(listed(list_recent_backup_records).empty());
    EXPECT_TRUE(listed(list_recent_free_reports).empty());
}

// The list runs from newest to oldest with the higher id first on equal times: ids 2 and 3 share
// time 20 and id 1 has 10, which gives 3, 2, 1. The enabled flag is true for exactly 1, so both 2
// and -1 read as disabled.
TEST_F(BackupTablesTest, TargetsReadEveryColumnAndEnableOnlyForOne) {
    raw_sql("INSERT INTO backup_targets (id, label, protocol, endpoint, port, username, password, remote_path,"
            " s3_bucket, s3_region, s3_endpoint, s3_access_key, s3_secret_key, enabled, last_status,"
            " created_at_unix, updated_at_unix) VALUES"
            " (1, 'ftp', 'ftp', 'ftp.example.org', 70000, 'u', 'p''w', '/b', '', '', '', '', '', 1, 'ok', 10, 11),"
            " (2, 'two', 's3', '', 0, '', '', 'k/', 'bk', 'eu', 'https://s3', 'AK', 'SK', 2, 'pending', 20, 20),"
            " (3, 'minus', 'sftp', '', 22, '', '', '', '', '', '', '', '', -1, 'pending', 20, 20);");
    const auto targets = listed(list_backup_targets);
    EXPECT_EQ(ids(targets), (std::vector<std::int64_t>{3, 2, 1}));
    ASSERT_EQ(targets.size(), 3u);
    // The port is cut to 16 bits, so the stored 70000 reads as 70000 - 65536 = 4464.
    EXPECT_EQ(targets[2], (BackupTarget{1, "ftp", "ftp", "ftp.example.org", 4464, "u", "p'w", "/b", "", "", "", "",
                                        "", true, "ok", 10, 11}));
    EXPECT_EQ(targets[1].s3_secret_key, "SK");
    EXPECT_FALSE(targets[1].enabled);
    EXPECT_FALSE(targets[0].enabled);
}

TEST_F(BackupTablesTest, JobsReadTheirSourcePathsAndFallBacks) {
    struct Case {
        std::string stored;
        std::vector<std::string> paths;
    };
    // Blanks and newlines around the JSON parts are accepted. Anything that isn't an array of
    // strings gives an empty list, and so does text after the closing bracket: the /etc in front
    // of the stray x is not kept as a partial result.
    const std::vector<Case> cases = {
        {R"(["/etc","/var/www"])", {"/etc", "/var/www"}},
        {" [ \"/etc\" ,\n \"/var/www\" ] ", {"/etc", "/var/www"}},
        {"", {}},
        {"null", {}},
        {"[1]", {}},
        {R"(["/etc"]x)", {}},
    };
    std::string sql;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string id = std::to_string(i + 1);
        std::string quoted;
        // Doubles single quotes, as an SQL text literal requires.
        for (char c : cases[i].stored) quoted += c == '\'' ? std::string("''") : std::string(1, c);
        // The creation time equals the id, which fixes the order in which the jobs are listed. The
        // columns left out here get the schema's defaults, which are checked below.
        sql += "INSERT INTO backup_jobs (id, label, source_paths_json, created_at_unix, updated_at_unix) VALUES (" +
               id + ", 'job" + id + "', '" + quoted + "', " + id + ", 0);";
    }
    raw_sql(sql);
    const auto jobs = listed(list_backup_jobs);
    ASSERT_EQ(jobs.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // With six cases, case 0 is the oldest job and sits at index 6 - 1 - 0 = 5.
        const BackupJob& job = jobs[cases.size() - 1 - i];  // newest first
        EXPECT_EQ(job.source_paths, cases[i].paths) << cases[i].stored;
        // Column defaults of the schema, read back as stored.
        EXPECT_EQ(job.compression_format, "tar.gz");
        EXPECT_EQ(job.schedule_kind, "daily");
        EXPECT_EQ(job.schedule_value, 1u);
        EXPECT_EQ(job.retention_count, 8u);
        EXPECT_TRUE(job.enabled);
        EXPECT_FALSE(job.include_hidden);
        EXPECT_EQ(job.last_status, "pending");
    }
}

// A value of the right type is kept even when it looks odd, whereas NULL, a wrong type, a negative
// number or a missing column takes the fallback.
TEST_F(BackupTablesTest, JobColumnsThatAreMissingOrOddTakeTheirFallBacks) {
    // Columns without a type let SQLite store the values unconverted; a typed text column would
    // have turned the 5 into text and hidden the case.
    raw_sql("DROP TABLE backup_jobs; CREATE TABLE backup_jobs (id, label, compression_format, schedule_value,"
            " include_hidden, created_at_unix);"
            "INSERT INTO backup_jobs VALUES (1, 'a', '', 0, 2, 1), (2, 'b', 5, -3, -1, 2), (3, 'c', NULL, NULL, 1, 3);"
            "DROP TABLE backup_targets; CREATE TABLE backup_targets (id, label, created_at_unix);"
            "INSERT INTO backup_targets VALUES (1, 'no enabled column', 1);");
    const auto jobs = listed(list_backup_jobs);
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_EQ(jobs[2].compression_format, "");  // an empty text stays empty
    // Zero is a valid unsigned number and stays, unlike the -3 of the second job, which becomes
    // the fallback 1.
    EXPECT_EQ(jobs[2].schedule_value, 0u);
    EXPECT_FALSE(jobs[2].include_hidden);
    EXPECT_EQ(jobs[1].compression_format, "tar.gz");
    EXPECT_EQ(jobs[1].schedule_value, 1u);
    EXPECT_FALSE(jobs[1].include_hidden);
    // A default-constructed job already holds the fallbacks, so setting the four fields that row c
    // supplies is enough to describe the expected result.
    BackupJob missing;
    missing.id = 3;
    missing.label = "c";
    missing.include_hidden = true;
    missing.created_at_unix = 3;
    EXPECT_EQ(jobs[0], missing);
    // These two literals pin the defaults themselves; the comparison above would still pass if the
    // struct and the reader changed together.
    EXPECT_EQ(jobs[0].schedule_kind, "daily");
    EXPECT_EQ(jobs[0].retention_count, 8u);

    const auto targets = listed(list_backup_targets);
    ASSERT_EQ(targets.size(), 1u);
    // A target without the column counts as disabled, so an incomplete table doesn't switch one
    // on.
    EXPECT_FALSE(targets[0].enabled);
}

// The times 30, 10, 20 disagree with the order of insertion, so sorting by time would show up as a
// wrong order here.
TEST_F(BackupTablesTest, LinksListInInsertionOrder) {
    raw_sql("INSERT INTO backup_job_targets (job_id, target_id, created_at_unix) VALUES (1, 2, 30), (1, 3, 10),"
            " (2, 2, 20);");
    const auto links = listed(list_backup_job_targets);
    ASSERT_EQ(links.size(), 3u);
    EXPECT_EQ(links[0], (BackupJobTarget{1, 1, 2, 30}));
    EXPECT_EQ(links[1], (BackupJobTarget{2, 1, 3, 10}));
    EXPECT_EQ(links[2], (BackupJobTarget{3, 2, 2, 20}));
}

TEST_F(BackupTablesTest, RecentRecordsAreTheNewestForty) {
    // 41 records: ids 1..41, times so that 40 and 41 tie and id 1 is the oldest.
    raw_sql("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 41)"
            " INSERT INTO backup_records (job_id, target_id, archive_name, archive_size_bytes, status,"
            " remote_locator, created_at_unix) SELECT 1, 2, 'a' || x || '.tar.gz', x * 10, 'uploaded', 'r/' || x,"
            " MIN(x, 40) FROM c;");
    const auto records = listed(list_recent_backup_records);
    ASSERT_EQ(records.size(), 40u);
    // MIN(x, 40) gives ids 40 and 41 the same time, and the higher id wins the tie. The limit of
    // forty then leaves out id 1, so the last one listed is id 2.
    EXPECT_EQ(records[0], (BackupRecord{41, 1, 2, "a41.tar.gz", 410, "uploaded", "r/41", 40}));
    EXPECT_EQ(records[1].id, 40);
    EXPECT_EQ(records.back().id, 2);
}

// Both rows start with an update time of 0, so a value at or above the moment noted here proves
// that the call stamped it. The quotes in the status texts must come back unchanged.
TEST_F(BackupTablesTest, OutcomesAreRecordedAndStamped) {
    raw_sql("INSERT INTO backup_targets (id, label, protocol, created_at_unix, updated_at_unix)"
            " VALUES (1, 't', 'ftp', 0, 0);"
            "INSERT INTO backup_jobs (id, label, source_paths_json, created_at_unix, updated_at_unix)"
            " VALUES (1, 'j', '[]', 0, 0);");
    const uint64_t before = unix_now();
    ASSERT_TRUE(update_backup_target_status(db, 1, false, "upload failed: it's gone"));
    ASSERT_TRUE(update_backup_job_run(db, 1, true, "success 'x'", 100, 200));
    // Job 99 doesn't exist. The call still succeeds, and the count at the end shows that it added
    // no row.
    ASSERT_TRUE(update_backup_job_run(db, 99, true, "nobody", 1, 2));

    const auto target = listed(list_backup_targets).at(0);
    EXPECT_FALSE(target.enabled);
    EXPECT_EQ(target.last_status, "upload failed: it's gone");
    EXPECT_GE(target.updated_at_unix, before);
    const auto job = listed(list_backup_jobs).at(0);
    EXPECT_TRUE(job.enabled);
    EXPECT_EQ(job.last_status, "success 'x'");
    EXPECT_EQ(job.last_run_at_unix, 100u);
    EXPECT_EQ(job.next_run_at_unix, 200u);
    EXPECT_GE(job.updated_at_unix, before);
    EXPECT_EQ(raw_scalar("SELECT COUNT(*) FROM backup_jobs;"), "1");
}

TEST_F(BackupTablesTest, TargetsAndJobsAreAddedLinkedAndDeletedWithTheirRows) {
    // The id 0 is a placeholder, as the database assigns the real one. The quote and the newline
    // in the password check that text is stored byte for byte.
    const BackupTarget target{0, "it's ftp", "ftp", "h", 21, "u", "p'w\n", "/b", "", "", "", "", "", true,
                              "pending", 5, 6};
    ASSERT_TRUE(add_backup_target(db, target));
    // Adding the same target again makes a second row, since nothing in it has to be unique. Both
    // have the same creation time, so id 1 is listed second.
    ASSERT_TRUE(add_backup_target(db, target));
    auto targets = listed(list_backup_targets);
    ASSERT_EQ(targets.size(), 2u);
    BackupTarget expected = target;
    expected.id = 1;
    // The times 5 and 6 come back as given: adding a target stores the caller's times and doesn't
    // stamp its own.
    EXPECT_EQ(targets[1], expected);

    BackupJob job;
    job.label = "nightly";
    job.source_paths = {"/etc", "/var/it's"};
    job.include_hidden = true;
    job.compression_format = "zip";
    job.schedule_kind = "minute";
    job.schedule_value = 5;
    job.retention_count = 3;
    job.enabled = true;
    job.last_status = "pending";
    job.next_run_at_unix = 300;
    job.created_at_unix = job.updated_at_unix = 7;
    auto first = add_backup_job(db, job);
    ASSERT_TRUE(first) << first.error();
    auto second = add_backup_job(db, job);
    ASSERT_TRUE(second);
    EXPECT_EQ(*first, 1);
    EXPECT_EQ(*second, 2);
    // Index 1 is the first job, because equal times put the higher id in front.
    BackupJob stored = listed(list_backup_jobs).at(1);
    job.id = 1;
    EXPECT_EQ(stored, job);
    EXPECT_EQ(raw_scalar("SELECT source_paths_json FROM backup_jobs WHERE id = 1;"), R"(["/etc","/var/it's"])");

    // Target 2 is named twice, and the call has to cope with that.
    ASSERT_TRUE(link_backup_job_targets(db, 1, {2, 1, 2}, 9));
    ASSERT_TRUE(link_backup_job_targets(db, 2, {1}, 9));
    ASSERT_TRUE(link_backup_job_targets(db, 1, {1, 2}, 10));  // replaces the job's links
    // The replaced links of job 1 get new ids, so they follow the link of job 2, which keeps its
    // time 9 because replacing touches one job's links. The inner query does the sorting, as
    // group_concat joins the rows in the order it receives them.
    EXPECT_EQ(raw_scalar("SELECT group_concat(job_id || ':' || target_id || '@' || created_at_unix, ' ') FROM"
                         " (SELECT * FROM backup_job_targets ORDER BY id);"),
              "2:1@9 1:1@10 1:2@10");

    for (std::int64_t job_id : {1, 2})
        ASSERT_TRUE(insert_backup_record(db, BackupRecord{0, job_id, 1, "a'.tar.gz", 10, "uploaded", "ftp://h/a", 3}));
    // Deleting target 2 takes away the link 1:2. What remains are the links of jobs 2 and 1 to
    // target 1, hence 1,1.
    ASSERT_TRUE(delete_backup_target(db, 2));
    EXPECT_EQ(raw_scalar("SELECT group_concat(target_id) FROM backup_job_targets;"), "1,1");
    // Deleting a job takes its links and copy records with it, while those of job 2 and the
    // targets themselves stay.
    ASSERT_TRUE(delete_backup_job(db, 1));
    EXPECT_EQ(ids(listed(list_backup_jobs)), (std::vector<std::int64_t>{2}));
    EXPECT_EQ(ids(listed(list_backup_targets)), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(raw_scalar("SELECT group_concat(job_id) FROM backup_job_targets;"), "2");
    EXPECT_EQ(raw_scalar("SELECT group_concat(job_id) FROM backup_records;"), "2");
}

TEST_F(BackupTablesTest, ARunWritesTheJobsRowAndItsOwnAndOnlyTheNewestRunsStay) {
    raw_sql("INSERT INTO backup_jobs (id, label, source_paths_json, last_run_at_unix, created_at_unix, updated_at_unix)"
            " VALUES (1, 'j', '[]', 5, 0, 0), (2, 'k', '[]', 5, 0, 0);");
    const uint64_t before = unix_now();
    const BackupRun failed{0, 1, "schedule", "failed", "backup source does not exist: /it's", "", 100, 110, "", 0};
    // One call adds the run and updates its job. The job's last run is the time the run finished,
    // 110, not its start at 100; the enabled flag and the next run come from the arguments.
    ASSERT_TRUE(record_backup_run(db, failed, false, 170));
    const auto job = listed(list_backup_jobs).at(1);
    EXPECT_EQ(job.id, 1);
    EXPECT_FALSE(job.enabled);
    EXPECT_EQ(job.last_status, "backup source does not exist: /it's");
    EXPECT_EQ(job.last_run_at_unix, 110u);
    EXPECT_EQ(job.next_run_at_unix, 170u);
    EXPECT_GE(job.updated_at_unix, before);
    auto runs = list_backup_runs_of(db, 1);
    ASSERT_TRUE(runs) << runs.error();
    BackupRun expected = failed;
    // The run was passed with id 0, which means a new row, and was given id 1.
    expected.id = 1;
    EXPECT_EQ(*runs, std::vector<BackupRun>{expected});

    // The newest runs of each job stay; another job's are not counted with them.
    ASSERT_TRUE(record_backup_run(db, BackupRun{0, 2, "panel", "uploaded", "k", "", 1, 1, "", 0}, true, 2));
    // Five more runs than the limit are added, all with the same times, so the ids decide which
    // are newest. Messages run 0 to run 4 are pruned together with the failed run from before,
    // leaving run 5 at the back of the list.
    for (int i = 0; i < kBackupRunsKeptPerJob + 5; ++i)
        ASSERT_TRUE(record_backup_run(db, BackupRun{0, 1, "panel", "partial", "run " + std::to_string(i),
                                                    "changed while read: /var/log/a\n", 200, 210, "", 0},
                                      true, 300));
    runs = list_backup_runs_of(db, 1);
    ASSERT_TRUE(runs);
    ASSERT_EQ(runs->size(), static_cast<std::size_t>(kBackupRunsKeptPerJob));
    EXPECT_EQ(runs->front().message, "run " + std::to_string(kBackupRunsKeptPerJob + 4));
    EXPECT_EQ(runs->back().message, "run 5");
    EXPECT_EQ(runs->front().notes, "changed while read: /var/log/a\n");
    // The run of job 2 has the earliest times of all, so it would be the first to go if the limit
    // were counted across jobs.
    EXPECT_EQ(list_backup_runs_of(db, 2)->size(), 1u);

    // A job's runs are deleted with it, so no history is left behind for an id without a job.
    ASSERT_TRUE(delete_backup_job(db, 1));
    EXPECT_EQ(raw_scalar("SELECT group_concat(DISTINCT job_id) FROM backup_runs;"), "2");
}

// A run's row exists from its start. One that a stop cut (still running at the next start)
// becomes interrupted, and so does its job's status; the upload it had under way is listed until
// it is settled, with a report when its leftovers could not be removed.
TEST_F(BackupTablesTest, RunsCutByAStopAreClosedAsInterrupted) {
    // Both jobs have creation time 0, so job 2 is at index 0 of the job list below and job 1 at
    // index 1.
    raw_sql("INSERT INTO backup_jobs (id, label, source_paths_json, last_status, last_run_at_unix, next_run_at_unix,"
            " created_at_unix, updated_at_unix) VALUES (1, 'cut', '[]', 'backup uploaded to 1 target(s)', 5, 60, 0, 0),"
            " (2, 'done', '[]', 'pending', 0, 60, 0, 0);");
    // Builds a run with its starting values and leaves the rest at the defaults. It is used both
    // to start the runs and as the base of the expected rows, to which the tests add what changed.
    const auto started = [](std::int64_t job, std::string by, std::uint64_t at) {
        BackupRun run;
        run.job_id = job;
        run.started_by = std::move(by);
        run.started_at_unix = at;
        return run;
    };
    auto cut = start_backup_run(db, started(1, "schedule", 40));
    auto done = start_backup_run(db, started(2, "panel", 41));
    ASSERT_TRUE(cut && done);
    // The note is written while the upload is under way, so after a stop the database still names
    // the archive and the target where leftovers may lie.
    ASSERT_TRUE(note_backup_run_upload(db, *cut, "cut-40.tar.gz", 7));
    ASSERT_TRUE(note_backup_run_upload(db, *done, "done-41.zip", 8));
    // A copy that arrived ends the note with its record.
    ASSERT_TRUE(record_backup_copy(db, BackupRecord{0, 2, 8, "done-41.zip", 3, "uploaded", "s3://b/done-41.zip", 42},
                                   *done));
    // Recording the copy has set the upload target of its run back to 0, while the run itself is
    // still running. The other run keeps target 7, as its upload never ended.
    EXPECT_EQ(raw_scalar("SELECT group_concat(id || ':' || outcome || ':' || uploading_target_id) FROM backup_runs;"),
              std::to_string(*cut) + ":running:7," + std::to_string(*done) + ":running:0");
    EXPECT_EQ(raw_scalar("SELECT count(*) FROM backup_records WHERE archive_name = 'done-41.zip';"), "1");
    // The finished run writes over its started row.
    BackupRun finished = started(2, "panel", 41);
    // With an id set, record_backup_run overwrites that row instead of adding one, which is why
    // the list of job 2 still holds a single run afterwards.
    finished.id = *done;
    finished.outcome = "uploaded";
    finished.message = "backup uploaded to 1 target(s)";
    finished.finished_at_unix = 43;
    finished.archive_name = "done-41.zip";
    ASSERT_TRUE(record_backup_run(db, finished, true, 100));
    EXPECT_EQ(*list_backup_runs_of(db, 2), std::vector<BackupRun>{finished});

    // Closes whatever is still marked running, with 500 as the finish time. The run of job 2 has
    // its outcome already and must stay as it is.
    ASSERT_TRUE(close_interrupted_backup_runs(db, 500));
    BackupRun interrupted = started(1, "schedule", 40);
    interrupted.id = *cut;
    interrupted.outcome = "interrupted";
    interrupted.message = kBackupRunInterruptedMessage;
    interrupted.finished_at_unix = 500;
    interrupted.archive_name = "cut-40.tar.gz";
    // The upload target survives the closing, because the clean-up still needs to know where to
    // look.
    interrupted.uploading_target_id = 7;
    EXPECT_EQ(*list_backup_runs_of(db, 1), std::vector<BackupRun>{interrupted});
    EXPECT_EQ(*list_backup_runs_of(db, 2), std::vector<BackupRun>{finished});
    const BackupJob job = listed(list_backup_jobs).at(1);
    EXPECT_EQ(job.last_status, kBackupRunInterruptedMessage);
    // An interrupted run counts from its start, 40, as there is no real finish time; the 5 from
    // the earlier run is replaced. The next run is not moved, so the job comes up again.
    EXPECT_EQ(job.last_run_at_unix, 40u);
    EXPECT_EQ(job.next_run_at_unix, 60u);  // still due
    EXPECT_EQ(listed(list_backup_jobs).at(0).last_status, "backup uploaded to 1 target(s)");
    // The finished run isn't listed: its outcome is uploaded and its upload target is 0.
    EXPECT_EQ(*list_interrupted_backup_uploads(db), std::vector<BackupRun>{interrupted});

    // Settled with a report: the run and its job say what remains; nothing is listed any more.
    ASSERT_TRUE(settle_interrupted_backup_upload(db, interrupted, "cut-40.tar.gz on ftp: it's stuck"));
    // The report is appended to the interrupted message instead of replacing it, and the same text
    // goes to the run and to its job.
    const std::string reported = std::string(kBackupRunInterruptedMessage) +
                                 "; leftovers not removed: cut-40.tar.gz on ftp: it's stuck";
    EXPECT_EQ(list_backup_runs_of(db, 1)->front().message, reported);
    EXPECT_EQ(listed(list_backup_jobs).at(1).last_status, reported);
    // Settling ends the listing even when leftovers remain, so the same upload isn't taken up
    // again.
    EXPECT_TRUE(list_interrupted_backup_uploads(db)->empty());
}

// Here the oldest comes first, the reverse of the overview lists, and equal times go by the lower
// id: 2 and 3 share time 20 and id 1 has 30, giving 2, 3, 1. Rows 4 and 5 are the oldest but
// belong to another target or another job.
TEST_F(BackupTablesTest, RecordsOfOneJobOnOneTargetListOldestFirst) {
    raw_sql("INSERT INTO backup_records (id, job_id, target_id, archive_name, status, created_at_unix) VALUES"
            " (1, 1, 1, 'c', 'uploaded', 30), (2, 1, 1, 'b', 'uploaded', 20), (3, 1, 1, 'b2', 'uploaded', 20),"
            " (4, 1, 2, 'x', 'uploaded', 1), (5, 2, 1, 'y', 'uploaded', 1);");
    auto records = list_backup_records_of(db, 1, 1);
    ASSERT_TRUE(records) << records.error();
    EXPECT_EQ(ids(*records), (std::vector<std::int64_t>{2, 3, 1}));
    // The id 0 is again replaced by the database, which gives 6 after the highest existing id 5.
    // With time 40 the new record goes to the end.
    ASSERT_TRUE(insert_backup_record(db, BackupRecord{0, 1, 1, "d", 42, "uploaded", "s3://bk/d", 40}));
    ASSERT_TRUE(delete_backup_record(db, 2));
    records = list_backup_records_of(db, 1, 1);
    ASSERT_TRUE(records);
    EXPECT_EQ(ids(*records), (std::vector<std::int64_t>{3, 1, 6}));
    EXPECT_EQ(records->back(), (BackupRecord{6, 1, 1, "d", 42, "uploaded", "s3://bk/d", 40}));
}

TEST_F(BackupTablesTest, FreeReportsAreTheNewestTwelve) {
    raw_sql("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 13)"
            " INSERT INTO free_reports (created_at_unix, status, payload_json, response_text)"
            " SELECT MIN(x, 12), 'sent', '{\"n\":' || x || '}', 'resp' || x FROM c;");
    // Of thirteen reports, ids 12 and 13 share time 12 and the higher id comes first. The limit of
    // twelve drops id 1, so the list ends with id 2.
    const auto reports = listed(list_recent_free_reports);
    ASSERT_EQ(reports.size(), 12u);
    EXPECT_EQ(reports[0], (FreeReport{13, 12, "sent", "{\"n\":13}", "resp13"}));
    EXPECT_EQ(reports[1].id, 12);
    EXPECT_EQ(reports.back().id, 2);

    // The untyped columns keep NULL and the integer 5 as they are. An empty payload stays empty,
    // but a NULL one becomes an empty JSON object, and a status or response that isn't text reads
    // as empty.
    raw_sql("DROP TABLE free_reports; CREATE TABLE free_reports (id, created_at_unix, status, payload_json,"
            " response_text); INSERT INTO free_reports VALUES (1, 2, 'a', '', 'r'), (2, 1, NULL, NULL, 5);");
    const auto odd = listed(list_recent_free_reports);
    ASSERT_EQ(odd.size(), 2u);
    EXPECT_EQ(odd[0].payload_json, "");
    EXPECT_EQ(odd[1], (FreeReport{2, 1, "", "{}", ""}));
}

}  // namespace
}  // namespace castellavor
