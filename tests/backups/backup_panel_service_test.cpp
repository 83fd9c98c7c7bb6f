// The backups section end to end: the real binary in a network namespace, driven with curl as a
// signed-in administrator, uploading to a pyftpdlib server in the same namespace and to the
// stand-in aws.
#include "backup_fixture.hpp"
#include "probes/real_peers.hpp"
#include "support/node_instance.hpp"

#include "util/url_coding.hpp"
#include "views/html.hpp"

#include "support/text_checks.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::contains;

using testing::AwsStandIn;
using testing::FtpServer;
using testing::NetworkNamespace;
using testing::NodeInstance;
using testing::TempDir;

// What a form post answered: the status, and for a redirect its page and decoded flash.
struct Posted {
    // Stays 0 when curl prints nothing, which matches no HTTP status a test expects.
    int status = 0;
    std::string page;
    std::string flash;
};

// curl with one cookie jar, as a browser keeps the session cookie.
class PanelClient {
public:
    // Only a reference is kept, so the node must outlive the client.
    explicit PanelClient(const NodeInstance& node) : node_(node) {}

    // Has curl throw the body away and print two lines, the status and the redirect's target,
    // without following it. curl reports that target as a full URL, so pages are compared with the
    // node's base URL in front.
    Posted post(const std::string& path, const std::vector<std::string>& fields, bool with_session = true) const {
        std::vector<std::string> args{"-o", "/dev/null", "-w", "%{http_code}\n%{redirect_url}"};
        // -b sends the cookies in the jar and -c writes them back, which carries the login over to
        // later posts. Without a session both are left out, so the stored cookie is neither sent
        // nor changed.
        if (with_session) args.insert(args.end(), {"-b", jar_.file("cookies"), "-c", jar_.file("cookies")});
        // curl encodes only what follows the first "=" of a field.
        // "return_to=/admin/backups?lang=en" therefore keeps its name, and the "?" and the second
        // "=" arrive as part of the value.
        for (const std::string& field : fields) args.insert(args.end(), {"--data-urlencode", field});
        // curl sends a GET when it has no data; the empty body keeps this a POST.
        if (fields.empty()) args.insert(args.end(), {"--data", ""});
        const ProcessOutcome outcome = node_.curl(args, path);
        EXPECT_TRUE(outcome.succeeded()) << outcome.stderr_bytes;
        Posted posted;
        const std::string text = outcome.stdout_text();
        const std::size_t feed = text.find('\n');
        posted.status = std::atoi(text.substr(0, feed).c_str());
        // For an answer that is no redirect the second line is empty, and so are the page and the
        // flash.
        const std::string location = feed == std::string::npos ? "" : text.substr(feed + 1);
        const std::size_t flash = location.find("flash=");
        posted.page = location.substr(0, flash == std::string::npos ? location.size() : flash - 1);
        if (flash != std::string::npos) {
            // The flash may be followed by other parameters, so it ends at the next "&". In
            // "flash=ok&x=1" that sign is 8 characters after the start, and 8 - 6 leaves the 2 of
            // "ok".
            const std::size_t end = location.find('&', flash);
            posted.flash = percent_decode(
                location.substr(flash + 6, end == std::string::npos ? std::string::npos : end - flash - 6));
        }
        return posted;
    }

    // Only reads the jar. curl also succeeds on an error status, as the 401 posts below need, so a
    // refused page shows up as missing content and not as a failure here.
    std::string get(const std::string& path) const {
        const ProcessOutcome outcome = node_.curl({"-b", jar_.file("cookies")}, path);
        EXPECT_TRUE(outcome.succeeded()) << outcome.stderr_bytes;
        return outcome.stdout_text();
    }

private:
    const NodeInstance& node_;
    TempDir jar_;
};

// The label is pasted into the SQL and must be unique in its table. The id is returned as text,
// ready for a form field. When no row matches, "0" is an id the handlers refuse, so later steps
// fail plainly instead of reading an empty list.
std::string id_of(const NodeInstance& node, const std::string& table, const std::string& label) {
    const auto rows = node.rows("SELECT id FROM " + table + " WHERE label = '" + label + "';");
    EXPECT_EQ(rows.size(), 1u) << label;
    return rows.empty() ? "0" : rows[0]["id"].dump();
}

