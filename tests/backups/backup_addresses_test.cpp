/*
 * Pins, as exact strings, how a backup target's settings become what curl, sftp and aws are given.
 * One group of cases settles which targets are refused and with what message; the others follow a
 * target through its address, login, URLs, delete and rename commands and displayed location.
 * Archive names and next run times are covered at the end. Nearly all of it is tables of cases run
 * through functions called directly, with no node started, so a change to one rule shows up as a
 * failing row.
 */
#include "backup_fixture.hpp"

#include "backups/backup_addresses.hpp"
#include "backups/backup_runner.hpp"
#include "backups/backup_transfer.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace castellavor {
namespace {

// Builds a target with just the fields that addresses are made of. Port 0 stands for an empty port
// field: "h" with 0 is written "h", with 22 it is "h:22". The bucket can be set for any protocol,
// which lets one row check the curl and the S3 forms together.
BackupTarget target_at(std::string protocol, std::string endpoint, std::uint16_t port, std::string remote_path,
                       std::string bucket) {
    BackupTarget target = testing::make_target("", std::move(protocol), std::move(endpoint), port, std::move(remote_path));
    target.s3_bucket = std::move(bucket);
    return target;
}

// Every field of a target that reaches curl or aws, as that program reads it.
TEST(BackupAddresses, TargetsAreCheckedAsTheirProgramsReadThem) {
    // The messages are compared whole, so rewording one in the checker means changing it here too.
    const std::string endpoint_error =
        "backup target endpoint must be a host name or an IP address, with the port in its own field";
    const std::string bucket_error = "s3 bucket must be a bucket name (letters, digits, \".\", \"-\" and \"_\") or an "
                                     "access point ARN, before any \"/\" and key prefix";
    // An S3 target leaves the general endpoint, port and path empty; its region and endpoint
    // address have fields of their own.
    const auto s3 = [](std::string bucket, std::string region, std::string endpoint) {
        BackupTarget target = target_at("s3", "", 0, "", std::move(bucket));
        target.s3_region = std::move(region);
        target.s3_endpoint = std::move(endpoint);
        return target;
    };
    // A port may stand in both the endpoint and the field if the numbers agree:
    // "files.example:021" with 21 passes, "files.example:2121" with 21 does not. Numbers with a
    // leading zero in an IPv4 address are refused because some parsers read them as octal, 010 as
    // 8. "a%0D%0ADELE%20x" is refused for what it decodes to, a line end followed by a second FTP
    // command. For buckets the name is what precedes the first "/", so "b/k" passes while "/pre"
    // has no name at all. A region or S3 endpoint starting with "-" would look like a command-line
    // option.
    const struct {
        BackupTarget target;
        std::string error;  // empty: taken
    } cases[] = {
        {target_at("ftp", "fd88::1", 0, "", ""), ""},
        {target_at("ftp", "[fd88::1]:2121", 0, "", ""), ""},
        {target_at("ftp", "[fe80::1%eth0]", 21, "", ""), ""},
        {target_at("sftp", "files.example", 22, "", ""), ""},
        {target_at("ftp", "files.example:2121", 2121, "", ""), ""},
        {target_at("ftp", "bad host!", 0, "", ""), endpoint_error},
        {target_at("ftp", "010.1.1.1", 0, "", ""), endpoint_error},
        {target_at("ftp", "0177.1", 0, "", ""), endpoint_error},
        {target_at("ftp", "-oops", 0, "", ""), endpoint_error},
        {target_at("ftp", "files.example:021", 21, "", ""), ""},  // decimal to curl, as in the port field
        {target_at("ftp", "files.example:+21", 0, "", ""), endpoint_error},
        {target_at("ftp", "files.example:70000", 0, "", ""), endpoint_error},
        {target_at("ftp", "files.example:", 0, "", ""), endpoint_error},
        {target_at("ftp", "[files.example]", 0, "", ""), endpoint_error},
        {target_at("ftp", "[fd88::1", 0, "", ""), endpoint_error},
        // What an earlier version let be typed into the endpoint and curl read: a login, a path.
        {target_at("ftp", "user@files.example", 0, "", ""), ""},
        {target_at("ftp", "u%40x:p%3Aw@files.example:2121/dir/", 0, "", ""), ""},
        {target_at("sftp", "[fd88::1]:2222/srv/copies", 0, "", ""), ""},
        {target_at("ftp", "files.example/dir", 2121, "", ""), ""},
        {target_at("ftp", "a@b@files.example", 0, "", ""), endpoint_error},
        {target_at("ftp", "files.example/dir#1", 0, "", ""), endpoint_error},
        {target_at("ftp", "files.example/q?x", 0, "", ""), endpoint_error},
        {target_at("ftp", "files.example/a%0D%0ADELE%20x", 0, "", ""), endpoint_error},
        {target_at("ftp", "files.example/bad host!", 0, "", ""), ""},
        {target_at("ftp", "files.example", 0, "a\nDELE x", ""), "backup target address must not hold control characters"},
        {target_at("ftp", "files.example:2121", 21, "", ""), "backup target endpoint names another port than the port field"},
        {s3("bk", "eu-test-1", "http://127.0.0.1:9000"), ""},
        {s3("bk", "", "https://[fd88::1]:9000/"), ""},
        {s3("bk", "", "https://s3.example"), ""},
        // aws takes "s3://<bucket>/<key>" apart at the first "/", as an earlier version let it.
        {s3("b/k", "", ""), ""},
        {s3("b.k-1_x/pre/", "", ""), ""},
        {s3("-bk", "", ""), ""},
        {s3("arn:aws:s3:us-west-2:123456789012:accesspoint/ap/pre", "", ""), ""},
        {s3("b\u00a0k", "", ""), bucket_error},
        {s3("b!k", "", ""), bucket_error},
        {s3("/pre", "", ""), bucket_error},
        {s3("s3://bk", "", ""), bucket_error},
        {s3("b k/pre", "", ""), bucket_error},
        {s3("bk", "-x", ""), "s3 region must be one word, such as us-east-1"},
        {s3("bk", "eu test", ""), "s3 region must be one word, such as us-east-1"},
        {s3("bk", "", "--debug"), "s3 endpoint must be an http:// or https:// address of a host name or an IP address "
                                  "(IPv6 in brackets)"},
        {s3("bk", "", "https://fd88::1:9000"), "s3 endpoint must be an http:// or https:// address of a host name or an "
                                               "IP address (IPv6 in brackets)"},
        {s3("bk", "", "ftp://s3.example"), "s3 endpoint must be an http:// or https:// address of a host name or an IP "
                                           "address (IPv6 in brackets)"},
    };
    // FTP sends the login as command lines; SFTP carries a line end inside its password.
    const auto with_login = [](std::string protocol, std::string username, std::string password) {
        // The host is a valid one, so only the login can decide the outcome.
        BackupTarget target = target_at(std::move(protocol), "files.example", 0, "", "");
        target.username = std::move(username);
        target.password = std::move(password);
        return target;
    };
    const std::string ftp_login_error = "an ftp login must not hold a line break";
    // A login in the endpoint is judged after percent-decoding, so "u%0Ax" counts as holding a
    // line break. In the login fields "%0A" is three ordinary characters, and the password
    // "p\tw:%0A@" passes.
    const struct {
        BackupTarget target;
        std::string error;
    } logins[] = {
        {with_login("ftp", "ops", "pa\r\nDELE x"), ftp_login_error},
        {with_login("ftp", "ops\nDELE x", "pw"), ftp_login_error},
        {target_at("ftp", "u%0Ax:p@files.example", 0, "", ""), ftp_login_error},
        {with_login("ftp", "ops", "p\tw:%0A@"), ""},
        {with_login("sftp", "ops", "first line\nsecond"), ""},
    };
    for (const auto& c : logins) {
        const Status checked = check_backup_target(c.target);
        // Success is turned into an empty string, so one comparison covers both a wrong refusal
        // and a wrong message.
        EXPECT_EQ(checked ? "" : checked.error(), c.error) << c.target.username << c.target.password;
    }
    for (const auto& c : cases) {
        const Status checked = check_backup_target(c.target);
        EXPECT_EQ(checked ? "" : checked.error(), c.error) << c.target.endpoint << c.target.s3_bucket << c.target.s3_endpoint;
    }
    // The blanks around the endpoint and the brackets of the IPv6 address are gone from the host,
    // and with 0 in the port field the port comes from the endpoint.
    const auto address = backup_target_address(target_at("ftp", " [fd88::1]:2121 ", 0, "", ""));
    ASSERT_TRUE(address) << address.error();
    EXPECT_EQ(address->host, "fd88::1");
    EXPECT_EQ(address->port, 2121);
    EXPECT_EQ(address->path, "");
    EXPECT_FALSE(address->login);
}

// A login typed before the host is curl's unless the login fields hold one, which it preferred.
TEST(BackupAddresses, TheLoginOfTheFieldsOrElseOfTheEndpoint) {
    // The endpoint has to be split at its literal ":" and "@" before decoding. Decoded first,
    // "u@x:p:w @files.example" would offer several places to split. The blank from "%20" belongs
    // to the password and must survive trimming.
    const BackupTarget in_endpoint = target_at("ftp", "u%40x:p%3Aw%20@files.example/dir", 0, "", "");
    const auto login = backup_target_login(in_endpoint);
    ASSERT_TRUE(login);
    EXPECT_EQ(login->username, "u@x");
    EXPECT_EQ(login->password, "p:w ");
    // The output is in the form of a curl config file. curl splits the user value at its first
    // ":", so the one inside the password does no harm.
    EXPECT_EQ(backup_curl_address(in_endpoint, "ftp://files.example/"), "user = \"u@x:p:w \"\nurl = \"ftp://files.example/\"\n");
    EXPECT_EQ(format_target_authority(in_endpoint), "files.example") << "no login in any URL";
    // A username in the fields replaces the endpoint's login as a whole: the password "p:w " is
    // not borrowed for "ops". The ":" stays after the name even without a password, as curl would
    // otherwise ask for one.
    BackupTarget in_fields = in_endpoint;
    in_fields.username = "ops";
    EXPECT_EQ(backup_curl_address(in_fields, "ftp://files.example/"), "user = \"ops:\"\nurl = \"ftp://files.example/\"\n");
    EXPECT_FALSE(backup_target_login(target_at("ftp", "files.example", 0, "", "")));
    // An "@" with nothing before it counts as no login, not as one with an empty name.
    EXPECT_FALSE(backup_target_login(target_at("ftp", "@files.example", 0, "", "")));
}

// Every row goes through all the builders, whatever its protocol, so an sftp row also fixes the S3
// locator and the FTP command for the same path.
TEST(BackupAddresses, UrlsLocatorsAndDeleteCommands) {
    // The directory is the decoded path without its outer slashes, and the other columns derive
    // from it. The URL percent-encodes it, DELE takes it as it stands, and rm quotes it with a "/"
    // in front unless it starts at the home directory. The S3 locator differs: it joins bucket and
    // remote path, and leaves out a path typed into the endpoint.
    struct Case {
        BackupTarget target;
        std::string authority, directory, directory_url, s3_locator, ftp_delete, sftp_delete;
    };
    const std::vector<Case> cases = {
        {target_at("ftp", " files.example ", 2121, " /backups/node1/ ", " bk "), "files.example:2121",
         "backups/node1", "ftp://files.example:2121/backups/node1/", "s3://bk/backups/node1/a.tar.gz",
         "DELE backups/node1/a.tar.gz", "rm \"/backups/node1/a.tar.gz\""},
        {target_at("sftp", "10.0.0.5", 0, "", "bk"), "10.0.0.5", "", "sftp://10.0.0.5/", "s3://bk/a.tar.gz",
         "DELE a.tar.gz", "rm \"/a.tar.gz\""},
        {target_at("sftp", "h", 22, "///", "bk"), "h:22", "", "sftp://h:22/", "s3://bk/a.tar.gz", "DELE a.tar.gz",
         "rm \"/a.tar.gz\""},
        // curl reads a URL's "/~/" (or "/~") as the home directory, but a quoted command's path
        // as written: the commands name the home's files relative to it, where the server reads
        // a relative path. "~user" means nothing to curl.
        {target_at("sftp", "h", 0, "~/copies", "bk"), "h", "~/copies", "sftp://h/~/copies/",
         "s3://bk/~/copies/a.tar.gz", "DELE ~/copies/a.tar.gz", "rm \"copies/a.tar.gz\""},
        {target_at("sftp", "h", 0, " ~ ", "bk"), "h", "~", "sftp://h/~/", "s3://bk/~/a.tar.gz", "DELE ~/a.tar.gz",
         "rm \"a.tar.gz\""},
        {target_at("sftp", "h", 0, "~//deep/", "bk"), "h", "~//deep", "sftp://h/~//deep/", "s3://bk/~//deep/a.tar.gz",
         "DELE ~//deep/a.tar.gz", "rm \"deep/a.tar.gz\""},
        {target_at("sftp", "h", 0, "/~ops/copies", "bk"), "h", "~ops/copies", "sftp://h/~ops/copies/",
         "s3://bk/~ops/copies/a.tar.gz", "DELE ~ops/copies/a.tar.gz", "rm \"/~ops/copies/a.tar.gz\""},
        {target_at("sftp", "h", 0, "x/~/copies", "bk"), "h", "x/~/copies", "sftp://h/x/~/copies/",
         "s3://bk/x/~/copies/a.tar.gz", "DELE x/~/copies/a.tar.gz", "rm \"/x/~/copies/a.tar.gz\""},
        // In a URL, "#" would end the path and "?" start a query; a blank or a non-ASCII letter
        // is no URL character at all. The commands take the path as written.
        {target_at("sftp", "h", 0, "/p#1/q?x=1/with space/\u067E\u0648\u0634\u0647/100%", "bk"), "h",
         "p#1/q?x=1/with space/\u067E\u0648\u0634\u0647/100%",
         "sftp://h/p%231/q%3Fx%3D1/with%20space/%D9%BE%D9%88%D8%B4%D9%87/100%25/",
         "s3://bk/p#1/q?x=1/with space/\u067E\u0648\u0634\u0647/100%/a.tar.gz",
         "DELE p#1/q?x=1/with space/\u067E\u0648\u0634\u0647/100%/a.tar.gz",
         "rm \"/p#1/q?x=1/with space/\u067E\u0648\u0634\u0647/100%/a.tar.gz\""},
        // An IPv6 host goes into the URL in brackets, typed with them or not; a port an earlier
        // version let be typed into the endpoint stays the URL's port.
        {target_at("ftp", "fd88::1", 2121, "", "bk"), "[fd88::1]:2121", "", "ftp://[fd88::1]:2121/", "s3://bk/a.tar.gz",
         "DELE a.tar.gz", "rm \"/a.tar.gz\""},
        {target_at("sftp", " [fd88::1] ", 0, "", "bk"), "[fd88::1]", "", "sftp://[fd88::1]/", "s3://bk/a.tar.gz",
         "DELE a.tar.gz", "rm \"/a.tar.gz\""},
        {target_at("ftp", "files.example:2121", 0, "", "bk"), "files.example:2121", "", "ftp://files.example:2121/",
         "s3://bk/a.tar.gz", "DELE a.tar.gz", "rm \"/a.tar.gz\""},
        // A path an earlier version let be typed after the host went into the URL before the
        // remote path; a "/" right after the host's made curl's path absolute.
        {target_at("ftp", "files.example:2121/sub", 0, "/pre/", "bk/x"), "files.example:2121", "sub/pre",
         "ftp://files.example:2121/sub/pre/", "s3://bk/x/pre/a.tar.gz", "DELE sub/pre/a.tar.gz",
         "rm \"/sub/pre/a.tar.gz\""},
        {target_at("ftp", "u:p@h/my%20dir/", 21, "", "bk/"), "h:21", "my dir", "ftp://h:21/my%20dir/",
         "s3://bk//a.tar.gz", "DELE my dir/a.tar.gz", "rm \"/my dir/a.tar.gz\""},
        {target_at("ftp", "h/", 0, "pre", "bk/x/"), "h", "/pre", "ftp://h//pre/", "s3://bk/x//pre/a.tar.gz",
         "DELE /pre/a.tar.gz", "rm \"//pre/a.tar.gz\""},
        {target_at("ftp", "h//", 0, "", "bk"), "h", "/", "ftp://h//", "s3://bk/a.tar.gz", "DELE /a.tar.gz",
         "rm \"//a.tar.gz\""},
        {target_at("sftp", "h/~/copies", 0, "", "arn:aws:s3:us-west-2:123456789012:accesspoint/ap/pre"), "h",
         "~/copies", "sftp://h/~/copies/", "s3://arn:aws:s3:us-west-2:123456789012:accesspoint/ap/pre/a.tar.gz",
         "DELE ~/copies/a.tar.gz", "rm \"copies/a.tar.gz\""},
        {target_at("sftp", "h/%7E", 0, "sb", "bk"), "h", "~/sb", "sftp://h/~/sb/", "s3://bk/sb/a.tar.gz",
         "DELE ~/sb/a.tar.gz", "rm \"sb/a.tar.gz\""},
        // A zone goes into a URL with its "%" written "%25"; between an endpoint's brackets curl
        // read "%25" as that "%" (and a bare "%" too), outside them a zone is taken as written.
        {target_at("sftp", "fe80::1%eth0", 0, "", "bk"), "[fe80::1%25eth0]", "", "sftp://[fe80::1%25eth0]/",
         "s3://bk/a.tar.gz", "DELE a.tar.gz", "rm \"/a.tar.gz\""},
        {target_at("sftp", "fe80::1%25x0", 0, "", "bk"), "[fe80::1%2525x0]", "", "sftp://[fe80::1%2525x0]/",
         "s3://bk/a.tar.gz", "DELE a.tar.gz", "rm \"/a.tar.gz\""},
        {target_at("ftp", "[fe80::1%25eth0]:2121", 0, "", "bk"), "[fe80::1%25eth0]:2121", "",
         "ftp://[fe80::1%25eth0]:2121/", "s3://bk/a.tar.gz", "DELE a.tar.gz", "rm \"/a.tar.gz\""},
        {target_at("ftp", "[fe80::1%eth0]", 0, "", "bk"), "[fe80::1%25eth0]", "", "ftp://[fe80::1%25eth0]/",
         "s3://bk/a.tar.gz", "DELE a.tar.gz", "rm \"/a.tar.gz\""},
        {target_at("ftp", "[fe80::1%2525x0]", 0, "", "bk"), "[fe80::1%2525x0]", "", "ftp://[fe80::1%2525x0]/",
         "s3://bk/a.tar.gz", "DELE a.tar.gz", "rm \"/a.tar.gz\""},
        {target_at("sftp", "h", 0, "say \"hi\"\\there", "bk"), "h", "say \"hi\"\\there",
         "sftp://h/say%20%22hi%22%5Cthere/", "s3://bk/say \"hi\"\\there/a.tar.gz", "DELE say \"hi\"\\there/a.tar.gz",
         "rm \"/say \\\"hi\\\"\\\\there/a.tar.gz\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.directory_url);
        EXPECT_EQ(format_target_authority(c.target), c.authority);
        EXPECT_EQ(remote_directory(c.target), c.directory);
        EXPECT_EQ(remote_target_url(c.target), c.directory_url);
        EXPECT_EQ(remote_file_url(c.target, "a.tar.gz"), c.directory_url + "a.tar.gz");
        // File names are encoded by the same rule as directories; a bare "#" would cut the URL
        // short.
        EXPECT_EQ(remote_file_url(c.target, "a b#.tar.gz"), c.directory_url + "a%20b%23.tar.gz");
        EXPECT_EQ(s3_object_url(c.target, "a.tar.gz"), c.s3_locator);
        EXPECT_EQ(ftp_delete_command(c.target, "a.tar.gz"), c.ftp_delete);
        EXPECT_EQ(sftp_delete_command(c.target, "a.tar.gz"), c.sftp_delete);
        // The rename names both paths as the delete does.
        const std::string path = c.sftp_delete.substr(std::string("rm ").size());
        // The expected rename is derived from the delete command. Cutting "rm " leaves the quoted
        // path, and ".part" goes in before its closing quote: rm "/a.tar.gz" becomes rename
        // "/a.tar.gz.part" "/a.tar.gz".
        EXPECT_EQ(sftp_rename_command(c.target, backup_partial_name("a.tar.gz"), "a.tar.gz"),
                  "rename " + path.substr(0, path.size() - 1) + ".part\" " + path);
    }
}

TEST(BackupAddresses, TheTableShowsWhereATargetStores) {
    const struct {
        BackupTarget target;
        std::string location;
    } cases[] = {
        {target_at("s3", "ignored", 9, " /backups/node ", "b"), "s3://b/backups/node"},
        {target_at("s3", "", 0, "  ", "b"), "s3://b"},
        {target_at("s3", "", 0, "//x", "b"), "s3://b/x"},
        {target_at("s3", "", 0, "x", " bkt/pre "), "s3://bkt/pre/x"},
        {target_at("s3", "", 0, "", "bkt/pre/"), "s3://bkt/pre"},
        {target_at("sftp", "h", 22, "/srv", ""), "h:22/srv"},
        {target_at("sftp", "h", 0, "srv", ""), "h/srv"},
        {target_at("ftp", "fd88::1", 2121, "/srv", ""), "[fd88::1]:2121/srv"},
        {target_at("ftp", "fd88::1", 0, "", ""), "[fd88::1]"},
        {target_at("sftp", "[fe80::1%25eth0]", 22, "~/sb", ""), "[fe80::1%eth0]:22/~/sb"},
        {target_at("ftp", "user:secret@h:2121/sub", 0, "pre", ""), "h:2121/sub/pre"},
        {target_at("ftp", "user:secret@bad host!/sub", 0, "pre", ""), "bad host!/sub/pre"},
        {target_at("S3", "h", 0, "/p", "b"), "h/p"},  // only exactly "s3" is S3
    };
    for (const auto& c : cases) EXPECT_EQ(backup_target_location(c.target), c.location) << c.location;
}

TEST(BackupAddresses, ArchiveNamesFollowTheRunnersSlugRule) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Daily DB Backup!", "daily-db-backup"},
        {"a - b", "a--b"},
        {"***", "backup"},
        {"", "backup"},
        {"پشتیبان", "backup"},
        {"پشتیبان web_1", "web_1"},
        {"--Etc__Files--", "etc__files"},
        {"x\u00e9y", "x-y"},
    };
    for (const auto& [label, slug] : cases) EXPECT_EQ(backup_archive_slug(label), slug) << label;
    // The name is the slug, the time and the extension. A time of 0 is written out like any other.
    EXPECT_EQ(backup_archive_name("Daily DB Backup!", 1700000000, "tar.xz"), "daily-db-backup-1700000000.tar.xz");
    EXPECT_EQ(backup_archive_name("!!", 0, "zip"), "backup-0.zip");
}

