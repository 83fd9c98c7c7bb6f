/*
 * Feeds urlencoded bodies straight to the backup form handlers, with no listener between, and
 * checks the redirect they answer with and the rows they leave. A body goes in through post(),
 * which keeps both the raw text and the parsed map, and comes back through answer_of() as page and
 * flash; the stored result is then read through the fixture's row helpers or plain SQL. Several
 * tests name rows by literal id, counted from a database that starts empty, so the order of the
 * saves within a test matters.
 */
#include "backup_fixture.hpp"
#include "web/panel_fixture.hpp"

#include "handlers/backup_handlers.hpp"
#include "backups/backup_addresses.hpp"
#include "backups/backup_transfer.hpp"
#include "util/clock.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace castellavor {
namespace {

using testing::BackupTest;
using testing::header_of;

// A form post as the listener parses it: the raw body and its one-value-per-name map.
HttpRequest post(const std::string& body) {
    HttpRequest request;
    request.method = "POST";
    request.body = body;
    // The map keeps one value per name, so repeated target_ids fields can be recovered only from
    // the raw body; both are filled from the same text and cannot disagree.
    request.form = parse_urlencoded_form(body);
    return request;
}

// The decoded flash of a redirect, and where it goes without it.
struct FlashAnswer {
    std::string page;
    std::string flash;
};

// A wrong status is reported without ending the test, so the flash comparison in the caller still
// runs and shows what the handler said instead.
FlashAnswer answer_of(const HttpResponse& response) {
    EXPECT_EQ(response.status, 302);
    const std::string location = header_of(response, "Location");
    const std::size_t at = location.find("flash=");
    if (at == std::string::npos) return {location, ""};
    // The page ends one character before "flash=", which drops the "?" or "&" that joins it, and 6
    // is the length of "flash=". A location of "/admin/backups?lang=en&flash=a%20b" gives the page
    // "/admin/backups?lang=en" and the flash "a b". Everything up to the end is decoded, so this
    // reader expects the flash to be the last parameter.
    return {location.substr(0, at - 1), percent_decode(location.substr(at + 6))};
}

class BackupHandlersTest : public BackupTest {
protected:
    FlashAnswer save_target(const std::string& body) { return answer_of(handle_save_backup_target(context, post(body))); }
    FlashAnswer save_job(const std::string& body) { return answer_of(handle_save_backup_job(context, post(body))); }
    // The table name is pasted into the SQL, so pass literals only. The count comes back as text,
    // which is why callers compare it with "0" and not 0.
    std::string count(const std::string& table) { return raw_scalar("SELECT count(*) FROM " + table + ";"); }
};

TEST_F(BackupHandlersTest, TargetFormIsValidatedInOrderAndNothingIsWrittenOnFailure) {
    struct Case {
        std::string body;
        std::string flash;
    };
    // Several bodies break more than one rule, and the expected text tells which rule is checked
    // first: label, then protocol, then the address. "label=+++" decodes to three blanks and
    // counts as empty. The address rule depends on the protocol: a bucket does not replace the
    // endpoint for sftp, and an endpoint does not replace the bucket for s3.
    const std::vector<Case> cases = {
        {"label=+++&protocol=ftp&endpoint=h", "backup target label is required"},
        {"protocol=smb&endpoint=h", "backup target label is required"},  // the label is checked first
        {"label=a&protocol=smb&endpoint=h", "backup target protocol is invalid"},
        {"label=a&endpoint=h", "backup target protocol is invalid"},
        {"label=a&protocol=ftp&endpoint=+", "backup target endpoint is required"},
        {"label=a&protocol=sftp&s3_bucket=b", "backup target endpoint is required"},
        {"label=a&protocol=s3&endpoint=h", "s3 bucket is required"},
    };
    for (const Case& c : cases) EXPECT_EQ(save_target(c.body).flash, c.flash) << c.body;
    // The cases share one database, so a row written by any of them would still show here.
    EXPECT_EQ(count("backup_targets"), "0");
}

TEST_F(BackupHandlersTest, TargetFieldsAreTrimmedAndNormalised) {
    // Taken before the first save, as the lower bound for the creation times checked in the loop.
    const std::uint64_t before = unix_now();
    struct Case {
        std::string body;
        std::string protocol;
        std::string endpoint;
        std::uint16_t port;
        bool enabled;
    };
    // In a form body "+" is a blank and "%2B" a plus sign, so "port=%2B22" is read as "+22" and
    // stored as 22. "021" is read as decimal 21, not octal 17. A missing or blank port is stored
    // as 0, and a missing or blank enabled field counts as switched on. "%2520" is decoded once,
    // to "%20", which is what the path case expects in its endpoint.
    const std::vector<Case> cases = {
        {"label=+sftp+one+&protocol=+SFTP+&endpoint=+h.example+&port=%2B22", "sftp", "h.example", 22, true},
        {"label=s3&protocol=s3&s3_bucket=bk", "s3", "", 0, true},
        {"label=blank&protocol=ftp&endpoint=h&port=+&enabled=+", "ftp", "h", 0, true},
        {"label=yes&protocol=ftp&endpoint=h&port=021&enabled=YES", "ftp", "h", 21, true},
        // Stored as curl gets them: the host alone, IPv6 without brackets, a typed port in its field.
        {"label=v6&protocol=ftp&endpoint=%5Bfd88%3A%3A1%5D%3A2121&enabled=1", "ftp", "fd88::1", 2121, true},
        {"label=named&protocol=ftp&endpoint=files.example%3A2121&port=2121", "ftp", "files.example", 2121, true},
        // A path after the host stays as typed, as curl reads it; the login goes to its fields.
        {"label=path&protocol=ftp&endpoint=ops%3As3cret%40files.example%3A2121%2Fmy%2520sub%2F", "ftp",
         "files.example/my%20sub/", 2121, true},
        {"label=bucket&protocol=s3&s3_bucket=+bkt%2Fpre+", "s3", "", 0, true},
    };
    for (const Case& c : cases) {
        const FlashAnswer saved = save_target(c.body);
        EXPECT_EQ(saved.flash, "backup target saved") << c.body;
        EXPECT_EQ(saved.page, "/admin/backups");
        auto targets = list_backup_targets(db);
        // Stops the test before front() would be called on an empty list, which is undefined.
        ASSERT_TRUE(targets && !targets->empty());
        // The list starts with the newest target, so the first row is the one this case has just
        // saved.
        const BackupTarget& row = targets->front();
        EXPECT_EQ(row.protocol, c.protocol) << c.body;
        EXPECT_EQ(row.endpoint, c.endpoint) << c.body;
        EXPECT_EQ(row.port, c.port) << c.body;
        EXPECT_EQ(row.enabled, c.enabled) << c.body;
        EXPECT_EQ(row.last_status, "pending");
        EXPECT_GE(row.created_at_unix, before);
        EXPECT_EQ(row.updated_at_unix, row.created_at_unix);
    }
    // Ids follow the order of the cases, starting at 1: the path case is row 7 and the bucket case
    // row 8. A case added above them shifts these numbers.
    EXPECT_EQ(target_row(1).label, "sftp one");
    const BackupTarget with_path = target_row(7);
    EXPECT_EQ(with_path.username, "ops");
    EXPECT_EQ(with_path.password, "s3cret");
    // The stored port goes back between the host and the path, and the "%20" is not encoded a
    // second time into "%2520". The login stays out of the URL.
    EXPECT_EQ(remote_target_url(with_path), "ftp://files.example:2121/my%20sub/");
    EXPECT_EQ(target_row(8).s3_bucket, "bkt/pre");
    // Login fields that hold a login keep it: curl preferred it to the endpoint's.
    EXPECT_EQ(save_target("label=kept&protocol=ftp&endpoint=x%3Ay%40h&username=me").flash, "backup target saved");
    EXPECT_EQ(target_row(9).endpoint, "h");
    // The login typed in the endpoint, "x:y", is dropped as a whole because the username field is
    // filled. Its password "y" is not paired with "me", so the part after the colon is empty.
    EXPECT_EQ(backup_curl_address(target_row(9), "ftp://h/"), "user = \"me:\"\nurl = \"ftp://h/\"\n");

    // A port that does not read, or is out of range, would leave the protocol's own in its place.
    for (const char* port : {"70000", "abc", "-1", "0"})
        EXPECT_EQ(save_target("label=big&protocol=ftp&endpoint=h&port=" + std::string(port)).flash,
                  "backup target port must be a whole number from 1 to 65535")
            << port;
    // The eight cases and the "kept" target make nine rows; the four refused ports added none.
    EXPECT_EQ(list_backup_targets(db).value().size(), cases.size() + 1);
}

// The runner quotes the configuration line, so an SFTP password with a line feed or a tab is kept
// as typed (only its ends are trimmed) and still reaches curl as one line. FTP would send it as
// command lines of its own: refused there.
TEST_F(BackupHandlersTest, CredentialsWithLineBreaksAreStoredAndStayOneCurlLine) {
    // Decoded, the password is a blank, "a", a line feed, the text quote = "rm x", a tab, "b" and
    // a blank. The S3 keys are sent along to show that they are stored for a protocol that does
    // not use them.
    const std::string login = "&endpoint=h&username=u&password=+a%0Aquote+%3D+%22rm+x%22%09b+"
                              "&remote_path=%2Fcopies&s3_access_key=k&s3_secret_key=s";
    EXPECT_EQ(save_target("label=f&protocol=ftp" + login).flash, "an ftp login must not hold a line break");
    EXPECT_TRUE(list_backup_targets(db).value().empty());
    EXPECT_EQ(save_target("label=f&protocol=sftp" + login).flash, "backup target saved");
    // The refused FTP save used no id, so the SFTP target is row 1.
    const BackupTarget row = target_row(1);
    EXPECT_EQ(row.password, "a\nquote = \"rm x\"\tb");
    EXPECT_EQ(row.remote_path, "/copies");
    EXPECT_EQ(row.s3_secret_key, "s");
    const std::string lines = backup_curl_address(row, "sftp://h/");
    EXPECT_EQ(lines, "user = \"u:a\\nquote = \\\"rm x\\\"\\tb\"\nurl = \"sftp://h/\"\n");
    // The two line feeds end the user line and the url line. One from the password that was not
    // escaped would make three, and curl would read what follows it as an option of its own.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
}

TEST_F(BackupHandlersTest, JobFormIsValidatedInOrderAndNothingIsWrittenOnFailure) {
    struct Case {
        std::string body;
        std::string flash;
    };
    // A valid remainder for the label case; the other bodies are written out because each breaks a
    // different field.
    const std::string good = "&source_paths=%2Fetc&target_ids=1&compression_format=zip&schedule_kind=hour";
    // The order is label, source paths, targets, compression format, schedule. In the third case
    // "0", "-2" and "x" are all unusable ids, and the targets are named although the format is
    // wrong and the schedule is missing too. "TAR.GZ" is refused because the format is matched by
    // case, unlike the target protocol, where "SFTP" is stored as "sftp".
    const std::vector<Case> cases = {
        {"label=+" + good, "backup job label is required"},
        {"label=j&source_paths=+%0D%0A+&target_ids=1&compression_format=zip&schedule_kind=hour",
         "at least one backup source path is required"},
        {"label=j&source_paths=%2Fetc&target_ids=0&target_ids=-2&target_ids=x&compression_format=rar",
         "select at least one backup target"},
        {"label=j&source_paths=%2Fetc&target_ids=1&compression_format=rar&schedule_kind=hour",
         "backup compression format is invalid"},
        {"label=j&source_paths=%2Fetc&target_ids=1&compression_format=TAR.GZ&schedule_kind=hour",
         "backup compression format is invalid"},
        {"label=j&source_paths=%2Fetc&target_ids=1&compression_format=tar.xz&schedule_kind=daily",
         "backup schedule type is invalid"},
        {"label=j&source_paths=%2Fetc&target_ids=1&compression_format=tar.xz", "backup schedule type is invalid"},
    };
    for (const Case& c : cases) EXPECT_EQ(save_job(c.body).flash, c.flash) << c.body;
    EXPECT_EQ(count("backup_jobs"), "0");
    EXPECT_EQ(count("backup_job_targets"), "0");
}

TEST_F(BackupHandlersTest, AJobWhoseTargetsCannotBeLinkedIsNotKeptSoARetryAddsNone) {
    // The target exists, so the trigger below is what makes linking fail, not a missing row.
    raw_sql("INSERT INTO backup_targets (id, label, protocol, created_at_unix, updated_at_unix) VALUES (1, 't', 'ftp', 1, 1);");
    // RAISE(ABORT) fails the insert with this text, which has to come through to the flash.
    raw_sql("CREATE TRIGGER refuse_links BEFORE INSERT ON backup_job_targets "
            "BEGIN SELECT RAISE(ABORT, 'links refused'); END;");
    const std::string body = "label=j&source_paths=%2Fetc&target_ids=1&compression_format=zip&schedule_kind=hour";
    // The second round is the user's retry: a job row left by either attempt would make the count
    // something other than 0.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_NE(save_job(body).flash.find("links refused"), std::string::npos);
        EXPECT_EQ(count("backup_jobs"), "0") << "attempt " << attempt;
    }
}

