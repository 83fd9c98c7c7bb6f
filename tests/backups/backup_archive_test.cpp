#include "backup_fixture.hpp"

#include "backups/backup_archive.hpp"
#include "backups/backup_runner.hpp"
#include "storage/snapshots.hpp"
#include "support/node_instance.hpp"
#include "util/text_split.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

namespace castellavor {
namespace {

using testing::AwsStandIn;
using testing::BackupTest;
using testing::ScopedEnvironment;
using testing::file_names;
using testing::plain_member_name;
using testing::write_text_file;

class BackupArchiveTest : public BackupTest {
protected:
    // Adds a new job on each call, so a job's records and runs belong to that one call, while the
    // S3 target is shared by all jobs of a test. The target is added on first use rather than in
    // SetUp: a test that first points db at another database then gets its target there.
    std::int64_t job_over(std::vector<std::string> sources, std::string format, bool include_hidden) {
        BackupJob job;
        job.label = "chosen";
        job.source_paths = std::move(sources);
        job.compression_format = std::move(format);
        job.include_hidden = include_hidden;
        job.retention_count = 100;
        if (s3_id_ == 0) s3_id_ = add_target(testing::stand_in_s3_target());
        return add_job(job, {s3_id_});
    }

    // Runs the job; the copy it uploaded, read back from the stand-in's bucket.
    std::string run_to_copy(std::int64_t job) {
        // A failed run is recorded with EXPECT, since ASSERT cannot be used in a function that
        // returns a value. The lookup goes on and gives "" when no record exists.
        auto outcome = run_backup_job(context, job);
        EXPECT_TRUE(outcome) << outcome.error();
        const auto records = records_of(job, s3_id_);
        if (records.empty()) return "";
        // The bucket and prefix must match those of stand_in_s3_target. Records come oldest first,
        // so the last one names the newest archive.
        return aws_.bucket_dir("bk/node/a/" + records.back().archive_name);
    }

    std::vector<BackupRun> runs_of(std::int64_t job) const {
        auto runs = list_backup_runs_of(db, job);
        EXPECT_TRUE(runs) << runs.error();
        return runs.value_or(std::vector<BackupRun>{});
    }

