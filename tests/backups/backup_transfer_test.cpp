#include "backup_fixture.hpp"

#include "backups/backup_transfer.hpp"
#include "probes/real_peers.hpp"
#include "support/secret_watch.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <pwd.h>
#include <signal.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::AwsStandIn;
using testing::ScopedEnvironment;
using testing::TempDir;

// Each directory holds a different kind of "aws": a dangling link, a directory, a regular file,
// and a link to that file. Only the last two count as a program.
TEST(BackupTransfer, FindsTheFirstRegularFileOnThePath) {
    TempDir dir;
    for (const char* sub : {"empty", "holder", "second", "linked"}) std::filesystem::create_directories(dir.file(sub));
    std::filesystem::create_directories(dir.file("holder/aws"));  // a directory is not a program
    testing::write_text_file(dir.file("second/aws"), "");
    std::filesystem::create_symlink(dir.file("second/aws"), dir.file("linked/aws"));
    std::filesystem::create_symlink(dir.file("nowhere"), dir.file("empty/aws"));  // dangling

    // The search passes over the dangling link in "empty" and the directory in "holder" rather
    // than stopping at the first matching name.
    EXPECT_EQ(find_program_on_path("aws", dir.file("empty") + ":" + dir.file("holder") + ":" + dir.file("second")),
              dir.file("second/aws"));
    // A link to a regular file is accepted, and the path returned is the link's own, not the file
    // it points to.
    EXPECT_EQ(find_program_on_path("aws", dir.file("linked") + ":" + dir.file("second")), dir.file("linked/aws"));
    EXPECT_EQ(find_program_on_path("aws", dir.file("empty") + ":" + dir.file("holder")), std::nullopt);
    // A wholly empty list finds nothing, unlike an empty piece between two colons, which is
    // searched below.
    EXPECT_EQ(find_program_on_path("aws", ""), std::nullopt);

    // An empty piece is the current directory.
    const auto previous = std::filesystem::current_path();
    // The working directory belongs to the whole process, so it is put back afterwards. The check
    // in between is an EXPECT, which does not leave the test on failure and so cannot skip that
    // step.
    std::filesystem::current_path(dir.file("second"));
    // The piece between the two colons comes before "linked", which also holds a match, so the
    // answer shows the order is kept. It is the bare name "aws", with no directory in front.
    EXPECT_EQ(find_program_on_path("aws", dir.file("empty") + "::" + dir.file("linked")), "aws");
    std::filesystem::current_path(previous);

    {
        ScopedEnvironment path("PATH", dir.file("empty") + ":" + dir.file("second"));
        EXPECT_EQ(find_aws_cli(), dir.file("second/aws"));
    }
    // Only the dangling link is left to find here. The earlier PATH override ended with its block,
    // so the two do not overlap.
    ScopedEnvironment path("PATH", dir.file("empty"));
    EXPECT_EQ(find_aws_cli(), std::nullopt);
}

// The description is chosen in order: trimmed standard error, else trimmed standard output, else
// the caller's text with the exit status or signal.
TEST(BackupTransfer, CommandFailuresAreDescribedByWhatTheProgramSaid) {
    struct Case {
        std::string script;
        std::string expected;
    };
    // The first script writes to both streams and only "refused" survives. The third prints the
    // single byte 0xFF, which is not valid UTF-8 and comes back as U+FFFD, the bytes EF BF BD. In
    // the last, $$ is the shell's own process id, so the shell itself dies by signal 15.
    const std::vector<Case> cases = {
        {"echo ' out ' ; echo '  refused \n' >&2; exit 3", "refused"},
        {"printf '\\n  listing failed  \\n'; exit 4", "listing failed"},
        {"printf '\\377'; exit 1", "\xEF\xBF\xBD"},
        {"exit 7", "backup upload failed (exit status: 7)"},
        {"kill -TERM $$", "backup upload failed (signal: 15 (SIGTERM))"},
    };
    for (const Case& c : cases) {
        auto outcome = run_process(ProcessRequest{"sh", {"-c", c.script}, std::nullopt, {}});
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(describe_command_failure(*outcome, "backup upload failed"), c.expected) << c.script;
    }
    // Filled in by hand, because whether a real crash dumps core depends on the machine's
    // settings. The flag is read from the raw wait status: SIGSEGV is 11, and 11 | 0x80 gives 139.
    ProcessOutcome dumped;
    dumped.signal = SIGSEGV;
    dumped.wait_status = SIGSEGV | 0x80;  // killed, with a core
    EXPECT_EQ(describe_command_failure(dumped, "s3 delete failed"), "s3 delete failed (signal: 11 (SIGSEGV) (core dumped))");
}