TEST_F(BackupHandlersTest, JobFieldsPathsAndRepeatedTargetIds) {
    raw_sql("INSERT INTO backup_targets (id, label, protocol, created_at_unix, updated_at_unix) VALUES "
            "(1, 'a', 'ftp', 1, 1), (3, 'c', 'ftp', 1, 1), (5, 'e', 'ftp', 1, 1);");
    const std::uint64_t before = unix_now();
    // Two paths remain once blanks and empty lines are gone. Of the target ids, "abc" and "-1" are
    // dropped, "%2B5" is read as 5, and the repeated 3 is kept twice. No enabled field is sent,
    // yet the job is expected to be enabled.
    EXPECT_EQ(save_job("label=+Nightly+&source_paths=%2Fetc%2Fnginx+%0D%0A%0D%0A++%2Fvar%2Fwww%0D%0A"
                       "&target_ids=3&target_ids=abc&target_ids=3&target_ids=-1&target_ids=%2B5"
                       "&compression_format=+tar.gz+&schedule_kind=hour&schedule_value=6&retention_count=0"
                       "&include_hidden=1&return_to=%2Fadmin%2Fbackups%3Flang%3Den")
                  .flash,
              "backup job saved");
    const BackupJob job = job_row(1);
    EXPECT_EQ(job.label, "Nightly");
    EXPECT_EQ(job.source_paths, (std::vector<std::string>{"/etc/nginx", "/var/www"}));
    EXPECT_EQ(raw_scalar("SELECT source_paths_json FROM backup_jobs;"), R"(["/etc/nginx","/var/www"])");
    EXPECT_EQ(job.compression_format, "tar.gz");
    EXPECT_EQ(job.schedule_value, 6u);
    // A retention count of 0 is raised to 1, whereas text that is no number gets 8, as the cases
    // below show.
    EXPECT_EQ(job.retention_count, 1u);
    EXPECT_TRUE(job.include_hidden);
    EXPECT_TRUE(job.enabled);
    EXPECT_EQ(job.last_status, "pending");
    EXPECT_EQ(job.last_run_at_unix, 0u);
    EXPECT_GE(job.created_at_unix, before);
    // The first run is counted from the creation time: 6 hours are 21600 seconds.
    EXPECT_EQ(job.next_run_at_unix, job.created_at_unix + 6 * 3600);
    // The inner query sorts by the link's own id, so the text shows the order in which the links
    // were inserted.
    EXPECT_EQ(raw_scalar("SELECT group_concat(target_id) FROM (SELECT target_id FROM backup_job_targets"
                         " WHERE job_id = 1 ORDER BY id);"),
              "3,3,5");

    struct Case {
        std::string fields;
        std::uint32_t schedule_value;
        std::uint32_t retention;
        bool enabled;
        std::uint64_t unit;
    };
    // A schedule value of 0, blank or unreadable becomes 1. A retention count that is blank,
    // unreadable or too large for 32 bits, such as 99999999999, becomes 8 and is not cut to the
    // largest value. Only "enabled=0" switches the job off here. For the third case the first run
    // is due after 2 * 86400 = 172800 seconds.
    const std::vector<Case> cases = {
        {"&schedule_kind=minute&schedule_value=0&retention_count=", 1, 8, true, 60},
        {"&schedule_kind=day&schedule_value=&retention_count=x&enabled=0", 1, 8, false, 86400},
        {"&schedule_kind=day&schedule_value=%2B2&retention_count=%2B3&enabled=", 2, 3, true, 86400},
        {"&schedule_kind=minute&schedule_value=abc&retention_count=99999999999", 1, 8, true, 60},
    };
    // Job 1 was saved above, so the increment before each read takes rows 2 to 5.
    std::int64_t id = 1;
    for (const Case& c : cases) {
        EXPECT_EQ(save_job("label=j&source_paths=%2Fetc&target_ids=1&compression_format=zip" + c.fields).flash,
                  "backup job saved")
            << c.fields;
        const BackupJob saved = job_row(++id);
        EXPECT_EQ(saved.schedule_value, c.schedule_value) << c.fields;
        EXPECT_EQ(saved.retention_count, c.retention) << c.fields;
        EXPECT_EQ(saved.enabled, c.enabled) << c.fields;
        // A missing include_hidden means no, the opposite of a missing enabled field.
        EXPECT_FALSE(saved.include_hidden);
        EXPECT_EQ(saved.next_run_at_unix, saved.created_at_unix + c.unit * c.schedule_value) << c.fields;
    }
}

