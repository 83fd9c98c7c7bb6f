#include "backup_fixture.hpp"
#include "probes/real_peers.hpp"

#include "backups/backup_addresses.hpp"
#include "backups/backup_retention.hpp"
#include "backups/backup_runner.hpp"
#include "util/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::AwsStandIn;
using testing::BackupTest;
using testing::FtpServer;
using testing::ScopedEnvironment;
using testing::SilentListener;
using testing::SshServer;
using testing::file_names;
using testing::mode_of;

constexpr const char* kFtpWriter = "writer";
constexpr const char* kFtpKeeper = "keeper";  // may list and delete, not store
constexpr const char* kFtpPassword = "ftp pass";
constexpr const char* kSftpUser = "bkuser";

// The SFTP account's password holds a line feed followed by what would be a curl option of its
// own if the configuration line were not quoted; only the whole text logs in.
std::string sftp_password(const std::string& victim) { return "first line\nquote = \"rm " + victim + "\""; }

class BackupRunTest : public BackupTest {
protected:
    BackupTarget ftp_target(const FtpServer& server, const std::string& user, const std::string& prefix = "copies/ftp") {
        std::filesystem::create_directories(server.root() + "/" + prefix);
        return testing::make_target("ftp", "ftp", "127.0.0.1", server.port(), "/" + prefix + "/", user, kFtpPassword);
    }

    BackupTarget sftp_target(const SshServer& server, const std::string& password) {
        std::filesystem::create_directories(server.root() + "/copies");
        ::chmod((server.root() + "/copies").c_str(), 0777);
        return testing::make_target("sftp", "sftp", " 127.0.0.1 ", server.port(), server.root() + "/copies", kSftpUser,
                                    password);
    }

    static BackupJob job_with(std::string label, std::string format, std::uint32_t retention) {
        BackupJob job;
        job.label = std::move(label);
        job.compression_format = std::move(format);
        job.schedule_kind = "hour";
        job.schedule_value = 2;
        job.retention_count = retention;
        job.enabled = true;
        return job;
    }

    // Points curl at a known_hosts file that vouches for the server.
    void trust(const SshServer& server) {
        std::filesystem::create_directories(dir.file("curl_home/.ssh"));
        testing::write_text_file(dir.file("curl_home/.ssh/known_hosts"), server.known_hosts_line());
    }

    // The run's outcome as the job's row records it.
    Result<std::string> run(std::int64_t job_id, const BackupTransferLimits& limits = {}) {
        auto outcome = run_backup_job(context, job_id, limits);
        if (!outcome) return fail(outcome.error());
        return outcome->message;
    }

    std::string archive_listing(const std::string& path, const std::string& format) {
        const ProcessOutcome listed = format == "zip" ? testing::run_checked("unzip", {"-Z1", path})
                                                      : testing::run_checked("tar", {"-tzf", path});
        EXPECT_TRUE(listed.succeeded()) << listed.stderr_bytes;
        return listed.stdout_bytes;
    }

    ScopedEnvironment curl_home{"CURL_HOME", dir.file("curl_home")};
};

