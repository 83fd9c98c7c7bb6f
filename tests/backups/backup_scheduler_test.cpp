#include "backup_fixture.hpp"
#include "probes/real_peers.hpp"
#include "support/node_instance.hpp"

#include "backups/backup_addresses.hpp"
#include "backups/backup_scheduler.hpp"
#include "util/clock.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <tuple>

namespace castellavor {
namespace {

using testing::AwsStandIn;
using testing::BackupTest;

class BackupSchedulerTest : public BackupTest {
protected:
    BackupJob job_due_at(std::string label, std::uint64_t next_run, bool enabled) {
        BackupJob job;
        job.label = std::move(label);
        job.schedule_kind = "minute";
        job.enabled = enabled;
        job.next_run_at_unix = next_run;
        return job;
    }

    std::int64_t s3_target() {
        BackupTarget target = testing::stand_in_s3_target();
        target.remote_path = "";
        return add_target(target);
    }

    std::shared_ptr<AppContext> shared_context() const {
        auto shared = std::make_shared<AppContext>();
        shared->db_path = context.db_path;
        shared->state_path = context.state_path;
        return shared;
    }

    // Runs (by their labels) that the stand-in aws saw, in order.
    static std::vector<std::string> uploaded_labels(const AwsStandIn& aws) {
        std::vector<std::string> labels;
        for (const auto& call : aws.calls()) {
            if (call["args"][1] != "cp") continue;
            const std::string name = call["args"][3].get<std::string>().substr(std::string("s3://bk/").size());
            labels.push_back(name.substr(0, name.rfind('-')));
        }
        return labels;
    }
};

TEST_F(BackupSchedulerTest, APassRunsEveryEnabledDueJobNewestFirst) {
    AwsStandIn aws;
    const std::int64_t target = s3_target();
    // Ahead of the real clock, which the runs use for their next due time: they stay due.
    const std::uint64_t now = unix_now() + 10'000;
    add_job(job_due_at("never-run", 0, true), {target});
    add_job(job_due_at("disabled", 0, false), {target});
    add_job(job_due_at("due-now", now, true), {target});
    const std::int64_t later = add_job(job_due_at("later", now + 1, true), {target});

    BackupSchedulerOptions options;
    options.clock = [&] { return now; };
    ASSERT_TRUE(run_backup_scheduler_pass(context, options));
    EXPECT_EQ(uploaded_labels(aws), (std::vector<std::string>{"due-now", "never-run"}));

    options.clock = [&] { return now + 1; };
    ASSERT_TRUE(run_backup_scheduler_pass(context, options));
    EXPECT_EQ(uploaded_labels(aws), (std::vector<std::string>{"due-now", "never-run", "later", "due-now", "never-run"}));
    EXPECT_EQ(job_row(later).last_status, "backup uploaded to 1 target(s)");
}

// A scheduled run that fails says so on the job's row and in a row of its own (the scheduler
// used to drop such runs without a trace, the job still "pending"); it is due again one
// interval later, not at every pass.
TEST_F(BackupSchedulerTest, AScheduledRunThatFailsShowsItsErrorOnTheJobsRow) {
    AwsStandIn aws;
    const std::int64_t target = s3_target();
    BackupJob missing = job_due_at("missing", 0, true);
    missing.source_paths = {dir.file("gone")};
    const std::int64_t missing_id = add_job(missing, {target});
    const std::int64_t refused_id = add_job(job_due_at("refused", 0, true), {target});
    aws.refuse_uploads(true);

    const std::uint64_t before = unix_now();
    ASSERT_TRUE(run_backup_scheduler_pass(context));
    const std::vector<std::pair<std::int64_t, std::string>> expected = {
        {missing_id, "backup source does not exist: " + dir.file("gone")},
        {refused_id, "s3: upload failed: An error occurred (AccessDenied) when calling the PutObject operation: "
                     "Access Denied"},
    };
    for (const auto& [id, error] : expected) {
        const BackupJob row = job_row(id);
        EXPECT_EQ(row.last_status, error);
        EXPECT_GE(row.last_run_at_unix, before);
        EXPECT_EQ(row.next_run_at_unix, row.last_run_at_unix + 60);
        auto runs = list_backup_runs_of(db, id);
        ASSERT_TRUE(runs) << runs.error();
        ASSERT_EQ(runs->size(), 1u);
        EXPECT_EQ((*runs)[0].started_by, "schedule");
        EXPECT_EQ((*runs)[0].outcome, "failed");
        EXPECT_EQ((*runs)[0].message, error);
    }
    // Before the interval is over the next pass leaves both alone.
    BackupSchedulerOptions options;
    options.clock = [&] { return before + 30; };
    ASSERT_TRUE(run_backup_scheduler_pass(context, options));
    EXPECT_EQ(raw_scalar("SELECT count(*) FROM backup_runs;"), "2");
}

// The one stuck target costs its time limit; the job after it still runs in the same pass.
TEST_F(BackupSchedulerTest, AJobAfterAStalledTargetStillRuns) {
    AwsStandIn aws;
    testing::SilentListener silent;
    const std::int64_t stalled_target = add_target(testing::make_target("stalled", "ftp", "127.0.0.1", silent.port(), ""));
    const std::int64_t good = s3_target();
    const std::int64_t stuck = add_job(job_due_at("stuck", 0, true), {stalled_target});
    add_job(job_due_at("after", 0, true), {good});
    // Jobs are visited newest first: make this one older than the stuck one.
    raw_sql("UPDATE backup_jobs SET created_at_unix = 1 WHERE label = 'after';");

    BackupSchedulerOptions options;
    options.limits.connect = std::chrono::seconds(2);
    options.limits.upload = std::chrono::seconds(4);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_backup_scheduler_pass(context, options));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(40));  // not the default limits
    EXPECT_TRUE(job_row(stuck).last_status.starts_with("stalled: curl: (28)")) << job_row(stuck).last_status;
    EXPECT_EQ(uploaded_labels(aws), (std::vector<std::string>{"after"}));
}