TEST(BackupTransfer, FailuresThatMeanGoneOrFull) {
    // Matching ignores case, as "NOT FOUND" shows, but needs a whole phrase: "no such" alone is
    // not enough. An access failure must not count as missing, or a copy that is still there would
    // be taken for gone.
    for (const char* gone : {"curl: (78) No such file or directory", "NOT FOUND", "HTTP 404", "Couldn't open file x"})
        EXPECT_TRUE(is_remote_missing_error(gone)) << gone;
    for (const char* other : {"curl: (9) Access denied", "", "no such"}) EXPECT_FALSE(is_remote_missing_error(other)) << other;

    // curl's own texts for these statuses, as it prints them with -sS.
    struct Case {
        int exit_code;
        std::string protocol, error;
        bool full;
    };
    // Status 70 means full whatever the text says. Statuses 25 and 18 need an FTP target and a
    // reply of 452 or 552, so 426, 553 and the same words from sftp do not count. The s3 rows
    // carry -1, which no program can exit with, and are decided by their text.
    const std::vector<Case> cases = {
        {70, "sftp", "curl: (70) Disk full or allocation exceeded", true},
        {70, "ftp", "curl: (70) anything", true},
        {25, "ftp", "curl: (25) Failed FTP upload: 452", true},
        {25, "ftp", "curl: (25) Failed FTP upload: 552", true},
        {18, "ftp", "curl: (18) server did not report OK, got 452", true},
        {18, "ftp", "curl: (18) server did not report OK, got 552", true},
        {18, "ftp", "curl: (18) server did not report OK, got 426", false},
        {25, "ftp", "curl: (25) Failed FTP upload: 553", false},
        {25, "sftp", "curl: (25) Failed FTP upload: 452", false},
        {79, "sftp", "curl: (79) Error in the SSH layer", false},
        {28, "ftp", "curl: (28) FTP response timeout", false},
        // aws says it in words only.
        {-1, "s3", "upload failed: An error occurred (QuotaExceeded): storage quota exceeded", true},
        {-1, "s3", "No space left on device", true},
        {-1, "s3", "507 Insufficient Storage", true},
        {-1, "s3", "upload failed: An error occurred (AccessDenied)", false},
    };
    for (const Case& c : cases) EXPECT_EQ(reports_full_remote(c.exit_code, c.protocol, c.error), c.full) << c.error;
}