TEST_F(BackupRunTest, TarAndZipReachFtpSftpAndS3AndEachTargetKeepsTheRetentionCount) {
    FtpServer ftp({{kFtpWriter, kFtpPassword, "elradfmw"}});
    const std::string victim = dir.file("victim.txt");
    testing::write_text_file(victim, "must stay");
    SshServer ssh(testing::SshAccount{kSftpUser, sftp_password(victim)});
    trust(ssh);
    AwsStandIn aws;

    const std::int64_t ftp_id = add_target(ftp_target(ftp, kFtpWriter));
    const std::int64_t sftp_id = add_target(sftp_target(ssh, sftp_password(victim)));
    const std::int64_t s3_id = add_target(testing::stand_in_s3_target());
    const std::vector<std::int64_t> all = {ftp_id, sftp_id, s3_id};
    const std::int64_t tar_job = add_job(job_with("Nightly Files!", "tar.gz", 2), all);
    const std::int64_t zip_job = add_job(job_with("Nightly Files!", "zip", 2), all);

    std::map<std::int64_t, std::vector<std::string>> names;  // per job, in run order
    for (int round = 0; round < 3; ++round) {
        for (std::int64_t job : {tar_job, zip_job}) {
            const std::uint64_t before = unix_now();
            auto outcome = run(job);
            ASSERT_TRUE(outcome) << outcome.error();
            EXPECT_EQ(*outcome, "backup uploaded to 3 target(s)");
            const BackupJob row = job_row(job);
            EXPECT_EQ(row.last_status, *outcome);
            EXPECT_GE(row.last_run_at_unix, before);
            EXPECT_EQ(row.next_run_at_unix, row.last_run_at_unix + 2 * 3600);
            names[job].push_back(records_of(job, ftp_id).back().archive_name);
        }
    }
    EXPECT_TRUE(names[tar_job][0].starts_with("nightly-files-") && names[tar_job][0].ends_with(".tar.gz"));
    EXPECT_TRUE(names[zip_job][0].ends_with(".zip"));

    for (std::int64_t job : {tar_job, zip_job}) {
        const std::string format = job == tar_job ? "tar.gz" : "zip";
        std::vector<std::string> kept = {names[job][1], names[job][2]};
        std::ranges::sort(kept);
        for (std::int64_t target : all) {
            const auto records = records_of(job, target);
            EXPECT_EQ(names_of(records), kept) << target;
            for (const BackupRecord& record : records) {
                EXPECT_EQ(record.status, "uploaded");
                EXPECT_GT(record.archive_size_bytes, 0u);
            }
            EXPECT_EQ(target_row(target).last_status, "uploaded");
        }
        const BackupRecord newest = records_of(job, ftp_id).back();
        EXPECT_EQ(newest.remote_locator,
                  "ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/copies/ftp/" + newest.archive_name);
        EXPECT_EQ(records_of(job, sftp_id).back().remote_locator,
                  "sftp://127.0.0.1:" + std::to_string(ssh.port()) + ssh.root() + "/copies/" + newest.archive_name);
        EXPECT_EQ(records_of(job, s3_id).back().remote_locator, "s3://bk/node/a/" + newest.archive_name);

        // What the archive holds: the sources without hidden files.
        const std::string listing = archive_listing(ftp.root() + "/copies/ftp/" + newest.archive_name, format);
        EXPECT_NE(listing.find("source/report.txt"), std::string::npos) << listing;
        EXPECT_NE(listing.find("source/nested/data.csv"), std::string::npos) << listing;
        EXPECT_EQ(listing.find(".env"), std::string::npos) << listing;
        EXPECT_EQ(listing.find(".git"), std::string::npos) << listing;
    }

    // Each target holds exactly the kept copies of both jobs.
    std::vector<std::string> remote = {names[tar_job][1], names[tar_job][2], names[zip_job][1], names[zip_job][2]};
    std::ranges::sort(remote);
    EXPECT_EQ(file_names(ftp.root() + "/copies/ftp"), remote);
    EXPECT_EQ(file_names(ssh.root() + "/copies"), remote);
    EXPECT_EQ(file_names(aws.bucket_dir("bk/node/a")), remote);

    // The line feed stayed inside the password: the login worked and nothing was removed.
    EXPECT_EQ(testing::read_text_file(victim), "must stay");

    // aws got the keys only in its environment; the archive was private to the service.
    for (const auto& call : aws.calls()) {
        EXPECT_EQ(call["env"]["AWS_SECRET_ACCESS_KEY"], "s3 secret");
        EXPECT_EQ(call["env"]["AWS_DEFAULT_REGION"], "eu-test-1");
        EXPECT_EQ(call["args"].dump().find("s3 secret"), std::string::npos);
        if (call["args"][1] == "cp") {
            EXPECT_EQ(call["modes"], nlohmann::json({"0o600", "0o700", "0o700"}));
        }
    }
    EXPECT_EQ(aws.calls().size(), 6u + 2u);  // six uploads, two removals

    // Nothing stays behind locally.
    EXPECT_TRUE(file_names(archive_dir()).empty());
    EXPECT_EQ(mode_of(archive_dir()), 0700u);
}

// The old order (prune, then upload) left a target that refuses the upload with fewer copies,
// and with none at a retention count of 1.
TEST_F(BackupRunTest, ATargetThatRefusesTheUploadKeepsItsOldCopies) {
    FtpServer ftp({{kFtpWriter, kFtpPassword, "elradfmw"}, {kFtpKeeper, kFtpPassword, "elrd"}});
    AwsStandIn aws;
    const std::int64_t ftp_id = add_target(ftp_target(ftp, kFtpWriter));
    const std::int64_t s3_id = add_target(testing::stand_in_s3_target());
    const std::int64_t job = add_job(job_with("web", "tar.gz", 1), {ftp_id, s3_id});
    ASSERT_TRUE(run(job));
    const std::vector<std::string> first = names_of(records_of(job, ftp_id));
    ASSERT_EQ(first.size(), 1u);

    raw_sql("UPDATE backup_targets SET username = 'keeper' WHERE id = " + std::to_string(ftp_id) + ";");
    aws.refuse_uploads(true);
    auto outcome = run(job);
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with("s3: upload failed: An error occurred (AccessDenied)")) << outcome.error();
    EXPECT_NE(outcome.error().find(" | ftp: curl: (25)"), std::string::npos) << outcome.error();
    EXPECT_EQ(job_row(job).last_status, outcome.error());

    EXPECT_EQ(file_names(ftp.root() + "/copies/ftp"), first);
    EXPECT_EQ(names_of(records_of(job, ftp_id)), first);
    EXPECT_EQ(file_names(aws.bucket_dir("bk/node/a")), first);
    EXPECT_EQ(names_of(records_of(job, s3_id)), first);
    EXPECT_TRUE(target_row(ftp_id).last_status.starts_with("curl: (25)")) << target_row(ftp_id).last_status;
    EXPECT_TRUE(target_row(ftp_id).enabled);
    EXPECT_TRUE(file_names(archive_dir()).empty());
}