TEST_F(BackupSchedulerTest, UnreadableDatabaseSkipsThePass) {
    AwsStandIn aws;
    add_job(job_due_at("due", 0, true), {s3_target()});
    context.db_path = dir.path();  // a directory: sqlite3 cannot open it
    auto pass = run_backup_scheduler_pass(context);
    ASSERT_FALSE(pass);
    EXPECT_FALSE(pass.error().empty());

    // The thread prints every failed pass and keeps going.
    const std::string line = "backup scheduler error: " + pass.error() + "\n";
    ::testing::internal::CaptureStderr();
    {
        BackupSchedulerOptions options;
        options.wake = std::chrono::milliseconds(50);
        auto shared = shared_context();
        std::jthread scheduler([&](std::stop_token stop) { run_backup_scheduler(shared, options, stop); });
        // Standard error goes to the capture's file meanwhile; two passes printed show it kept going.
        testing::wait_until(
            [&] {
                const std::string so_far = testing::read_text_file("/proc/self/fd/2");
                return so_far.find(line) != so_far.rfind(line);
            },
            std::chrono::seconds(60), std::chrono::milliseconds(50));
    }
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(printed.starts_with(line + line)) << printed;
    EXPECT_TRUE(aws.calls().empty());
}

TEST_F(BackupSchedulerTest, TheThreadPassesAgainAfterEachWakeUntilStopped) {
    AwsStandIn aws;
    add_job(job_due_at("every", 0, true), {s3_target()});
    auto shared = shared_context();
    BackupSchedulerOptions options;
    options.wake = std::chrono::milliseconds(100);
    options.clock = [] { return std::numeric_limits<std::uint64_t>::max(); };  // always due
    {
        std::jthread scheduler([&](std::stop_token stop) { run_backup_scheduler(shared, options, stop); });
        EXPECT_TRUE(testing::NodeInstance::wait_until([&] { return uploaded_labels(aws).size() >= 3; },
                                                      std::chrono::seconds(60)));
    }  // stops and joins
    const std::size_t after_stop = uploaded_labels(aws).size();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(uploaded_labels(aws).size(), after_stop);
}

