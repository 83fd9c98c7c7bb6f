#pragma once

// What the backup tests share: a database with the schema, the service's context, a source tree
// to archive, a stand-in `aws` on PATH and scoped environment changes.

#include "app/app_context.hpp"
#include "storage/backup_tables.hpp"
#include "storage/schema.hpp"
#include "storage/storage_fixture.hpp"
#include "support/program_stand_ins.hpp"
#include "support/test_support.hpp"
#include "util/unique_fd.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace castellavor::testing {

// An enabled target record with the fields the tests vary.
inline BackupTarget make_target(std::string label, std::string protocol, std::string endpoint, std::uint16_t port,
                                std::string remote_path, std::string username = "", std::string password = "") {
    BackupTarget target;
    target.label = std::move(label);
    target.protocol = std::move(protocol);
    target.endpoint = std::move(endpoint);
    target.port = port;
    target.remote_path = std::move(remote_path);
    target.username = std::move(username);
    target.password = std::move(password);
    target.enabled = true;
    return target;
}

// The S3 target the stand-in aws serves: bucket "bk", prefix "node/a", region "eu-test-1".
inline BackupTarget stand_in_s3_target() {
    BackupTarget target = make_target("s3", "s3", "", 0, "node/a");
    target.s3_bucket = "bk";
    target.s3_region = "eu-test-1";
    target.s3_access_key = "AKID";
    target.s3_secret_key = "s3 secret";
    return target;
}

// The file names in a directory, sorted ("" lists nothing when it is missing).
inline std::vector<std::string> file_names(const std::string& directory) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error))
        names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
}

// The members of a backup archive as Python's tarfile or zipfile reads them, in archive order:
// {"name", "type" ("dir", "file", "link", "hardlink"), "target" or "text"}; the names as stored.
inline nlohmann::json archive_members(const std::string& path) {
    const ProcessOutcome outcome =
        run_checked(kSystemPython, {test_source_dir() + "/backups/archive_members.py", path});
    EXPECT_TRUE(outcome.succeeded()) << path << ": " << outcome.stderr_bytes;
    return nlohmann::json::parse(outcome.stdout_bytes, nullptr, false);
}

// Writes one member of a backup archive (by its stored name) to `out`.
inline bool extract_archive_member(const std::string& archive, const std::string& member, const std::string& out) {
    const ProcessOutcome outcome =
        run_checked(kSystemPython, {test_source_dir() + "/backups/archive_members.py", archive, member, out});
    EXPECT_TRUE(outcome.succeeded()) << archive << ": " << outcome.stderr_bytes;
    return outcome.succeeded();
}

// A member name as both formats agree on it: no leading or trailing "/".
inline std::string plain_member_name(std::string name) {
    while (name.starts_with('/')) name.erase(0, 1);
    while (name.ends_with('/')) name.pop_back();
    return name;
}

