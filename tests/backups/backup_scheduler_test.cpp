#include "backup_fixture.hpp"
#include "support/node_instance.hpp"

#include "backups/backup_scheduler.hpp"
#include "util/clock.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <memory>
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
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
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
    ::testing::internal::CaptureStderr();
    {
        BackupSchedulerOptions options;
        options.wake = std::chrono::milliseconds(50);
        auto shared = shared_context();
        std::jthread scheduler([&](std::stop_token stop) { run_backup_scheduler(shared, options, stop); });
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(printed.starts_with("backup scheduler error: " + pass.error() + "\n")) << printed;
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
                                                      std::chrono::seconds(30)));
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
        std::chrono::seconds(30)))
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