// An FTP account that may store and delete but not rename: the whole archive goes up under its
// partial name and cannot take its own. The run says so and what to do, not curl's "QUOT string
// not accepted", and leaves no partial copy behind.
TEST_F(BackupRunTest, AnAccountThatMayNotRenameIsToldWhyAndWhatToDo) {
    FtpServer ftp({{kFtpWriter, kFtpPassword, "elradw"}});  // no "f": no RNFR/RNTO
    const std::int64_t ftp_id = add_target(ftp_target(ftp, kFtpWriter));
    const std::int64_t job = add_job(job_with("web", "tar.gz", 3), {ftp_id});
    auto outcome = run(job);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "ftp: " + std::string(kBackupRenameRefused));
    EXPECT_EQ(target_row(ftp_id).last_status, kBackupRenameRefused);
    EXPECT_EQ(job_row(job).last_status, outcome.error());
    EXPECT_TRUE(file_names(ftp.root() + "/copies/ftp").empty());
    EXPECT_TRUE(records_of(job, ftp_id).empty());
}

// A full target gives up older copies for the new one, but never its last one.
TEST_F(BackupRunTest, AFullTargetMakesRoomAndRetriesOnce) {
    AwsStandIn aws;
    const std::int64_t s3_id = add_target(testing::stand_in_s3_target());
    const std::int64_t job = add_job(job_with("db", "tar.gz", 4), {s3_id});
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(job));
    const auto before = names_of(records_of(job, s3_id));
    ASSERT_EQ(before.size(), 3u);

    aws.set_quota(3);  // full now: the retry needs a copy gone, 4 - 2 = 2 stay
    auto outcome = run(job);
    ASSERT_TRUE(outcome) << outcome.error();
    const auto after = names_of(records_of(job, s3_id));
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + 2),
              std::vector<std::string>(before.begin() + 1, before.end()));
    EXPECT_EQ(file_names(aws.bucket_dir("bk/node/a")), after);

    // At a retention count of 1 the last copy is never given up: the run fails and it stays.
    raw_sql("UPDATE backup_jobs SET retention_count = 1 WHERE id = " + std::to_string(job) + ";");
    ASSERT_TRUE(run(job));  // full again: two copies go for the retry, then retention leaves one
    aws.set_quota(1);
    const auto single = names_of(records_of(job, s3_id));
    ASSERT_EQ(single.size(), 1u);
    auto full = run(job);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), "s3: upload failed: An error occurred (QuotaExceeded): storage quota exceeded");
    EXPECT_EQ(names_of(records_of(job, s3_id)), single);
    EXPECT_EQ(file_names(aws.bucket_dir("bk/node/a")), single);
}

// One stuck server must not hold the backups behind it: a server that never greets ends at the
// connect limit, one that takes the upload and never answers at the whole-upload limit (the
// upload used to have none).
TEST_F(BackupRunTest, AStalledServerEndsWithinItsLimit) {
    SilentListener silent;
    FtpServer stalling({{kFtpWriter, kFtpPassword, "elradfmw"}}, "STOR,DELE");
    FtpServer ftp({{kFtpWriter, kFtpPassword, "elradfmw"}});
    const std::int64_t good_id = add_target(ftp_target(ftp, kFtpWriter));
    const std::int64_t next_job = add_job(job_with("next", "zip", 3), {good_id});
    BackupTransferLimits limits;
    // Short limits leave a busy machine room under the bound below, which the defaults (12 s to
    // connect, hours to upload) would pass.
    limits.connect = std::chrono::seconds(1);
    limits.upload = std::chrono::seconds(2);
    limits.remote_delete = std::chrono::seconds(1);

    for (std::uint16_t port : {silent.port(), stalling.port()}) {
        BackupTarget stalled = ftp_target(stalling, kFtpWriter);
        stalled.label = "stalled";
        stalled.port = port;
        const std::int64_t stuck_job = add_job(job_with("stuck", "tar.gz", 3), {add_target(stalled)});
        const auto started = std::chrono::steady_clock::now();
        auto stuck = run(stuck_job, limits);
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(stuck);
        EXPECT_TRUE(stuck.error().starts_with("stalled: curl: (28)")) << stuck.error();
        EXPECT_NE(stuck.error().find("timed out"), std::string::npos) << stuck.error();
        EXPECT_LT(took, std::chrono::seconds(30));  // the servers never answer
        EXPECT_EQ(job_row(stuck_job).last_status, stuck.error());

        auto next = run(next_job, limits);
        ASSERT_TRUE(next) << next.error();
    }
    EXPECT_EQ(file_names(ftp.root() + "/copies/ftp"), names_of(records_of(next_job, good_id)));

    // A remote delete that is never answered ends at its own limit and keeps the record.
    BackupTarget stalled = ftp_target(stalling, kFtpWriter);
    const std::int64_t stalled_id = add_target(stalled);
    stalled.id = stalled_id;
    testing::write_text_file(stalling.root() + "/copies/ftp/old.tar.gz", "old");
    ASSERT_TRUE(insert_backup_record(db, BackupRecord{0, next_job, stalled_id, "old.tar.gz", 1, "uploaded", "", 1}));
    const auto started = std::chrono::steady_clock::now();
    auto pruned = prune_backup_records(db, next_job, stalled, 0, limits);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    ASSERT_FALSE(pruned);
    EXPECT_TRUE(pruned.error().starts_with("curl: (28)")) << pruned.error();
    EXPECT_EQ(records_of(next_job, stalled_id).size(), 1u);
}