inline mode_t mode_of(const std::string& path) {
    struct stat info{};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// An `aws` of our own first on PATH. It logs every call (arguments, the three AWS_ variables,
// and for an upload the modes of the archive and of its directories) and keeps objects as
// files under buckets/<bucket>/<key> (head-object tells their size), unfinished multipart
// uploads as files multipart/<bucket>/<upload id> holding their key. A file "refuse" makes uploads fail; a file
// "quota" holding N makes an upload fail as over quota once N objects exist.
class AwsStandIn {
public:
    AwsStandIn() {
        programs_.add("aws", R"(#!/usr/bin/python3
import json, os, shutil, sys
here = os.path.dirname(os.path.abspath(__file__))
buckets = os.path.join(here, "buckets")
args = sys.argv[1:]
call = {"args": args, "env": {name: os.environ.get(name) for name in
        ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_DEFAULT_REGION")}}
def object_path(url):
    return os.path.join(buckets, url[len("s3://"):])
def count_objects():
    return sum(len(files) for _, _, files in os.walk(buckets))
if args[:2] == ["s3", "cp"]:
    source = args[2]
    call["modes"] = [oct(os.stat(p).st_mode & 0o777) for p in
                     (source, os.path.dirname(source), os.path.dirname(os.path.dirname(source)))]
with open(os.path.join(here, "calls.jsonl"), "a") as log:
    log.write(json.dumps(call) + "\n")
if args[:2] == ["s3", "cp"]:
    if os.path.exists(os.path.join(here, "refuse")):
        sys.stderr.write("upload failed: An error occurred (AccessDenied) when calling the PutObject operation: Access Denied\n")
        sys.exit(1)
    quota = os.path.join(here, "quota")
    if os.path.exists(quota) and count_objects() >= int(open(quota).read()):
        sys.stderr.write("upload failed: An error occurred (QuotaExceeded): storage quota exceeded\n")
        sys.exit(1)
    target = object_path(args[3])
    os.makedirs(os.path.dirname(target), exist_ok=True)
    shutil.copyfile(args[2], target)
    print("upload: %s to %s" % (args[2], args[3]))
elif args[:2] == ["s3", "rm"]:
    target = object_path(args[2])
    if os.path.exists(target):
        os.remove(target)
    print("delete: %s" % args[2])
elif args[:2] == ["s3api", "head-object"]:
    options = dict(arg[2:].split("=", 1) for arg in args[2:] if arg.startswith("--") and "=" in arg)
    target = os.path.join(buckets, options["bucket"], options["key"])
    if not os.path.isfile(target):
        sys.stderr.write("An error occurred (404) when calling the HeadObject operation: Not Found\n")
        sys.exit(254)
    print(json.dumps({"ContentLength": os.path.getsize(target), "ContentType": "binary/octet-stream"}))
elif args[:2] == ["s3api", "list-multipart-uploads"] or args[:2] == ["s3api", "abort-multipart-upload"]:
    options = dict(arg[2:].split("=", 1) for arg in args[2:] if arg.startswith("--") and "=" in arg)
    pending = os.path.join(here, "multipart", options["bucket"])
    os.makedirs(pending, exist_ok=True)
    if args[1] == "abort-multipart-upload":
        os.remove(os.path.join(pending, options["upload-id"]))
    else:
        uploads = [{"UploadId": upload_id, "Key": open(os.path.join(pending, upload_id)).read()}
                   for upload_id in sorted(os.listdir(pending))]
        uploads = [upload for upload in uploads if upload["Key"].startswith(options["prefix"])]
        if uploads:
            print(json.dumps({"Bucket": options["bucket"], "Uploads": uploads}))
else:
    sys.stderr.write("unexpected call\n")
    sys.exit(2)
)");
        std::filesystem::create_directories(programs_.file("buckets"));
        write_text_file(programs_.file("calls.jsonl"), "");
    }

    std::string bucket_dir(const std::string& bucket_and_prefix) const { return programs_.file("buckets/" + bucket_and_prefix); }
    std::vector<nlohmann::json> calls() const {
        std::vector<nlohmann::json> calls;
        std::istringstream lines(read_text_file(programs_.file("calls.jsonl")));
        for (std::string line; std::getline(lines, line);) calls.push_back(nlohmann::json::parse(line));
        return calls;
    }
    void refuse_uploads(bool refuse) {
        if (refuse) write_text_file(programs_.file("refuse"), "");
        else std::filesystem::remove(programs_.file("refuse"));
    }
    void set_quota(int objects) { write_text_file(programs_.file("quota"), std::to_string(objects)); }
    // An unfinished multipart upload, as a killed upload leaves it.
    void leave_multipart_upload(const std::string& bucket, const std::string& upload_id, const std::string& key) {
        std::filesystem::create_directories(programs_.file("multipart/" + bucket));
        write_text_file(programs_.file("multipart/" + bucket + "/" + upload_id), key);
    }
    std::vector<std::string> multipart_uploads(const std::string& bucket) const {
        return file_names(programs_.file("multipart/" + bucket));
    }

private:
    StandInDir programs_;
    ScopedEnvironment path_{"PATH", programs_.path_first()};
};

// Listens on a port the kernel picked, never accepts and never answers: the kernel completes
// the connections, which then wait for a greeting that never comes.
class SilentListener {
public:
    SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_.get(), 16), 0);
        socklen_t length = sizeof address;
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    std::uint16_t port() const { return port_; }

private:
    UniqueFd fd_;
    std::uint16_t port_ = 0;
};

// A tmpfs of the given size ("640k") on a directory of the test's own, unmounted when the
// object goes: a target that fills up.
class SmallFileSystem {
public:
    SmallFileSystem(std::string path, const std::string& size) : path_(std::move(path)) {
        std::filesystem::create_directories(path_);
        const ProcessOutcome mounted =
            run_checked("mount", {"-t", "tmpfs", "-o", "size=" + size + ",mode=0777", "tmpfs", path_});
        EXPECT_TRUE(mounted.succeeded()) << mounted.stderr_bytes;
    }
    ~SmallFileSystem() { run_checked("umount", {"-l", path_}); }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

private:
    std::string path_;
};

inline std::string random_bytes(std::size_t count) {
    std::ifstream source("/dev/urandom", std::ios::binary);
    std::string bytes(count, '\0');
    source.read(bytes.data(), static_cast<std::streamsize>(count));
    return bytes;
}

// A database with the schema, the service's context over a data directory, and a source tree:
// source/report.txt, source/nested/data.csv and the hidden source/.env, source/.git/config.
class BackupTest : public StorageTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(init_schema(db));
        context.db_path = db;
        context.state_path = dir.file("data/monitor_state.json");
        std::filesystem::create_directories(dir.file("source/nested"));
        std::filesystem::create_directories(dir.file("source/.git"));
        write_text_file(dir.file("source/report.txt"), "quarterly figures\n");
        write_text_file(dir.file("source/nested/data.csv"), "a,b\n1,2\n");
        write_text_file(dir.file("source/.env"), "SECRET=1\n");
        write_text_file(dir.file("source/.git/config"), "[core]\n");
    }

    std::string archive_dir() const { return dir.file("data/backups/archives"); }

    // Adds the target (created one second after the previous one) and returns its id.
    std::int64_t add_target(BackupTarget target) {
        target.created_at_unix = target.updated_at_unix = ++created_;
        if (target.last_status.empty()) target.last_status = "pending";
        EXPECT_TRUE(add_backup_target(db, target));
        return std::stoll(raw_scalar("SELECT max(id) FROM backup_targets;"));
    }

    // Adds the job linked to the targets and returns its id.
    std::int64_t add_job(BackupJob job, const std::vector<std::int64_t>& target_ids) {
        job.created_at_unix = job.updated_at_unix = ++created_;
        if (job.source_paths.empty()) job.source_paths = {dir.file("source")};
        if (job.last_status.empty()) job.last_status = "pending";
        auto id = add_backup_job(db, job);
        EXPECT_TRUE(id) << id.error();
        EXPECT_TRUE(link_backup_job_targets(db, id.value_or(0), target_ids, created_));
        return id.value_or(0);
    }

    template <class Record>
    Record row_with_id(Result<std::vector<Record>> (*list)(const std::string&), std::int64_t id) const {
        for (const Record& record : listed(list))
            if (record.id == id) return record;
        ADD_FAILURE() << "no row " << id;
        return {};
    }
    BackupJob job_row(std::int64_t id) const { return row_with_id(list_backup_jobs, id); }
    BackupTarget target_row(std::int64_t id) const { return row_with_id(list_backup_targets, id); }

    // The job's records on the target, oldest first.
    std::vector<BackupRecord> records_of(std::int64_t job_id, std::int64_t target_id) const {
        auto records = list_backup_records_of(db, job_id, target_id);
        EXPECT_TRUE(records) << records.error();
        return records.value_or(std::vector<BackupRecord>{});
    }

    static std::vector<std::string> names_of(const std::vector<BackupRecord>& records) {
        std::vector<std::string> names;
        for (const BackupRecord& record : records) names.push_back(record.archive_name);
        std::ranges::sort(names);
        return names;
    }

    AppContext context;

private:
    std::uint64_t created_ = 1000;
};

}  // namespace castellavor::testing