TEST_F(BackupHandlersTest, FormReaders) {
    // Lines may end with or without a carriage return. Only the ends of a line are trimmed, so "/b
    // c" keeps its inner blank.
    EXPECT_EQ(read_backup_source_paths(" /a \r\n\r\n\t\n/b c\r\n"), (std::vector<std::string>{"/a", "/b c"}));
    EXPECT_TRUE(read_backup_source_paths(" \n\r\n").empty());
    EXPECT_EQ(read_backup_target_ids("target_ids=3&target_ids=abc&target_ids=3&target_ids=-1&x=4&target_ids"
                                     "&target_ids=+7&target_ids=%2B8&target_ids=0&target_ids=9223372036854775808"),
              (std::vector<std::int64_t>{3, 3, 8}));  // "+7" decodes to " 7", which is not trimmed
    struct IdCase {
        std::string text;
        std::optional<std::int64_t> id;
    };
    // This reader gets text that is already decoded, so "+7" is a signed number here, and unlike
    // the list reader it trims blanks. The largest signed 64-bit value is accepted; one more is
    // refused, not wrapped into a negative id.
    const std::vector<IdCase> ids = {{" 7 ", 7}, {"+7", 7}, {"", std::nullopt}, {"abc", std::nullopt},
                                     {"0", std::nullopt}, {"-3", std::nullopt}, {"-0", std::nullopt},
                                     {"9223372036854775807", 9223372036854775807LL},
                                     {"9223372036854775808", std::nullopt}};
    for (const IdCase& c : ids) EXPECT_EQ(read_backup_form_id(c.text), c.id) << c.text;
}