// Two runs of one job in the same second would otherwise share one archive name, and the
// second's retention would delete the copy that the first's record points to.
TEST_F(BackupRunTest, RunsInOneSecondGetDistinctArchiveNames) {
    AwsStandIn aws;
    const std::int64_t s3_id = add_target(testing::stand_in_s3_target());
    const std::int64_t job = add_job(job_with("burst", "tar.gz", 5), {s3_id});
    std::vector<std::thread> runs;
    std::atomic<int> succeeded = 0;
    for (int i = 0; i < 4; ++i)
        runs.emplace_back([&] {
            if (run(job)) ++succeeded;
        });
    for (auto& thread : runs) thread.join();
    EXPECT_EQ(succeeded, 4);
    const auto names = names_of(records_of(job, s3_id));
    EXPECT_EQ(names.size(), 4u);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 4u);
    EXPECT_EQ(file_names(aws.bucket_dir("bk/node/a")), names);
    EXPECT_TRUE(file_names(archive_dir()).empty());
}

// Copies may hold the database with every target's credentials: only their owner reads them.
// Remote paths with "#", "?", blanks and Persian letters reach the server as written (a "#" used
// to cut the path short, so every run wrote over one file), and retention finds the copies there.
TEST_F(BackupRunTest, CopiesArePrivateAndLandWhereTheirPathSays) {
    FtpServer ftp({{kFtpWriter, kFtpPassword, "elradfmwM"}});
    SshServer ssh(testing::SshAccount{kSftpUser, kFtpPassword});
    trust(ssh);
    struct Place {
        std::int64_t target;
        std::string directory;  // on the server's file system
    };
    std::vector<Place> places;
    for (const std::string name : {"p#1", "q?x=1", "with space", "\u067E\u0648\u0634\u0647", "all #? %25 \u067E"}) {
        const std::string sftp_dir = ssh.root() + "/" + name;
        std::filesystem::create_directories(sftp_dir);
        ::chmod(sftp_dir.c_str(), 0777);
        places.push_back({add_target(testing::make_target("sftp " + name, "sftp", "127.0.0.1", ssh.port(), sftp_dir,
                                                          kSftpUser, kFtpPassword)),
                          sftp_dir});
        const std::string ftp_dir = ftp.root() + "/" + name;
        std::filesystem::create_directories(ftp_dir);
        places.push_back({add_target(testing::make_target("ftp " + name, "ftp", "127.0.0.1", ftp.port(), "/" + name,
                                                          kFtpWriter, kFtpPassword)),
                          ftp_dir});
    }
    std::vector<std::int64_t> ids;
    for (const Place& place : places) ids.push_back(place.target);
    const std::int64_t job = add_job(job_with("private", "tar.gz", 1), ids);

    for (int round = 0; round < 2; ++round) {
        auto outcome = run(job);
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(*outcome, "backup uploaded to 10 target(s)");
    }
    for (const Place& place : places) {
        SCOPED_TRACE(place.directory);
        const auto records = records_of(job, place.target);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(file_names(place.directory), (std::vector<std::string>{records[0].archive_name}));
        EXPECT_EQ(mode_of(place.directory + "/" + records[0].archive_name), 0600u);
        EXPECT_EQ(records[0].remote_locator, remote_file_url(target_row(place.target), records[0].archive_name));
    }
}