TEST(BackupPanelService, AJobSavedAndRunFromThePanelUploadsAndTheSectionShowsIt) {
    AwsStandIn aws;
    TempDir source;
    testing::write_text_file(source.file("site.conf"), "listen 80;\n");
    // Declared before the FTP server and the node that run in it, so it is destroyed after both.
    NetworkNamespace ns;
    // The blank in the password has to survive the form, the database and curl's login for the
    // upload to work.
    FtpServer ftp({{"writer", "ftp pass", "elradfmw"}}, "", &ns);
    std::filesystem::create_directories(ftp.root() + "/copies");
    NodeInstance node(&ns);
    // The summary holds the administrator's name and password, which the login below uses.
    const nlohmann::json summary = node.init();
    node.start({{"CASTELLAVOR_RELEASE_BASE_URL", "http://127.0.0.1:1"}});
    PanelClient panel(node);

    // Without a session the posts are refused, not redirected.
    EXPECT_EQ(panel.post("/admin/backups/job/run", {"job_id=1"}, false).status, 401);
    EXPECT_EQ(panel.post("/admin/backups/target/save", {"label=x"}, false).status, 401);
    // Shows that the refusal came before anything was stored.
    EXPECT_EQ(node.rows("SELECT id FROM backup_targets;").size(), 0u);

    const Posted login = panel.post("/admin/login", {"username=" + summary["username"].get<std::string>(),
                                                     "password=" + summary["password"].get<std::string>()});
    // Everything below needs the session, so a failed login ends the test here.
    ASSERT_EQ(login.status, 302);
    ASSERT_EQ(login.flash, "login_ok");

    const std::string back = "return_to=/admin/backups?lang=en";
    // The remote path ends with a slash here, and the page is later expected to show it without
    // one.
    const Posted ftp_saved = panel.post("/admin/backups/target/save",
                                        {"label=ftp box", "protocol=ftp", "endpoint=127.0.0.1",
                                         "port=" + std::to_string(ftp.port()), "username=writer",
                                         "password=ftp pass", "remote_path=/copies/", "enabled=1", back});
    EXPECT_EQ(ftp_saved.status, 302);
    EXPECT_EQ(ftp_saved.page, node.base_url() + "/admin/backups?lang=en");
    EXPECT_EQ(ftp_saved.flash, "backup target saved");
    EXPECT_EQ(panel.post("/admin/backups/target/save",
                         {"label=s3 bucket", "protocol=S3", "s3_bucket=bk", "s3_region=eu-test-1", "remote_path=node",
                          "s3_access_key=AKID", "s3_secret_key=s3 secret", back})
                  .flash,
              "backup target saved");
    // A refused form goes back to the same page with its reason and leaves no row, which the last
    // count in this test relies on.
    EXPECT_EQ(panel.post("/admin/backups/target/save", {"label=nowhere", "protocol=ftp", back}).flash,
              "backup target endpoint is required");

    const std::string ftp_id = id_of(node, "backup_targets", "ftp box");
    const std::string s3_id = id_of(node, "backup_targets", "s3 bucket");
    // Sends target_ids twice, as ticked boxes do, and ends the path with the line break of a text
    // area. Both have to pass through the real listener's parsing.
    EXPECT_EQ(panel.post("/admin/backups/job/save",
                         {"label=site", "source_paths=" + source.path() + "\r\n", "target_ids=" + ftp_id,
                          "target_ids=" + s3_id, "compression_format=zip", "schedule_kind=day", "schedule_value=1",
                          "retention_count=1", "enabled=1", "include_hidden=0", back})
                  .flash,
              "backup job saved");
    const std::string job_id = id_of(node, "backup_jobs", "site");

    // Two runs with one copy to keep: each target ends with the second archive only.
    for (int run = 0; run < 2; ++run) {
        const Posted ran = panel.post("/admin/backups/job/run", {"job_id=" + job_id, back});
        EXPECT_EQ(ran.flash, "backup_run_uploaded") << node.service_output();
        EXPECT_EQ(ran.page, node.base_url() + "/admin/backups?lang=en");
    }
    // Two runs to two targets would leave four records; with a retention count of 1 one per target
    // remains, and sorting by target fixes which comes first.
    const auto records = node.rows("SELECT archive_name, target_id, status FROM backup_records ORDER BY target_id;");
    ASSERT_EQ(records.size(), 2u);
    const std::string archive = records[0]["archive_name"];
    // The name starts with the job's label and ends with its format.
    EXPECT_TRUE(archive.starts_with("site-") && archive.ends_with(".zip")) << archive;
    EXPECT_EQ(records[1]["archive_name"], archive);
    EXPECT_EQ(testing::file_names(ftp.root() + "/copies"), std::vector<std::string>{archive});
    EXPECT_EQ(testing::file_names(aws.bucket_dir("bk/node")), std::vector<std::string>{archive});

    // The section shows the targets, the job's outcome and the records.
    const std::string page = panel.get("/admin/backups?lang=en&flash=backup_run_uploaded");
    // The address carries only the key; the page turns it into the sentence.
    EXPECT_TRUE(contains(page, "<div class=\"alert alert--success\" role=\"status\">Backup uploaded to every target.</div>"));
    EXPECT_TRUE(contains(page, isolated_address_html("127.0.0.1:" + std::to_string(ftp.port()) + "/copies")));
    EXPECT_TRUE(contains(page, "<bdi class=\"address\">s3://bk/node</bdi>"));
    EXPECT_TRUE(contains(page, "<td class=\"status-cell\"><bdi class=\"node-text\">backup uploaded to 2 target(s)</bdi></td>"));
    EXPECT_TRUE(contains(page, "<td><bdi>ftp box</bdi>, <bdi>s3 bucket</bdi></td>"));
    std::size_t shown = 0;
    // Searching on from one character after each match counts every row: the same archive is
    // listed once per target.
    for (std::size_t at = page.find("<td><bdi>" + archive + "</bdi></td>"); at != std::string::npos;
         at = page.find("<td><bdi>" + archive + "</bdi></td>", at + 1))
        ++shown;
    EXPECT_EQ(shown, 2u);
    // The page lists both targets but must not give away their stored secrets.
    EXPECT_FALSE(contains(page, "ftp pass"));
    EXPECT_FALSE(contains(page, "s3 secret"));

    // Deleting the job drops its rows; the remote copies stay.
    EXPECT_EQ(panel.post("/admin/backups/job/delete", {"job_id=" + job_id, back}).flash, "backup job deleted");
    EXPECT_TRUE(node.rows("SELECT id FROM backup_records;").empty());
    EXPECT_EQ(testing::file_names(ftp.root() + "/copies"), std::vector<std::string>{archive});
    EXPECT_EQ(panel.post("/admin/backups/target/delete", {"target_id=" + ftp_id, back}).flash, "backup target deleted");
    // Two targets were saved and the FTP one is deleted, so the S3 one remains.
    EXPECT_EQ(node.rows("SELECT id FROM backup_targets;").size(), 1u);
}

}  // namespace
}  // namespace castellavor
