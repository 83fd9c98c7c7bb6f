// The backups section in a real browser: the real binary in a network namespace, and
// tests/browser/backups_page.mjs driving Chromium inside the same one. With
// CASTELLAVOR_SCREENSHOT_DIR set, screenshots land there.
#include "support/admin_browser.hpp"

#include "backups/backup_transfer.hpp"
#include "model/ui_language.hpp"
#include "storage/sql_runner.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::NetworkNamespace;
using testing::NodeInstance;

class BackupsPageBrowser : public ::testing::TestWithParam<UiLanguage> {};

TEST_P(BackupsPageBrowser, ThePickerAddsPathsToAJob) {
    const std::string language(ui_language_code(GetParam()));
    testing::TempDir source;
    std::filesystem::create_directories(source.file("nested"));
    testing::write_text_file(source.file("site.conf"), "listen 80;\n");
    testing::write_text_file(source.file("nested/data.csv"), "a,b\n");
    NetworkNamespace ns;
    NodeInstance node(&ns);
    const nlohmann::json summary = node.init();
    // A target to choose (whose last upload met an account that may not rename), and one record so
    // the history table has a row.
    node.sql("INSERT INTO backup_targets (label, protocol, endpoint, port, remote_path, enabled, last_status,"
             " created_at_unix, updated_at_unix) VALUES ('Offsite FTP', 'ftp', 'backup.example.net', 2121,"
             " '/srv/copies', 1, " + sql_quote(kBackupRenameRefused) + ", 1, 1700000000);"
             "INSERT INTO backup_targets (label, protocol, s3_bucket, remote_path, enabled, last_status,"
             " created_at_unix, updated_at_unix) VALUES ('Archive bucket', 's3', 'node-archive', '/daily', 0,"
             " 'pending', 2, 0);"
             // An IPv6 server, which the page names as the URL does: in brackets, before its port.
             "INSERT INTO backup_targets (label, protocol, endpoint, port, remote_path, enabled, last_status,"
             " created_at_unix, updated_at_unix) VALUES ('Lab FTP', 'ftp', 'fd88::1', 2121, '/copies', 1, 'uploaded',"
             " 0, 1700000000);"
             // Targets an earlier version stored with a login and a path in the endpoint, and a key
             // prefix after the bucket: shown where they store, without the login.
             "INSERT INTO backup_targets (label, protocol, endpoint, port, remote_path, s3_bucket, enabled, last_status,"
             " created_at_unix, updated_at_unix) VALUES ('Old FTP with a path', 'ftp',"
             " 'ops:s3cret@files.example.net:2121/backups', 0, 'node-1', '', 1, 'uploaded', 0, 1700000000),"
             " ('Old bucket with a prefix', 's3', '', 0, 'daily', 'node-archive/eu', 1, 'uploaded', 0, 1700000000);"
             "INSERT INTO backup_records (job_id, target_id, archive_name, archive_size_bytes, status,"
             " remote_locator, created_at_unix) VALUES (9, 1, 'site-1700000000.tar.gz', 12400000, 'uploaded', '',"
             " 1700000000);"
             // A job (off, so it does not run) whose run a stop cut, and whose partial copy could not be removed.
             "INSERT INTO backup_jobs (label, source_paths_json, schedule_kind, enabled, last_status, created_at_unix,"
             " updated_at_unix) VALUES ('Nightly site', '[\"/var/www\"]', 'day', 0, 'interrupted: the service stopped"
             " during this run; leftovers not removed: the unfinished copy of nightly-site-1700000000.tar.gz on Offsite"
             " FTP was not removed: curl: (7)"
             " Failed to connect to backup.example.net port 2121 after 3 ms: Connection refused', 1, 1);"
             "INSERT INTO backup_job_targets (job_id, target_id, created_at_unix) VALUES (1, 1, 1);");
    node.start({{"CASTELLAVOR_RELEASE_BASE_URL", "http://127.0.0.1:1"}});

    testing::expect_admin_browser_script_passes(
        ns, node,
        {"backups_page.mjs", language, testing::admin_sign_in(summary), {"admin-backups"}, {source.path()},
         testing::theme_of_language(language)});
    // Both profiles saved their job with the two picked paths.
    const auto jobs = node.rows("SELECT source_paths_json FROM backup_jobs WHERE label LIKE 'picked %';");
    ASSERT_EQ(jobs.size(), 2u);
    for (const auto& job : jobs)
        EXPECT_EQ(nlohmann::json::parse(job["source_paths_json"].get<std::string>()),
                  nlohmann::json({source.file("site.conf"), source.file("nested/data.csv")}));
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, BackupsPageBrowser, ::testing::Values(UiLanguage::English, UiLanguage::Persian),
                         [](const auto& info) { return info.param == UiLanguage::English ? "English" : "Persian"; });

}  // namespace
}  // namespace castellavor