// A path below the account's home ("~/sb", or "/~/sb" typed after the host as an earlier version
// let it be): curl reads the upload's URL "/~/sb/..." from the home directory, and the rename,
// retention's listing and deletes and the clean-up of a failed or cut upload name that same place.
// (A quoted "/~/sb/..." is read literally by the server: every run failed at the rename, blamed
// the account, and the clean-up failed the same way and passed for done, leaving the whole
// archive behind as ".part" each time.)
TEST_F(BackupRunTest, AHomeRelativeSftpPathIsUsedWhereTheServerReadsIt) {
    // Mounted before the server starts, so that the server's own mount namespace has it too; in
    // a folder the server's account may pass through.
    const testing::TempDir open_dir;
    ::chmod(open_dir.path().c_str(), 0755);
    const std::string small_dir = open_dir.file("small");
    const testing::SmallFileSystem small(small_dir, "640k");
    SshServer ssh(testing::SshAccount{kSftpUser, kFtpPassword});
    trust(ssh);
    for (const char* folder : {"sb", "eb"}) {
        std::filesystem::create_directories(ssh.root() + "/" + folder);
        ::chmod((ssh.root() + "/" + folder).c_str(), 0777);
    }
    std::filesystem::create_directory_symlink(small_dir, ssh.root() + "/full");
    const std::string authority = "127.0.0.1:" + std::to_string(ssh.port());
    const std::int64_t home_id = add_target(
        testing::make_target("home", "sftp", "127.0.0.1", ssh.port(), " ~/sb/ ", kSftpUser, kFtpPassword));
    const std::int64_t earlier_id =
        add_target(testing::make_target("earlier", "sftp", authority + "/~/eb", 0, "", kSftpUser, kFtpPassword));
    const std::int64_t job = add_job(job_with("home", "tar.gz", 2), {home_id, earlier_id});

    std::vector<std::string> names;
    for (int round = 0; round < 3; ++round) {
        auto outcome = run(job);
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(*outcome, "backup uploaded to 2 target(s)");
        names.push_back(records_of(job, home_id).back().archive_name);
    }
    std::vector<std::string> kept = {names[1], names[2]};
    std::ranges::sort(kept);
    for (const auto& [target, folder] : {std::pair{home_id, "sb"}, std::pair{earlier_id, "eb"}}) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(file_names(ssh.root() + "/" + folder), kept);
        EXPECT_EQ(names_of(records_of(job, target)), kept);
        EXPECT_EQ(records_of(job, target).back().remote_locator, "sftp://" + authority + "/~/" + folder + "/" + names[2]);
        EXPECT_EQ(target_row(target).last_status, "uploaded");
        auto found = find_remote_backup_copy(target_row(target), names[2]);
        ASSERT_TRUE(found && *found) << (found ? "none" : found.error());
        EXPECT_GT((*found)->size_bytes, 0u);

        // What a cut upload left goes, and so does a copy deleted by hand.
        testing::write_text_file(ssh.root() + "/" + folder + "/cut.tar.gz.part", "part");
        EXPECT_TRUE(remove_unfinished_upload(target_row(target), "cut.tar.gz"));
        EXPECT_EQ(file_names(ssh.root() + "/" + folder), kept);
    }
    EXPECT_TRUE(file_names(ssh.root()).size() == 3u) << "nothing landed beside the folders";

    // A target that fills up: the failed run removes the part it wrote and keeps the older copy.
    const std::string noise = dir.file("noise.bin");
    testing::write_text_file(noise, testing::random_bytes(400 * 1024));  // no compression makes it smaller
    BackupJob filling = job_with("full", "tar.gz", 2);
    filling.source_paths = {noise};
    const std::int64_t full_id =
        add_target(testing::make_target("full", "sftp", "127.0.0.1", ssh.port(), "~/full", kSftpUser, kFtpPassword));
    const std::int64_t full_job = add_job(filling, {full_id});
    auto first = run(full_job);
    ASSERT_TRUE(first) << first.error();
    const std::vector<std::string> older = file_names(small_dir);
    ASSERT_EQ(older.size(), 1u);
    auto failed = run(full_job);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("full: ")) << failed.error();
    EXPECT_EQ(failed.error().find("partial copy could not be removed"), std::string::npos) << failed.error();
    EXPECT_EQ(failed.error().find("account"), std::string::npos) << failed.error();
    EXPECT_EQ(file_names(small_dir), older);
    EXPECT_EQ(names_of(records_of(full_job, full_id)), older);

    // A rename refused for another reason than the account's rights (folders hold the archive's
    // own name, for every second the run may take): the run says what the server said, not that
    // the account may not rename, and the part goes.
    std::filesystem::create_directories(ssh.root() + "/taken");
    ::chmod((ssh.root() + "/taken").c_str(), 0777);
    const std::int64_t taken_id =
        add_target(testing::make_target("taken", "sftp", "127.0.0.1", ssh.port(), "~/taken", kSftpUser, kFtpPassword));
    const std::int64_t taken_job = add_job(job_with("taken", "tar.gz", 2), {taken_id});
    const std::uint64_t now = unix_now();
    for (std::uint64_t second = now; second < now + 600; ++second)
        std::filesystem::create_directory(ssh.root() + "/taken/" + backup_archive_name("taken", second, "tar.gz"));
    auto refused = run(taken_job);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("taken: curl: (21) ")) << refused.error();
    EXPECT_EQ(refused.error().find("account"), std::string::npos) << refused.error();
    EXPECT_EQ(refused.error().find("could not be removed"), std::string::npos) << refused.error();
    for (const std::string& name : file_names(ssh.root() + "/taken")) EXPECT_FALSE(name.ends_with(".part")) << name;
    EXPECT_TRUE(records_of(taken_job, taken_id).empty());
}