// What the uploads of runs cut by a stop left unfinished on their targets goes at the next pass:
// a partial copy, an unfinished multipart upload. A copy under the archive's own name arrived
// whole before the stop and only its record is missing: it stays, and is recorded. Files of other
// runs stay. What cannot be removed is reported on the run and its job, once.
TEST_F(BackupSchedulerTest, APassClearsWhatInterruptedUploadsLeftOrReportsIt) {
    testing::FtpServer ftp({{"writer", "pw", "elradfmw"}, {"keeper", "pw", "elrw"}});  // keeper may not delete
    testing::SshServer ssh(testing::SshAccount{"bkuser", "pw"});
    std::filesystem::create_directories(dir.file("curl_home/.ssh"));
    testing::write_text_file(dir.file("curl_home/.ssh/known_hosts"), ssh.known_hosts_line());
    const testing::ScopedEnvironment curl_home("CURL_HOME", dir.file("curl_home"));
    AwsStandIn aws;
    for (const std::string& folder : {ftp.root() + "/copies/kept", ssh.root() + "/copies"}) {
        std::filesystem::create_directories(folder);
        ::chmod(folder.c_str(), 0777);
    }
    using testing::make_target;
    const std::int64_t ftp_id =
        add_target(make_target("ftp", "ftp", "127.0.0.1", ftp.port(), "copies", "writer", "pw"));
    const std::int64_t kept_id =
        add_target(make_target("kept", "ftp", "127.0.0.1", ftp.port(), "copies/kept", "keeper", "pw"));
    const std::int64_t sftp_id =
        add_target(make_target("sftp", "sftp", "127.0.0.1", ssh.port(), ssh.root() + "/copies", "bkuser", "pw"));
    const std::int64_t s3_id = add_target(testing::stand_in_s3_target());
    const std::int64_t gone_id = 99;

    const auto leave = [&](const std::string& file, const std::string& bytes = "cut") {
        testing::write_text_file(file, bytes);
        ::chmod(file.c_str(), 0666);
    };
    leave(ftp.root() + "/copies/ftp-1.tar.gz.part");
    leave(ftp.root() + "/copies/ftp-1.tar.gz", "whole, but never recorded");
    leave(ftp.root() + "/copies/other-1.tar.gz.part");  // another run's
    leave(ftp.root() + "/copies/kept/kept-1.tar.gz.part");
    leave(ssh.root() + "/copies/sftp-1.zip.part");
    leave(ssh.root() + "/copies/sftp-1.zip", "an sftp copy, whole");
    std::filesystem::create_directories(aws.bucket_dir("bk/node/a"));
    leave(aws.bucket_dir("bk/node/a/s3-1.tar.gz"), "an object");
    aws.leave_multipart_upload("bk", "u1", "node/a/s3-1.tar.gz");
    aws.leave_multipart_upload("bk", "u2", "node/a/other-1.tar.gz");

    std::map<std::string, std::int64_t> jobs;
    for (const auto& [label, target, archive] : std::vector<std::tuple<std::string, std::int64_t, std::string>>{
             {"ftp", ftp_id, "ftp-1.tar.gz"}, {"kept", kept_id, "kept-1.tar.gz"}, {"sftp", sftp_id, "sftp-1.zip"},
             {"s3", s3_id, "s3-1.tar.gz"}, {"gone", gone_id, "gone-1.tar.gz"}}) {
        jobs[label] = add_job(job_due_at(label, 0, false), {target});
        BackupRun run;
        run.job_id = jobs[label];
        run.started_by = "schedule";
        run.started_at_unix = 1700000000;
        auto id = start_backup_run(db, run);
        ASSERT_TRUE(id) << id.error();
        ASSERT_TRUE(note_backup_run_upload(db, *id, archive, target));
    }
    ASSERT_TRUE(close_interrupted_backup_runs(db, unix_now()));

    auto pass = run_backup_scheduler_pass(context);
    ASSERT_TRUE(pass) << pass.error();
    EXPECT_EQ(testing::file_names(ftp.root() + "/copies"),
              (std::vector<std::string>{"ftp-1.tar.gz", "kept", "other-1.tar.gz.part"}));
    EXPECT_EQ(testing::file_names(ftp.root() + "/copies/kept"), std::vector<std::string>{"kept-1.tar.gz.part"});
    EXPECT_EQ(testing::file_names(ssh.root() + "/copies"), std::vector<std::string>{"sftp-1.zip"});
    EXPECT_EQ(testing::file_names(aws.bucket_dir("bk/node/a")), std::vector<std::string>{"s3-1.tar.gz"});
    EXPECT_EQ(aws.multipart_uploads("bk"), std::vector<std::string>{"u2"});
    // The whole copies are recorded where an upload would have recorded them, with their sizes.
    struct Recorded {
        std::string job;
        std::int64_t target;
        std::string name;
        std::uint64_t size;
        std::string locator;
    };
    for (const Recorded& copy : std::vector<Recorded>{
             {"ftp", ftp_id, "ftp-1.tar.gz", 25, remote_file_url(target_row(ftp_id), "ftp-1.tar.gz")},
             {"sftp", sftp_id, "sftp-1.zip", 19, remote_file_url(target_row(sftp_id), "sftp-1.zip")},
             {"s3", s3_id, "s3-1.tar.gz", 9, "s3://bk/node/a/s3-1.tar.gz"}}) {
        const std::vector<BackupRecord> records = records_of(jobs[copy.job], copy.target);
        ASSERT_EQ(records.size(), 1u) << copy.job;
        EXPECT_EQ(records[0].archive_name, copy.name);
        EXPECT_EQ(records[0].archive_size_bytes, copy.size) << copy.job;
        EXPECT_EQ(records[0].status, "uploaded");
        EXPECT_EQ(records[0].remote_locator, copy.locator);
        EXPECT_EQ(records[0].created_at_unix, 1700000000u);  // when its run made it
    }
    EXPECT_TRUE(records_of(jobs["kept"], kept_id).empty());

    const std::string interrupted(kBackupRunInterruptedMessage);
    for (const std::string label : {"ftp", "sftp", "s3"})
        EXPECT_EQ(job_row(jobs[label]).last_status, interrupted) << label;
    const std::string kept = job_row(jobs["kept"]).last_status;
    EXPECT_EQ(kept, interrupted + "; leftovers not removed: the unfinished copy of kept-1.tar.gz on kept was not removed: " +
                        std::string(kBackupDeleteRefused));
    EXPECT_EQ(job_row(jobs["gone"]).last_status,
              interrupted + "; leftovers not removed: gone-1.tar.gz on backup target 99, which no longer exists");
    EXPECT_EQ(list_backup_runs_of(db, jobs["kept"])->front().message, kept);
    EXPECT_TRUE(list_interrupted_backup_uploads(db)->empty());
}