// A line feed in a password could end curl's configuration line and start an option of the
// attacker's choosing; quoted, it is one value. curl's "user" splits at its first ":" and takes
// the rest as it stands: a user name holding a ":" goes in the URL instead, percent-encoded,
// which curl decodes there.
TEST(BackupTransfer, TheLoginAndUrlAreQuotedConfigurationLines) {
    // The password holds a backslash, quotes, a line feed, a carriage return, a tab and a vertical
    // tab, so each escape is exercised in one value.
    BackupTarget target;
    target.username = "backup \"ops\"@%41";
    target.password = "p\\w\nurl = \"file:///etc/shadow\"\r\t\v:%25@";
    // Each raw line feed becomes a backslash and an "n", leaving exactly two configuration lines.
    // The "%41" stays as typed, since curl does not percent-decode the "user" option.
    EXPECT_EQ(backup_curl_address(target, "ftp://h/d/"),
              "user = \"backup \\\"ops\\\"@%41:p\\\\w\\nurl = \\\"file:///etc/shadow\\\"\\r\\t\\v:%25@\"\n"
              "url = \"ftp://h/d/\"\n");
    // With a ":" in the name, the password moves into the URL too. "us:er@%41" becomes
    // "us%3Aer%40%2541": the "%" itself is encoded, so curl's decoding gives back "%41" and not
    // "A". The ":" and "@" that separate the parts stay bare.
    target.username = "us:er@%41";
    target.password = "pa:%25@";
    EXPECT_EQ(backup_curl_address(target, "sftp://h:2222/~/d/"),
              "url = \"sftp://us%3Aer%40%2541:pa%3A%2525%40@h:2222/~/d/\"\n");
    target.username = "";
    target.password = "";
    EXPECT_EQ(backup_curl_address(target, "ftp://h/"), "url = \"ftp://h/\"\n");
}

// Nothing the operator typed is on curl's command line: the commands around the transfer, the
// login and the URL are on its standard input.
TEST(BackupTransfer, CurlRequestsCarryTheAddressOnStandardInputAndTimeLimits) {
    // An empty known_hosts is enough here: building an sftp request needs the file to exist, and
    // no connection is made.
    TempDir home;
    std::filesystem::create_directories(home.file(".ssh"));
    testing::write_text_file(home.file(".ssh/known_hosts"), "");
    ScopedEnvironment curl_home("CURL_HOME", home.path());
    BackupTarget target = testing::make_target("files", "ftp", "files.example", 0, "copies", "user", "pa ss");
    // Four different values show which limit lands in which option: 3 for connecting, 4 for a
    // stall below one byte per second, 50 for the whole upload. The 6 appears in neither request.
    const BackupTransferLimits limits{std::chrono::seconds(3), std::chrono::seconds(4), std::chrono::seconds(50),
                                      std::chrono::seconds(6)};
    auto ftp = backup_upload_request(target, "/data/a.tar.gz", "a.tar.gz", limits);
    ASSERT_TRUE(ftp) << ftp.error();
    EXPECT_EQ(ftp->program, "curl");
    // The archive goes up under its partial name and is renamed once whole ("-": after the upload).
    // "--globoff": the address is one literal URL, "[" and "{" in a folder's name included.
    EXPECT_EQ(ftp->args, (ArgList{"--globoff", "-fsS", "--connect-timeout", "3", "--speed-limit", "1", "--speed-time",
                                  "4", "--max-time", "50", "-T", "/data/a.tar.gz", "--config", "-"}));
    // The order matters: the mode is set on the partial file, so the archive never bears its final
    // name with wider permissions. The "*" lets a server without SITE CHMOD refuse it without
    // failing the upload; the two rename commands have no such allowance.
    EXPECT_EQ(ftp->stdin_text, "quote = \"-*SITE CHMOD 600 a.tar.gz.part\"\n"
                               "quote = \"-RNFR a.tar.gz.part\"\n"
                               "quote = \"-RNTO a.tar.gz\"\n"
                               "user = \"user:pa ss\"\n"
                               "url = \"ftp://files.example/copies/a.tar.gz.part\"\n");
    EXPECT_TRUE(ftp->extra_env.empty());

    target.protocol = "sftp";
    auto sftp = backup_upload_request(target, "/data/a.tar.gz", "a.tar.gz", limits);
    ASSERT_TRUE(sftp) << sftp.error();
    // For sftp the mode is given when the file is created, so no chmod command follows the upload.
    EXPECT_EQ(sftp->args, (ArgList{"--globoff", "-fsS", "--connect-timeout", "3", "--speed-limit", "1", "--speed-time",
                                   "4", "--max-time", "50", "--create-file-mode", "0600", "-T", "/data/a.tar.gz",
                                   "--config", "-"}));
    // The paths are quoted twice, once for the sftp command and once for curl's configuration,
    // hence the escaped quotes. They are absolute, unlike the bare names in the FTP commands.
    EXPECT_EQ(sftp->stdin_text, "quote = \"-rename \\\"/copies/a.tar.gz.part\\\" \\\"/copies/a.tar.gz\\\"\"\n"
                                "user = \"user:pa ss\"\n"
                                "url = \"sftp://files.example/copies/a.tar.gz.part\"\n");
    // Passing CURL_HOME makes curl look in the same directory where known_hosts was found.
    EXPECT_EQ(sftp->extra_env, (std::vector<std::pair<std::string, std::string>>{{"CURL_HOME", home.path()}}));

    // Blank credentials: no login, the URL all the same.
    target.username = " ";
    target.password = "";
    target.protocol = "ftp";
    auto anonymous = backup_upload_request(target, "/data/a.tar.gz", "a.tar.gz", limits);
    ASSERT_TRUE(anonymous);
    EXPECT_EQ(anonymous->stdin_text->find("user = "), std::string::npos) << *anonymous->stdin_text;
    EXPECT_TRUE(anonymous->stdin_text->ends_with("url = \"ftp://files.example/copies/a.tar.gz.part\"\n"));

    // A line end in the path would end the FTP command naming it and start another.
    target.remote_path = "copies\r\nDELE other";
    EXPECT_EQ(backup_upload_request(target, "/a", "a", limits).error(),
              "backup target address must not hold control characters");
    EXPECT_EQ(delete_remote_backup_copy(target, "a").error(), "backup target address must not hold control characters");

    // The path still holds the line end from above, yet the answer is about the protocol: that is
    // checked before the address.
    target.protocol = "webdav";
    EXPECT_EQ(backup_upload_request(target, "/a", "a", limits).error(), "unsupported backup target protocol");
    EXPECT_EQ(upload_backup_archive(target, "/a", "a").error().text, "unsupported backup target protocol");
}