// Targets stored as an earlier version's form stored what was typed: an FTP endpoint with a port
// and a path (one with its login too) and an S3 bucket with a key prefix. That version's URLs
// were "ftp://<endpoint>/<remote path>/" and "s3://<bucket>/<remote path>/": the copies still
// land there, and retention and the clean-up of a cut upload find them there.
TEST_F(BackupRunTest, TargetsAnEarlierVersionStoredWithPathsUploadWhereTheyDidBefore) {
    FtpServer ftp({{kFtpWriter, kFtpPassword, "elradfmw"}});
    AwsStandIn aws;
    std::filesystem::create_directories(ftp.root() + "/sub/pre");
    std::filesystem::create_directories(ftp.root() + "/login dir");
    const std::string authority = "127.0.0.1:" + std::to_string(ftp.port());
    const std::int64_t ftp_id =
        add_target(testing::make_target("ftp", "ftp", authority + "/sub", 0, "pre", kFtpWriter, kFtpPassword));
    const std::int64_t login_id =
        add_target(testing::make_target("login", "ftp", "writer:ftp%20pass@" + authority + "/login%20dir/", 0, ""));
    BackupTarget s3 = testing::stand_in_s3_target();
    s3.s3_bucket = " bk/pre ";
    const std::int64_t s3_id = add_target(s3);
    const std::int64_t job = add_job(job_with("earlier", "tar.gz", 2), {ftp_id, login_id, s3_id});

    std::vector<std::string> names;
    for (int round = 0; round < 3; ++round) {
        auto outcome = run(job);
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(*outcome, "backup uploaded to 3 target(s)");
        names.push_back(records_of(job, ftp_id).back().archive_name);
    }
    std::vector<std::string> kept = {names[1], names[2]};
    std::ranges::sort(kept);
    EXPECT_EQ(file_names(ftp.root() + "/sub/pre"), kept);
    EXPECT_EQ(file_names(ftp.root() + "/login dir"), kept);
    EXPECT_EQ(file_names(aws.bucket_dir("bk/pre/node/a")), kept);
    EXPECT_EQ(records_of(job, ftp_id).back().remote_locator, "ftp://" + authority + "/sub/pre/" + names[2]);
    EXPECT_EQ(records_of(job, s3_id).back().remote_locator, "s3://bk/pre/node/a/" + names[2]);

    // What a cut upload leaves is found under the same paths.
    testing::write_text_file(ftp.root() + "/sub/pre/cut.tar.gz.part", "part");
    EXPECT_TRUE(remove_unfinished_upload(target_row(ftp_id), "cut.tar.gz"));
    EXPECT_EQ(file_names(ftp.root() + "/sub/pre"), kept);
    aws.leave_multipart_upload("bk", "cut-1", "pre/node/a/cut.tar.gz");
    EXPECT_TRUE(remove_unfinished_upload(target_row(s3_id), "cut.tar.gz"));
    EXPECT_TRUE(aws.multipart_uploads("bk").empty());
    auto found = find_remote_backup_copy(target_row(s3_id), names[2]);
    ASSERT_TRUE(found && *found) << (found ? "none" : found.error());
    EXPECT_EQ((*found)->locator, "s3://bk/pre/node/a/" + names[2]);
    EXPECT_GT((*found)->size_bytes, 0u);
}

// A full target takes no partial copy, and keeps its older one. (This server answers a full
// disk with "426", which says nothing of space, so no room is made for a retry.)
TEST_F(BackupRunTest, AFullFtpTargetKeepsItsOlderCopyAndNoPartialOne) {
    FtpServer ftp({{kFtpWriter, kFtpPassword, "elradfmw"}});
    const std::string full = ftp.root() + "/full";
    const testing::SmallFileSystem small(full, "640k");
    const std::string noise = dir.file("noise.bin");
    testing::write_text_file(noise, testing::random_bytes(400 * 1024));  // no compression makes it smaller
    BackupJob job = job_with("full", "tar.gz", 2);
    job.source_paths = {noise};
    const std::int64_t target = add_target(ftp_target(ftp, kFtpWriter, "full"));
    const std::int64_t id = add_job(job, {target});

    ASSERT_TRUE(run(id));
    const auto kept = file_names(full);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(names_of(records_of(id, target)), kept);

    auto failed = run(id);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("ftp: curl: (")) << failed.error();
    EXPECT_EQ(failed.error().find("partial copy could not be removed"), std::string::npos) << failed.error();
    EXPECT_EQ(file_names(full), kept);
    EXPECT_EQ(names_of(records_of(id, target)), kept);
    EXPECT_EQ(job_row(id).last_status, failed.error());
    EXPECT_TRUE(file_names(archive_dir()).empty());
}