TEST_F(BackupHandlersTest, DeletesAndRunsNeedAValidId) {
    for (const std::string body : {"", "target_id=", "target_id=abc", "target_id=0", "target_id=-4"})
        EXPECT_EQ(answer_of(handle_delete_backup_target(context, post(body))).flash, "backup target id is missing");
    for (const std::string body : {"", "job_id=+", "job_id=x1", "job_id=0", "job_id=-1"}) {
        EXPECT_EQ(answer_of(handle_delete_backup_job(context, post(body))).flash, "backup job id is missing");
        EXPECT_EQ(answer_of(handle_run_backup_job(context, post(body))).flash, "backup job id is missing");
    }
    // 42 is a well-formed id, so it passes the check above and the answer comes from the job
    // lookup.
    EXPECT_EQ(answer_of(handle_run_backup_job(context, post("job_id=42"))).flash, "backup_job_not_found");
}

TEST_F(BackupHandlersTest, DeletingKeepsWhatThePartsSayStays) {
    const std::int64_t kept = add_target(testing::make_target("kept", "ftp", "h", 0, "/"));
    const std::int64_t gone = add_target(testing::make_target("gone", "ftp", "h", 0, "/"));
    // One job keeps a target after the deletion and the other loses its only one. Both get a
    // record on the deleted target, so the two deletions can be told apart by what happens to
    // those records.
    const std::int64_t both = add_job(BackupJob{.label = "both", .source_paths = {}, .last_status = ""}, {kept, gone});
    const std::int64_t only_gone = add_job(BackupJob{.label = "only gone", .source_paths = {}, .last_status = ""}, {gone});
    for (std::int64_t job : {both, only_gone})
        ASSERT_TRUE(insert_backup_record(db, BackupRecord{.job_id = job, .target_id = gone, .archive_name = "a",
                                                          .status = "uploaded", .remote_locator = "",
                                                          .created_at_unix = 5}));

    // The id is sent with blanks around it and must still be read. The return path already has a
    // query of its own, which has to survive beside the flash.
    const FlashAnswer deleted = answer_of(handle_delete_backup_target(
        context, post("target_id=+" + std::to_string(gone) + "+&return_to=%2Fadmin%2Fbackups%3Flang%3Den")));
    EXPECT_EQ(deleted.flash, "backup target deleted");
    EXPECT_EQ(deleted.page, "/admin/backups?lang=en");
    EXPECT_EQ(count("backup_targets"), "1");
    // A single id proves both halves: the links to the deleted target are gone from both jobs, and
    // the link to the other target is still there.
    EXPECT_EQ(raw_scalar("SELECT group_concat(target_id) FROM backup_job_targets;"), std::to_string(kept));
    EXPECT_EQ(count("backup_records"), "2");  // the records of the deleted target stay

    // A job left without a link says so when it is run.
    EXPECT_EQ(answer_of(handle_run_backup_job(context, post("job_id=" + std::to_string(only_gone)))).flash,
              "backup_job_without_targets");
    // The flash carries a short key, while the job's row keeps the whole sentence.
    EXPECT_EQ(job_row(only_gone).last_status, "no backup target is attached to this job");

    const FlashAnswer job_deleted =
        answer_of(handle_delete_backup_job(context, post("job_id=" + std::to_string(only_gone) + "&return_to=/elsewhere")));
    EXPECT_EQ(job_deleted.flash, "backup job deleted");
    EXPECT_EQ(job_deleted.page, "/admin/backups");  // a return path outside the panel is not followed
    EXPECT_EQ(count("backup_jobs"), "1");
    // Deleting a job removes its own records only. The other job's record stays, even though its
    // target no longer exists.
    EXPECT_EQ(raw_scalar("SELECT group_concat(job_id) FROM backup_records;"), std::to_string(both));
}

}  // namespace
}  // namespace castellavor