    AwsStandIn aws_;
    // Zero means that no target has been added yet.
    std::int64_t s3_id_ = 0;
};

// What the operator chose is what the archive holds, in both formats and whatever the chosen
// paths' parents are called: include_hidden speaks only about what lies inside a chosen folder,
// a chosen link is archived as what it points to, and a link inside a chosen folder stays a link.
// Every file is stored whole, never as a hard link to another member, even when a chosen link's
// target is chosen too, so that each chosen source extracts on its own.
TEST_F(BackupArchiveTest, MembersAreExactlyTheChosenSources) {
    const std::string x = dir.file("x");
    // The chosen folder app lies under the hidden .config, so a filter that looked at the whole
    // path instead of the part inside app would drop everything.
    std::filesystem::create_directories(x + "/hsrc/.config/app/sub/.cache");
    std::filesystem::create_directories(x + "/folder-target");
    write_text_file(x + "/hsrc/.config/app/settings.ini", "theme=dark\n");
    write_text_file(x + "/hsrc/.config/app/.secret", "token\n");
    write_text_file(x + "/hsrc/.config/app/sub/keep.txt", "keep\n");
    write_text_file(x + "/hsrc/.config/app/sub/.cache/blob", "blob\n");
    // The link's target is relative, and the expected member holds exactly this text, not a
    // resolved path.
    std::filesystem::create_symlink("settings.ini", x + "/hsrc/.config/app/inner-link");
    // Two names for one inode: tar by default stores the second as a hard link to the first, while
    // the test expects two files with the same text.
    std::filesystem::create_hard_link(x + "/hsrc/.config/app/settings.ini", x + "/hsrc/.config/app/settings-too.ini");
    write_text_file(x + "/folder-target/data.txt", "data\n");
    write_text_file(x + "/folder-target/.hidden-in-target", "hidden\n");
    write_text_file(x + "/file-target.txt", "file target\n");
    write_text_file(x + "/.profile", "chosen hidden file\n");
    std::filesystem::create_symlink("folder-target", x + "/folder-link");
    std::filesystem::create_symlink(x + "/file-target.txt", x + "/file-link");
    // The first source ends in a slash, which must not change its member names. The folder and the
    // link to it are both chosen, so data.txt is expected twice, once under each name.
    const std::vector<std::string> chosen = {x + "/hsrc/.config/app/", x + "/folder-target", x + "/folder-link",
                                             x + "/file-link", x + "/.profile"};

    // The payload is the target of a link, the text of a file and empty for a folder. The
    // defaulted comparison lets whole maps be compared at once.
    struct Member {
        std::string type, payload;
        bool operator==(const Member&) const = default;
    };
    const std::string app = plain_member_name(x) + "/hsrc/.config/app";
    const std::string folder_link = plain_member_name(x) + "/folder-link";
    const std::string folder_target = plain_member_name(x) + "/folder-target";
    // Expected whatever include_hidden says. The hidden .profile belongs here because it was
    // chosen itself.
    const std::map<std::string, Member> always = {
        {app, {"dir", ""}},
        {app + "/settings.ini", {"file", "theme=dark\n"}},
        {app + "/settings-too.ini", {"file", "theme=dark\n"}},
        {folder_target, {"dir", ""}},
        {folder_target + "/data.txt", {"file", "data\n"}},
        {app + "/inner-link", {"link", "settings.ini"}},
        {app + "/sub", {"dir", ""}},
        {app + "/sub/keep.txt", {"file", "keep\n"}},
        {folder_link, {"dir", ""}},
        {folder_link + "/data.txt", {"file", "data\n"}},
        {plain_member_name(x) + "/file-link", {"file", "file target\n"}},
        {plain_member_name(x) + "/.profile", {"file", "chosen hidden file\n"}},
    };
    // Expected only with include_hidden. The name blob is not hidden, but it lies in .cache, and a
    // skipped folder takes its content with it.
    const std::map<std::string, Member> hidden_inside = {
        {app + "/.secret", {"file", "token\n"}},
        {app + "/sub/.cache", {"dir", ""}},
        {app + "/sub/.cache/blob", {"file", "blob\n"}},
        {folder_link + "/.hidden-in-target", {"file", "hidden\n"}},
        {folder_target + "/.hidden-in-target", {"file", "hidden\n"}},
    };

    for (const std::string format : {"tar.gz", "tar.xz", "zip"}) {
        for (const bool include_hidden : {false, true}) {
            SCOPED_TRACE(format + (include_hidden ? " with hidden" : " without hidden"));
            const std::string copy = run_to_copy(job_over(chosen, format, include_hidden));
            std::map<std::string, Member> members;
            for (const auto& member : testing::archive_members(copy)) {
                const std::string type = member["type"];
                // A member of type "hardlink" gets an empty payload, and its type differs from the
                // expected "file" as well, so it cannot pass for a whole copy.
                const std::string payload = type == "link" ? member["target"] : type == "file" ? member["text"] : "";
                // Inserting a name that is already there gives false, so a member stored twice is
                // reported instead of vanishing in the map.
                EXPECT_TRUE(members.emplace(plain_member_name(member["name"]), Member{type, payload}).second)
                    << "twice: " << member["name"];
            }
            std::map<std::string, Member> expected = always;
            if (include_hidden) expected.insert(hidden_inside.begin(), hidden_inside.end());
            EXPECT_EQ(members, expected);
            if (format == "zip") continue;
            // The link's folder alone, as an operator would restore it.
            testing::TempDir out;
            // The member is asked for by its absolute path, so the slash that plain_member_name
            // took off is put back. On extraction tar drops the leading slash, and the files land
            // under the temporary folder.
            const ProcessOutcome extracted =
                testing::run_checked("tar", {"-xf", copy, "-C", out.path(), "/" + folder_link});
            EXPECT_TRUE(extracted.succeeded()) << extracted.stderr_bytes;
            EXPECT_EQ(testing::read_text_file(out.file(folder_link + "/data.txt")), "data\n");
        }
    }
}

// A folder with a log appended every 10 ms, and a file rewritten in place every millisecond:
// tar's "file changed as we read it" is a note on the run, not its failure.
TEST_F(BackupArchiveTest, FilesChangingWhileReadDoNotFailTheRun) {
    const std::string logs = dir.file("logs");
    std::filesystem::create_directories(logs);
    const std::string appended = logs + "/app.log";
    const std::string rewritten = logs + "/busy.db";
    write_text_file(appended, "");
    // 8 MiB takes long enough to read that a rewrite every millisecond is likely to fall within
    // the read.
    write_text_file(rewritten, std::string(8 << 20, 'b'));
    // The writers stop when their threads go, however the test ends.
    std::jthread appender([&](std::stop_token stop) {
        const int fd = ::open(appended.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        for (int line = 0; !stop.stop_requested(); ++line) {
            const std::string text = "line " + std::to_string(line) + "\n";
            (void)!::write(fd, text.data(), text.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::close(fd);
    });
    std::jthread rewriter([&](std::stop_token stop) {
        const int fd = ::open(rewritten.c_str(), O_WRONLY | O_CLOEXEC);
        // Overwrites the first byte with a to z in turn. The size stays the same, so only the
        // content and the file's times show the change.
        for (char c = 'a'; !stop.stop_requested(); c = c == 'z' ? 'a' : c + 1) {
            (void)!::pwrite(fd, &c, 1, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::close(fd);
    });

    // Whether a rewrite hits the read depends on timing, so no single run has to report it. One of
    // the five tar.gz runs is enough, which is checked after the loop.
    bool tar_named_the_rewritten_file = false;
    for (int run = 0; run < 10; ++run) {
        const std::string format = run % 2 == 0 ? "tar.gz" : "zip";
        SCOPED_TRACE(std::to_string(run) + " " + format);
        // A new job for each round keeps the count of its runs at exactly one below.
        const std::int64_t job = job_over({logs}, format, false);
        const std::string copy = run_to_copy(job);
        std::set<std::string> names;
        for (const auto& member : testing::archive_members(copy)) names.insert(plain_member_name(member["name"]));
        // Both changing files must still be in the archive; a change noted during the read is no
        // reason to leave one out.
        EXPECT_EQ(names, (std::set<std::string>{plain_member_name(logs), plain_member_name(appended),
                                                plain_member_name(rewritten)}));
        // The run's own row says which files changed, and names nothing else.
        const auto runs = runs_of(job);
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].outcome, "uploaded");
        EXPECT_EQ(runs[0].started_by, "panel");
        EXPECT_EQ(job_row(job).last_status, runs[0].message);
        for (const std::string_view line : split_lines(runs[0].notes)) {
            // Comparing the end of the line with the name without its leading slash accepts the
            // path in either form.
            const bool names_a_live_file = line.ends_with(plain_member_name(appended)) ||
                                           line.ends_with(plain_member_name(rewritten));
            EXPECT_TRUE(line.starts_with("changed while read: ") && names_a_live_file) << line;
        }
        // When the notes name the rewritten file, the one-line message must mention a change too,
        // after a semicolon. The job row's last_status carries the same message.
        if (format == "tar.gz" && runs[0].notes.contains("changed while read: " + rewritten)) {
            tar_named_the_rewritten_file = true;
            EXPECT_NE(runs[0].message.find("; changed while read: "), std::string::npos) << runs[0].message;
        }
    }
    EXPECT_TRUE(tar_named_the_rewritten_file);
    EXPECT_TRUE(file_names(archive_dir()).empty());
}

// The node's database, written by the monitor's snapshots all the while, is archived as a
// consistent copy under its own name; the archive is built outside the chosen data directory.
TEST_F(BackupArchiveTest, TheNodesDatabaseIsArchivedAsAConsistentCopy) {
    const std::string data_dir = dir.file("data");
    std::filesystem::create_directories(data_dir);
    // Both must move together: the fixture's helpers add and read rows through db, while the run
    // takes its database from context. With only one changed, the job would be stored in one
    // database and looked for in the other.
    db = context.db_path = data_dir + "/castellavor.db";
    ASSERT_TRUE(init_schema(db));
    write_text_file(context.state_path, "{}");
    std::filesystem::create_directories(dir.file("tmp"));
    // Gives the test a temporary directory of its own, so the check at the end that it is empty
    // sees nothing from other programs.
    ScopedEnvironment temporary("TMPDIR", dir.file("tmp"));

    // Counted on the monitor thread and read on the test's thread, hence atomic.
    std::atomic<int> stored = 0;
    std::jthread monitor([&](std::stop_token stop) {
        // 32 KiB of padding spreads each snapshot over several database pages, so a plain file
        // copy taken during a write could mix old and new ones.
        const std::string summary = "{\"padding\":\"" + std::string(32768, 'p') + "\"}";
        while (!stop.stop_requested())
            if (store_snapshot(context.db_path, "up", std::nullopt, {}, summary)) ++stored;
    });
    // Without one stored snapshot before the first run, the later check for rows in the restored
    // copy could fail for no fault of the archive.
    ASSERT_TRUE(testing::NodeInstance::wait_until([&] { return stored > 0; }, std::chrono::seconds(30)));

    for (int run = 0; run < 6; ++run) {
        const std::string format = run % 2 == 0 ? "tar.gz" : "zip";
        SCOPED_TRACE(std::to_string(run) + " " + format);
        const std::string copy = run_to_copy(job_over({data_dir}, format, false));
        std::set<std::string> names;
        std::string database_member;
        for (const auto& member : testing::archive_members(copy)) {
            names.insert(plain_member_name(member["name"]));
            // The comparison uses the plain name, but the stored form is kept, because extraction
            // asks for the member by its stored name.
            if (plain_member_name(member["name"]) == plain_member_name(context.db_path)) database_member = member["name"];
        }
        ASSERT_FALSE(database_member.empty()) << testing::archive_members(copy).dump();
        for (const std::string& name : names) {
            EXPECT_FALSE(name.ends_with("-wal") || name.ends_with("-shm") || name.ends_with("-journal")) << name;
            // The archive folder lies inside the chosen data directory. The added slash lets the
            // folder itself be a member but nothing in it, so an archive cannot contain itself or
            // another run's files.
            EXPECT_FALSE(name.starts_with(plain_member_name(archive_dir()) + "/")) << name;
        }
        const std::string restored = dir.file("restored-" + std::to_string(run) + ".db");
        ASSERT_TRUE(testing::extract_archive_member(copy, database_member, restored));
        // SQLite prints the single line "ok" when it finds no damage. The query after it shows
        // that the copy also holds snapshots and is not merely an empty database.
        const ProcessOutcome checked = testing::run_checked("sqlite3", {restored, "PRAGMA integrity_check;"});
        EXPECT_EQ(checked.stdout_bytes, "ok\n") << checked.stderr_bytes;
        const ProcessOutcome counted = testing::run_checked("sqlite3", {restored, "SELECT count(*) > 0 FROM snapshots;"});
        EXPECT_EQ(counted.stdout_bytes, "1\n");
    }
    monitor.request_stop();

    // The work was done in the temporary directory, since the data directory was chosen, and
    // nothing of it stayed.
    for (const auto& call : aws_.calls()) {
        // The arguments of an upload are "s3", "cp", the archive and the destination, so index 2
        // is where the archive was built.
        if (call["args"][1] != "cp") continue;
        const std::string archive = call["args"][2];
        EXPECT_TRUE(archive.starts_with(dir.file("tmp") + "/castellavor-backup-")) << archive;
    }
    EXPECT_TRUE(file_names(dir.file("tmp")).empty());
    EXPECT_TRUE(file_names(archive_dir()).empty());
}

// What a service killed during a run leaves, start-up removes; nothing else.
TEST(BackupLeftovers, StartUpRemovesTheRunFoldersAndTheWorkFoldersTheyName) {
    testing::TempDir dir;
    const std::string archives = dir.file("data/backups/archives");
    const std::string temporary = dir.file("tmp");
    // A run that worked in its own folder: it has no work_dir marker, only a partial archive and a
    // database folder.
    std::filesystem::create_directories(archives + "/run-abc123/database");
    write_text_file(archives + "/run-abc123/job-1.tar.gz", "partial");
    std::filesystem::create_directories(archives + "/run-def456");
    std::filesystem::create_directories(temporary + "/castellavor-backup-xyz789");
    write_text_file(temporary + "/castellavor-backup-xyz789/job-2.zip", "partial");
    // The marker holds the path of the work folder in the temporary directory, the only link
    // between the two.
    write_text_file(archives + "/run-def456/work_dir", temporary + "/castellavor-backup-xyz789");
    // A marker pointing anywhere but at a work folder in the temporary directory is not followed.
    std::filesystem::create_directories(archives + "/run-ghi000");
    std::filesystem::create_directories(dir.file("precious"));
    write_text_file(archives + "/run-ghi000/work_dir", dir.file("precious"));
    // Named like a work folder, but no marker mentions it, so it must stay.
    std::filesystem::create_directories(temporary + "/castellavor-backup-other");
    write_text_file(archives + "/kept.txt", "not a run folder");

    auto removed = remove_leftover_backup_runs(archives, temporary);
    ASSERT_TRUE(removed) << removed.error();
    // Four folders go, three run folders and one work folder, yet the count is 3: the work folder
    // is not counted.
    EXPECT_EQ(*removed, 3u);
    EXPECT_EQ(file_names(archives), (std::vector<std::string>{"kept.txt"}));
    EXPECT_EQ(file_names(temporary), (std::vector<std::string>{"castellavor-backup-other"}));
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("precious")));

    // A missing archive folder is a success with nothing removed, not an error.
    auto nothing = remove_leftover_backup_runs(dir.file("missing/archives"), temporary);
    ASSERT_TRUE(nothing) << nothing.error();
    EXPECT_EQ(*nothing, 0u);
}

}  // namespace
}  // namespace castellavor
