#include "backup_fixture.hpp"
#include "probes/real_peers.hpp"
#include "support/node_instance.hpp"

#include "backups/backup_scheduler.hpp"
#include "util/clock.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>
#include <thread>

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

// A service killed during a run takes the run's children with it (here an upload to a server
// that never answers its STOR, which curl would wait on far longer than this test does), and
// its next start-up removes the run's folder.
TEST(BackupScheduler, AKillDuringARunLeavesNoChildAndStartUpClearsTheRunFolder) {
    testing::NetworkNamespace ns;
    testing::FtpServer stalling({{"writer", "pw", "elradfmw"}}, "STOR", &ns);
    testing::TempDir source;
    testing::write_text_file(source.file("site.conf"), "listen 80;\n");
    testing::NodeInstance node(&ns);
    node.init();
    node.sql("INSERT INTO backup_targets (label, protocol, endpoint, port, username, password, created_at_unix,"
             " updated_at_unix) VALUES ('stalled', 'ftp', '127.0.0.1', " + std::to_string(stalling.port()) +
             ", 'writer', 'pw', 1, 1);"
             "INSERT INTO backup_jobs (label, source_paths_json, schedule_kind, next_run_at_unix, created_at_unix,"
             " updated_at_unix) VALUES ('site', '[\"" + source.path() + "\"]', 'hour', 0, 1, 1);"
             "INSERT INTO backup_job_targets (job_id, target_id, created_at_unix) VALUES (1, 1, 1);");
    node.start();
    const pid_t service = node.service_pid();
    std::vector<std::pair<pid_t, std::string>> uploads;
    // The upload's curl, not another the service runs (such as its release check).
    const auto ftp_uploads = [&] {
        auto curls = children_named(service, "curl");
        std::erase_if(curls, [](const auto& child) {
            return testing::process_command_line(child.first).find("ftp://") == std::string::npos;
        });
        return curls;
    };
    ASSERT_TRUE(testing::NodeInstance::wait_until([&] { return !(uploads = ftp_uploads()).empty(); },
                                                  std::chrono::seconds(60)))
        << node.service_output();
    const std::string archives = node.data_dir() + "/backups/archives";
    ASSERT_EQ(testing::file_names(archives).size(), 1u);

    ::kill(service, SIGKILL);  // the service alone, not its process group
    EXPECT_TRUE(testing::NodeInstance::wait_until(
        [&] { return std::ranges::all_of(uploads, [](const auto& child) { return has_ended(child.first, child.second); }); },
        std::chrono::seconds(20)))
        << "the upload outlived the service";
    node.stop();
    EXPECT_EQ(testing::file_names(archives).size(), 1u);  // what the killed run left

    node.sql("UPDATE backup_jobs SET enabled = 0;");
    node.start();  // answers once start-up is done
    EXPECT_TRUE(testing::file_names(archives).empty()) << node.service_output();
}

}  // namespace
}  // namespace castellavor