// The next run is now plus value times the unit: 60 seconds for "minute", 3600 for "hour" and
// 86400 for any other kind here, including "Hour" and the empty one, as the match is exact. A
// value of 0 counts as 1, so "hour" with 0 at 1000 gives 4600 and not a run that is due at once.
TEST(BackupSchedule, NextRunTimes) {
    const std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::string kind;
        std::uint32_t value;
        std::uint64_t now, next;
    };
    // The last four rows fix the upper end, where the sum stops at the largest value instead of
    // wrapping round to a time long past. One minute from largest - 61 still fits and gives
    // largest - 1, from largest - 60 it lands exactly on the largest, and from largest - 59 it is
    // held there. The final row multiplies the largest 32-bit value by 86400, a product that
    // itself needs 64 bits.
    const std::vector<Case> cases = {
        {"minute", 5, 1000, 1300},
        {"hour", 0, 1000, 4600},
        {"Hour", 1, 1000, 1000 + 86400},
        {"daily", 2, 1000, 1000 + 2 * 86400},
        {"day", 0, 0, 86400},
        {"", 1, 7, 7 + 86400},
        {"minute", 1, largest - 59, largest},
        {"minute", 1, largest - 60, largest},
        {"minute", 1, largest - 61, largest - 1},
        {"day", std::numeric_limits<std::uint32_t>::max(), largest - 5, largest},
    };
    for (const Case& c : cases)
        EXPECT_EQ(next_backup_run_at(c.kind, c.value, c.now), c.next) << c.kind << " " << c.value << " " << c.now;
}

}  // namespace
}  // namespace castellavor