TEST_F(BackupRunTest, TargetOutcomesMakeTheRunsText) {
    AwsStandIn aws;
    BackupTarget disabled = testing::stand_in_s3_target();
    disabled.label = "off";
    disabled.enabled = false;
    BackupTarget unknown = testing::stand_in_s3_target();
    unknown.label = "dav";
    unknown.protocol = "webdav";
    const std::int64_t off_id = add_target(disabled);
    const std::int64_t dav_id = add_target(unknown);
    const std::int64_t s3_id = add_target(testing::stand_in_s3_target());

    const std::int64_t only_off = add_job(job_with("off", "tar.gz", 8), {off_id});
    auto off = run(only_off);
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error(), "off: disabled");
    EXPECT_EQ(job_row(only_off).last_status, "off: disabled");
    EXPECT_GT(job_row(only_off).last_run_at_unix, 0u);
    EXPECT_EQ(target_row(off_id).last_status, "pending");  // a disabled target's row is not written

    // Targets are visited in the targets' list order (newest first), each once.
    const std::int64_t mixed = add_job(job_with("mixed", "tar.gz", 8), {dav_id, s3_id, off_id, s3_id});
    auto some = run(mixed);
    ASSERT_TRUE(some) << some.error();
    EXPECT_EQ(*some, "uploaded to 1 target(s); failed: dav: unsupported backup target protocol | off: disabled");
    EXPECT_EQ(target_row(dav_id).last_status, "unsupported backup target protocol");
    EXPECT_EQ(records_of(mixed, s3_id).size(), 1u);

    // Without aws the S3 target fails, the others are still tried.
    ScopedEnvironment path("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
    auto without_aws = run(mixed);
    ASSERT_FALSE(without_aws);
    EXPECT_EQ(without_aws.error(), "s3: aws cli is required for s3 backup targets | dav: unsupported backup target "
                                   "protocol | off: disabled");
}

// A run that stops early is a run too: the job's row and a row of its own say why, and the job
// is due again one interval later (it used to stay due, failing at every pass without a trace).
TEST_F(BackupRunTest, EarlyStopsAreRecordedLikeEveryRun) {
    AwsStandIn aws;
    const std::int64_t s3_id = add_target(testing::stand_in_s3_target());
    EXPECT_EQ(run(999).error(), "backup job was not found");
    EXPECT_EQ(raw_scalar("SELECT count(*) FROM backup_runs;"), "0");

    auto expect_recorded = [&](std::int64_t id, const std::string& error, std::uint64_t started) {
        const BackupJob row = job_row(id);
        EXPECT_EQ(row.last_status, error);
        EXPECT_GE(row.last_run_at_unix, started);
        EXPECT_EQ(row.next_run_at_unix, row.last_run_at_unix + 7200);
        auto runs = list_backup_runs_of(db, id);
        ASSERT_TRUE(runs) << runs.error();
        ASSERT_EQ(runs->size(), 1u);
        EXPECT_EQ((*runs)[0].outcome, "failed");
        EXPECT_EQ((*runs)[0].message, error);
        EXPECT_EQ((*runs)[0].started_by, "panel");
        EXPECT_GE((*runs)[0].started_at_unix, started);
        EXPECT_GE((*runs)[0].finished_at_unix, (*runs)[0].started_at_unix);
    };

    BackupJob lonely = job_with("lonely", "tar.gz", 8);
    lonely.last_run_at_unix = 77;
    const std::int64_t lonely_id = add_job(lonely, {});
    const std::uint64_t now = unix_now();
    EXPECT_EQ(run(lonely_id).error(), "no backup target is attached to this job");
    expect_recorded(lonely_id, "no backup target is attached to this job", now);

    const std::int64_t gone_target = add_job(job_with("gone", "tar.gz", 8), {s3_id + 100});
    EXPECT_EQ(run(gone_target).error(), "selected backup targets could not be loaded");
    expect_recorded(gone_target, "selected backup targets could not be loaded", now);

    struct Case {
        std::vector<std::string> sources;
        std::string format;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{" ", "", "\t"}, "tar.gz", "backup job does not have any source path"},
        {{dir.file("source"), dir.file("missing")}, "tar.gz", "backup source does not exist: " + dir.file("missing")},
        {{" " + dir.file("missing") + " "}, "zip", "backup source does not exist: " + dir.file("missing")},
        // A format only an earlier version could store: no gzip archive is made under its name.
        {{dir.file("source")}, "tar.bz2",
         "backup compression format tar.bz2 is refused: an archive is made as tar.gz, tar.xz or zip; add the job again "
         "with one of them"},
    };
    for (const Case& c : cases) {
        BackupJob job = job_with("early", c.format, 8);
        job.source_paths = c.sources;
        job.next_run_at_unix = 5;
        const std::int64_t id = add_job(job, {s3_id});
        EXPECT_EQ(run(id).error(), c.error);
        expect_recorded(id, c.error, now);
    }
    EXPECT_TRUE(aws.calls().empty());
    EXPECT_TRUE(file_names(archive_dir()).empty());
}