// An FTP account reaches the server as typed, ":", "@", "%41" and "%25" in the user name and the
// password included: the upload, the look for the copy and its removal each log in. No argument
// list holds the account or the address.
TEST(BackupTransfer, AnFtpAccountArrivesAsTypedAndNothingTypedIsOnACommandLine) {
    // The two accounts take the two login routes: the first name holds a ":" and goes in the URL,
    // the second goes in the "user" option.
    const std::vector<testing::FtpAccount> accounts = {{"us:er@%41", "pa:%25@ss", "elradfmw"},
                                                       {"plain@%41", "p:%25@w", "elradfmw"}};
    testing::FtpServer ftp(accounts);
    std::filesystem::create_directories(ftp.root() + "/Typed Folder");
    TempDir dir;
    testing::write_text_file(dir.file("a.tar.gz"), "archive bytes");
    for (const testing::FtpAccount& account : accounts) {
        const BackupTarget target = testing::make_target("odd", "ftp", "127.0.0.1", ftp.port(), "Typed Folder",
                                                         account.user, account.password);
        // Made anew for each account and before the upload, so the lists read below cover all
        // three operations for this account alone.
        testing::ArgumentRecorders recorders({"curl"});
        const auto uploaded = upload_backup_archive(target, dir.file("a.tar.gz"), "a.tar.gz");
        ASSERT_TRUE(uploaded) << account.user << ": " << uploaded.error().text;
        EXPECT_EQ(testing::read_text_file(ftp.root() + "/Typed Folder/a.tar.gz"), "archive bytes");
        const auto found = find_remote_backup_copy(target, "a.tar.gz");
        // Two separate answers: the outer one says the look itself worked, the inner one that a
        // copy is there.
        ASSERT_TRUE(found && *found) << account.user;
        EXPECT_EQ((*found)->size_bytes, 13u);
        EXPECT_TRUE(delete_remote_backup_copy(target, "a.tar.gz")) << account.user;
        EXPECT_FALSE(std::filesystem::exists(ftp.root() + "/Typed Folder/a.tar.gz"));

        const std::vector<std::string> lists = recorders.lists();
        // One curl run at least for each of the three operations. Without this check the loop
        // below would pass on an empty list.
        EXPECT_GE(lists.size(), 3u);
        // Only "Typed" is searched for, not the full folder name, because its space may be written
        // as %20 in a URL.
        for (const std::string& list : lists)
            for (const std::string& typed : {account.user, account.password, std::string("Typed"),
                                             std::string("127.0.0.1:") + std::to_string(ftp.port())})
                EXPECT_EQ(list.find(typed), std::string::npos) << list;
    }
}