// `serve` starts the backup thread, whose first pass runs at once. The node runs in a network
// namespace of its own, since its start-up also rebuilds firewall chains.
TEST(BackupScheduler, ServeRunsADueJob) {
    AwsStandIn aws;
    testing::TempDir source;
    testing::write_text_file(source.file("site.conf"), "listen 80;\n");
    testing::NetworkNamespace ns;
    testing::NodeInstance node(&ns);
    node.init();
    node.sql("INSERT INTO backup_targets (label, protocol, s3_bucket, created_at_unix, updated_at_unix)"
             " VALUES ('s3', 's3', 'bk', 1, 1);"
             "INSERT INTO backup_jobs (label, source_paths_json, schedule_kind, next_run_at_unix, created_at_unix,"
             " updated_at_unix) VALUES ('site', '[\"" + source.path() + "\"]', 'hour', 0, 1, 1);"
             "INSERT INTO backup_job_targets (job_id, target_id, created_at_unix) VALUES (1, 1, 1);");
    node.start();
    EXPECT_TRUE(testing::NodeInstance::wait_until(
        [&] { return node.rows("SELECT last_status FROM backup_jobs;")[0]["last_status"] != "pending"; },
        std::chrono::seconds(60)))
        << node.service_output();
    const auto job = node.rows("SELECT last_status, next_run_at_unix - last_run_at_unix AS wait FROM backup_jobs;")[0];
    EXPECT_EQ(job["last_status"], "backup uploaded to 1 target(s)") << node.service_output();
    EXPECT_EQ(job["wait"], 3600);
    const auto copies = testing::file_names(aws.bucket_dir("bk"));
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_TRUE(copies[0].starts_with("site-") && copies[0].ends_with(".tar.gz")) << copies[0];
    // The archive directory is private to the service and left empty.
    EXPECT_EQ(testing::mode_of(node.data_dir() + "/backups/archives"), 0700u);
    EXPECT_TRUE(testing::file_names(node.data_dir() + "/backups/archives").empty());
}

}  // namespace
}  // namespace castellavor