TEST_F(BackupRunTest, ArchiveCommandFailuresAndOddSourceNames) {
    AwsStandIn aws;
    const std::int64_t s3_id = add_target(testing::stand_in_s3_target());
    // A source named like an option is archived as a path.
    std::filesystem::create_directories(dir.file("odd"));
    testing::write_text_file(dir.file("odd/-v"), "dash\n");
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.file("odd"));
    BackupJob dashed = job_with("dashed", "zip", 8);
    dashed.source_paths = {"-v"};
    const std::int64_t dashed_id = add_job(dashed, {s3_id});
    auto zipped = run(dashed_id);
    std::filesystem::current_path(previous);
    ASSERT_TRUE(zipped) << zipped.error();
    const std::string copy = aws.bucket_dir("bk/node/a/" + records_of(dashed_id, s3_id).back().archive_name);
    EXPECT_NE(archive_listing(copy, "zip").find("-v"), std::string::npos);

    // A failing archive program: its own words, else its status; a missing one.
    const testing::StandInDir fakes;
    fakes.add("tar", "#!/bin/sh\necho '  tar: simulated failure ' >&2\nexit 2\n");
    fakes.add("zip", "#!/bin/sh\nexit 12\n");
    struct Case {
        std::string format;
        std::string path;
        std::string error;
    };
    // The database program stays reachable where tar is not.
    std::filesystem::create_directories(dir.file("no_tar"));
    std::filesystem::create_symlink(find_program_on_path("sqlite3", std::getenv("PATH")).value(), dir.file("no_tar/sqlite3"));
    const std::string fakes_first = fakes.path_first();
    const std::vector<Case> cases = {
        {"tar.xz", fakes_first, "tar: simulated failure"},
        {"zip", fakes_first, "backup archive command exited with status exit status: 12"},
        {"tar.gz", dir.file("no_tar"), "failed to build backup archive: No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        const std::int64_t id = add_job(job_with("broken", c.format, 8), {s3_id});
        ScopedEnvironment path("PATH", c.path);
        auto failed = run(id);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), c.error);
        EXPECT_EQ(job_row(id).last_status, c.error);
    }
    EXPECT_TRUE(file_names(archive_dir()).empty());
}

// A copy that cannot be deleted keeps its record (the table must not forget a copy that still
// takes room); one that is already gone loses its record.
TEST_F(BackupRunTest, RetentionKeepsRecordsOfCopiesItCouldNotDelete) {
    FtpServer ftp({{kFtpWriter, kFtpPassword, "elradfmw"}, {"adder", kFtpPassword, "elrfw"}});  // no "d"elete
    const std::int64_t ftp_id = add_target(ftp_target(ftp, "adder"));
    const std::int64_t job = add_job(job_with("keep", "tar.gz", 1), {ftp_id});
    ASSERT_TRUE(run(job));
    auto second = run(job);
    ASSERT_TRUE(second) << second.error();
    // The server's bare "550" becomes its cause and what to do.
    EXPECT_EQ(*second, "uploaded to 1 target(s); failed: ftp: retention failed: " + std::string(kBackupDeleteRefused));
    EXPECT_EQ(target_row(ftp_id).last_status, "uploaded; retention failed: " + std::string(kBackupDeleteRefused));
    const auto both = names_of(records_of(job, ftp_id));
    EXPECT_EQ(both.size(), 2u);
    EXPECT_EQ(file_names(ftp.root() + "/copies/ftp"), both);

    // Once the oldest copy is gone by other means, the next prune forgets it and goes on.
    std::filesystem::remove(ftp.root() + "/copies/ftp/" + both[0]);
    raw_sql("UPDATE backup_targets SET username = 'writer' WHERE id = " + std::to_string(ftp_id) + ";");
    auto third = run(job);
    ASSERT_TRUE(third) << third.error();
    EXPECT_EQ(*third, "backup uploaded to 1 target(s)");
    const auto last = names_of(records_of(job, ftp_id));
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(file_names(ftp.root() + "/copies/ftp"), last);
}

}  // namespace
}  // namespace castellavor