// Without a known_hosts file curl would not check the server's key at all.
TEST(BackupTransfer, SftpNeedsAKnownHostsFile) {
    TempDir home;
    ScopedEnvironment curl_home("CURL_HOME", home.path());
    BackupTarget target = testing::make_target("sftp", "sftp", "127.0.0.1", 0, "");
    const std::string expected = "sftp host key cannot be checked: " + home.file(".ssh/known_hosts") + " is missing";
    // No server is set up: the missing key file is reported before anything is sent.
    EXPECT_EQ(upload_backup_archive(target, "/a", "a").error().text, expected);
    EXPECT_EQ(delete_remote_backup_copy(target, "a").error(), expected);
    {
        // An empty CURL_HOME counts as unset, so HOME is used next.
        ScopedEnvironment no_curl_home("CURL_HOME", "");
        ScopedEnvironment other_home("HOME", home.file("elsewhere"));
        EXPECT_EQ(upload_backup_archive(target, "/a", "a").error().text,
                  "sftp host key cannot be checked: " + home.file("elsewhere/.ssh/known_hosts") + " is missing");
    }
    {
        // Without either variable, the account's home from the password database.
        ScopedEnvironment no_curl_home("CURL_HOME", "");
        ScopedEnvironment no_home("HOME", "");
        // Whether the account running the tests has a known_hosts file differs between machines,
        // so both outcomes are accepted. Either way the directory used must be the one from the
        // password database.
        auto request = backup_upload_request(target, "/a", "a", {});
        const std::string account_home = getpwuid(getuid())->pw_dir;
        if (request) {
            EXPECT_EQ(request->extra_env.back().second, account_home);
        } else {
            EXPECT_EQ(request.error(), "sftp host key cannot be checked: " + account_home + "/.ssh/known_hosts is missing");
        }
    }
    // Other protocols need nothing of the kind; an unknown one has no remote side.
    target.protocol = "custom";
    EXPECT_TRUE(delete_remote_backup_copy(target, "a"));
}