namespace castellavor {
namespace {

// Children of `parent` whose command name is `name`, with their start times (which tell a
// process apart from a later one that got the same id).
std::vector<std::pair<pid_t, std::string>> children_named(pid_t parent, const std::string& name) {
    std::vector<std::pair<pid_t, std::string>> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = testing::read_text_file(entry.path().string() + "/stat");
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::vector<std::string> rest{std::istream_iterator<std::string>(fields), {}};
        // After the name: state, ppid, ... and the start time as field 22 of the line.
        if (rest.size() > 19 && stat.substr(open + 1, close - open - 1) == name && std::stol(rest[1]) == parent)
            found.emplace_back(std::stoi(pid), rest[19]);
    }
    return found;
}

// Whether that process is gone (or only its exit status is left).
bool has_ended(pid_t pid, const std::string& start_time) {
    const std::string stat = testing::read_text_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return true;
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> rest{std::istream_iterator<std::string>(fields), {}};
    return rest.size() <= 19 || rest[19] != start_time || rest[0] == "Z" || rest[0] == "X";
}

// A service killed by SIGKILL during an upload to a real SFTP server takes the upload with it and
// leaves on the target no file under an archive's name, only the partial name. Its next start
// removes that and the run's local folder, and records the run as interrupted, which the job's
// row shows in both languages.
TEST(BackupScheduler, AKillDuringAnSftpUploadLeavesNoArchiveAndTheRunIsRecordedAsInterrupted) {
    testing::NetworkNamespace ns;
    // Loopback at 4 Mbit/s: the 4 MB archive below takes seconds to go up.
    const ProcessOutcome slowed = ns.run(
        "tc", {"qdisc", "add", "dev", "lo", "root", "tbf", "rate", "4mbit", "burst", "128kb", "latency", "200ms"});
    ASSERT_TRUE(slowed.succeeded()) << slowed.stderr_bytes;
    testing::SshServer ssh(testing::SshAccount{"bkuser", "pw"}, &ns);
    const std::string copies = ssh.root() + "/copies";
    std::filesystem::create_directories(copies);
    ::chmod(copies.c_str(), 0777);
    testing::TempDir curl_home;
    std::filesystem::create_directories(curl_home.file(".ssh"));
    testing::write_text_file(curl_home.file(".ssh/known_hosts"), ssh.known_hosts_line());
    testing::TempDir source;
    testing::write_text_file(source.file("noise.bin"), testing::random_bytes(4 << 20));  // gzip keeps its size
    testing::NodeInstance node(&ns);
    const nlohmann::json summary = node.init();
    node.sql("INSERT INTO backup_targets (label, protocol, endpoint, port, username, password, remote_path, enabled,"
             " created_at_unix, updated_at_unix) VALUES ('offsite', 'sftp', '127.0.0.1', " +
             std::to_string(ssh.port()) + ", 'bkuser', 'pw', '" + copies + "', 1, 1, 1);"
             "INSERT INTO backup_jobs (label, source_paths_json, schedule_kind, next_run_at_unix, created_at_unix,"
             " updated_at_unix) VALUES ('site', '[\"" + source.path() + "\"]', 'hour', 0, 1, 1);"
             "INSERT INTO backup_job_targets (job_id, target_id, created_at_unix) VALUES (1, 1, 1);");
    const std::vector<std::pair<std::string, std::string>> environment = {{"CURL_HOME", curl_home.path()}};
    node.start(environment);
    const pid_t service = node.service_pid();
    // Mid-upload: the partial copy holds some of the archive.
    const auto partial_copy = [&] {
        std::error_code gone;  // the upload may end between the listing and the size
        for (const std::string& name : testing::file_names(copies))
            if (name.ends_with(".part") && std::filesystem::file_size(copies + "/" + name, gone) > 0 && !gone)
                return name;
        return std::string();
    };
    std::string partial;
    ASSERT_TRUE(testing::NodeInstance::wait_until([&] { return !(partial = partial_copy()).empty(); },
                                                  std::chrono::seconds(120)))
        << node.service_output();
    const auto uploads = [&] {
        auto curls = children_named(service, "curl");
        std::erase_if(curls, [](const auto& child) {
            return testing::process_command_line(child.first).find(" -T ") == std::string::npos;  // the upload
        });
        return curls;
    }();
    ASSERT_FALSE(uploads.empty());
    const std::string archives = node.data_dir() + "/backups/archives";
    ASSERT_EQ(testing::file_names(archives).size(), 1u);

    ::kill(service, SIGKILL);  // the service alone, not its process group
    EXPECT_TRUE(testing::NodeInstance::wait_until(
        [&] { return std::ranges::all_of(uploads, [](const auto& child) { return has_ended(child.first, child.second); }); },
        std::chrono::seconds(20)))
        << "the upload outlived the service";
    node.stop();
    const std::string archive = partial.substr(0, partial.size() - std::string(".part").size());
    EXPECT_TRUE(archive.starts_with("site-") && archive.ends_with(".tar.gz")) << archive;
    EXPECT_EQ(testing::file_names(copies), std::vector<std::string>{partial});  // nothing under the archive's name
    EXPECT_LT(std::filesystem::file_size(copies + "/" + partial), std::filesystem::file_size(source.file("noise.bin")));
    // The killed run's work folder holds a copy of the database: its end watcher removes it.
    EXPECT_TRUE(testing::NodeInstance::wait_until([&] { return testing::file_names(archives).empty(); },
                                                  std::chrono::seconds(20)));
    EXPECT_EQ(node.rows("SELECT outcome FROM backup_runs;")[0]["outcome"], "running");

    node.sql("UPDATE backup_jobs SET enabled = 0;");
    node.start(environment);  // answers once start-up is done
    EXPECT_TRUE(testing::file_names(archives).empty()) << node.service_output();
    // The scheduler's first pass clears the upload's leftovers and then settles the run.
    EXPECT_TRUE(testing::NodeInstance::wait_until(
        [&] { return node.rows("SELECT uploading_target_id FROM backup_runs;")[0]["uploading_target_id"] == 0; },
        std::chrono::seconds(120)))
        << node.service_output();
    EXPECT_TRUE(testing::file_names(copies).empty());
    const auto run = node.rows("SELECT outcome, message, archive_name, uploading_target_id FROM backup_runs;");
    ASSERT_EQ(run.size(), 1u);
    EXPECT_EQ(run[0], nlohmann::json({{"outcome", "interrupted"},
                                      {"message", kBackupRunInterruptedMessage},
                                      {"archive_name", archive},
                                      {"uploading_target_id", 0}}));
    EXPECT_EQ(node.rows("SELECT last_status FROM backup_jobs;")[0]["last_status"], kBackupRunInterruptedMessage);
    EXPECT_TRUE(node.rows("SELECT id FROM backup_records;").empty());

    const std::string cookie = node.admin_session_cookie(summary["password"]);
    using Texts = std::pair<std::string, std::string>;
    for (const auto& [language, text] : {Texts{"en", "Interrupted: the service stopped before this run ended."},
                                         Texts{"fa", "قطع شد: سرویس پیش از پایان این اجرا متوقف شد."}}) {
        const testing::HttpAnswer page = node.fetch("/admin/backups?lang=" + language, {"-b", cookie});
        EXPECT_NE(page.body.find("<td class=\"status-cell\">" + text + "</td>"), std::string::npos) << language;
    }
}

}  // namespace
}  // namespace castellavor