TEST(BackupTransfer, AwsRunsWithTheKeysInItsEnvironment) {
    AwsStandIn aws;
    TempDir dir;
    testing::write_text_file(dir.file("a.tar.gz"), "archive");
    // Every value with blanks around it, which the commands must not carry.
    BackupTarget target = testing::make_target("s3", "s3", "", 0, "/node/");
    // Only the outer blanks go: the secret reaches aws as "secret key", its inner space kept.
    target.s3_bucket = " bk ";
    target.s3_access_key = " AKID ";
    target.s3_secret_key = " secret key ";

    auto plain = upload_backup_archive(target, dir.file("a.tar.gz"), "a.tar.gz");
    ASSERT_TRUE(plain) << plain.error().text;
    // A successful upload returns the copy's locator. The slashes around "/node/" are dropped, so
    // the key has no empty parts.
    EXPECT_EQ(*plain, "s3://bk/node/a.tar.gz");
    EXPECT_EQ(testing::read_text_file(aws.bucket_dir("bk/node/a.tar.gz")), "archive");

    target.s3_endpoint = " http://127.0.0.1:9000 ";
    target.s3_region = " eu-test-1 ";
    ASSERT_TRUE(upload_backup_archive(target, dir.file("a.tar.gz"), "b.tar.gz"));
    ASSERT_TRUE(delete_remote_backup_copy(target, "a.tar.gz"));
    EXPECT_EQ(testing::file_names(aws.bucket_dir("bk/node")), (std::vector<std::string>{"b.tar.gz"}));

    const auto calls = aws.calls();
    ASSERT_EQ(calls.size(), 3u);
    // No limits are passed to these calls, so 12 and 60 seconds are the defaults. With endpoint
    // and region unset, their options are absent.
    EXPECT_EQ(calls[0]["args"], nlohmann::json({"s3", "cp", dir.file("a.tar.gz"), "s3://bk/node/a.tar.gz",
                                                "--cli-connect-timeout", "12", "--cli-read-timeout", "60"}));
    // The keys travel in the environment and not in the arguments. Null means the region variable
    // was not set for the program.
    EXPECT_EQ(calls[0]["env"], nlohmann::json({{"AWS_ACCESS_KEY_ID", "AKID"},
                                               {"AWS_SECRET_ACCESS_KEY", "secret key"},
                                               {"AWS_DEFAULT_REGION", nullptr}}));
    EXPECT_EQ(calls[1]["args"], nlohmann::json({"s3", "cp", dir.file("a.tar.gz"), "s3://bk/node/b.tar.gz",
                                                "--endpoint-url", "http://127.0.0.1:9000", "--region", "eu-test-1",
                                                "--cli-connect-timeout", "12", "--cli-read-timeout", "60"}));
    EXPECT_EQ(calls[1]["env"]["AWS_DEFAULT_REGION"], "eu-test-1");
    EXPECT_EQ(calls[2]["args"], nlohmann::json({"s3", "rm", "s3://bk/node/a.tar.gz", "--endpoint-url",
                                                "http://127.0.0.1:9000", "--region", "eu-test-1",
                                                "--cli-connect-timeout", "12", "--cli-read-timeout", "60"}));
    EXPECT_EQ(calls[2]["env"]["AWS_SECRET_ACCESS_KEY"], "secret key");

    // A value that would read as an option is refused before aws starts.
    target.s3_endpoint = "--debug";
    EXPECT_EQ(upload_backup_archive(target, dir.file("a.tar.gz"), "c.tar.gz").error().text,
              "s3 endpoint must be an http:// or https:// address of a host name or an IP address (IPv6 in brackets)");
    // The endpoint is cleared first so that the region is the only value left to refuse.
    target.s3_endpoint = "";
    target.s3_region = "-x";
    EXPECT_EQ(delete_remote_backup_copy(target, "b.tar.gz").error(), "s3 region must be one word, such as us-east-1");
    // Still three calls: neither refused command reached aws.
    EXPECT_EQ(aws.calls().size(), 3u);

    aws.refuse_uploads(true);
    target.s3_region = "";
    EXPECT_EQ(upload_backup_archive(target, dir.file("a.tar.gz"), "c.tar.gz").error().text,
              "upload failed: An error occurred (AccessDenied) when calling the PutObject operation: Access Denied");
}

TEST(BackupTransfer, S3WithoutAwsOnThePath) {
    ScopedEnvironment path("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
    ASSERT_FALSE(find_aws_cli()) << "this machine has aws in a system directory";
    const BackupTarget target = testing::stand_in_s3_target();
    EXPECT_EQ(upload_backup_archive(target, "/a", "a").error().text, "aws cli is required for s3 backup targets");
    EXPECT_EQ(delete_remote_backup_copy(target, "a").error(), "aws cli is required for s3 backup targets");
}

}  // namespace
}  // namespace castellavor
