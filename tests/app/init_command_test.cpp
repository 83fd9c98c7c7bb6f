/*
 * Runs the built node program's `init` command as a child process and checks its printed summary,
 * the files and rows it leaves, and its refusals. Each test starts from a fresh temporary
 * directory in which the data directory does not exist yet. Successful runs mostly go through one
 * fixture helper that parses the printed JSON, while tests of failures start the program directly,
 * since that helper expects success. The results are read back with the sqlite3 program.
 */
#include "model/check_definition.hpp"
#include "support/node_instance.hpp"

#include <argon2.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::node_binary;
using testing::run_checked;
using testing::TempDir;

// The raw text is kept beside the parsed form because parsing loses key order and indentation, and
// because a search for a leaked password must cover everything printed.
struct InitRun {
    nlohmann::json summary;
    std::string stdout_text;
};

class InitCommand : public ::testing::Test {
protected:
    // Must stay the first member: the initializers of the two paths below call it.
    TempDir dir;
    std::string data = dir.file("d");
    // Lies inside the data directory, so a missing data directory also proves that no database was
    // made.
    std::string db = dir.file("d/c.db");

    // Extra arguments go after the defaults, so a test can repeat an option such as `--listen` and
    // have the later value win.
    InitRun init(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"init", "--data-dir", data, "--db", db, "--listen", "10.0.0.5:7000"};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto outcome = run_checked(node_binary(), args);
        EXPECT_TRUE(outcome.succeeded()) << outcome.stderr_bytes;
        return {nlohmann::json::parse(outcome.stdout_bytes), outcome.stdout_bytes};
    }

    nlohmann::json rows(const std::string& query) {
        const auto outcome = run_checked("sqlite3", {"-json", db}, query);
        // sqlite3 prints nothing at all for an empty result, and parsing empty text would throw.
        if (outcome.stdout_bytes.empty()) return nlohmann::json::array();
        return nlohmann::json::parse(outcome.stdout_bytes);
    }

    std::string setting(const std::string& key) {
        // A missing key makes `at(0)` throw, which fails the test instead of comparing against an
        // empty value.
        return rows("SELECT value FROM settings WHERE key = '" + key + "';").at(0)["value"];
    }
};

TEST_F(InitCommand, FirstRunCreatesEverythingAndPrintsThePassword) {
    const InitRun first = init();
    // Start and end are compared as text around the password, the one part that differs between
    // runs.
    EXPECT_TRUE(first.stdout_text.starts_with("{\n  \"admin_user_created\": true,\n  \"data_dir\": \"" + data +
                                              "\",\n  \"db_path\": \"" + db +
                                              "\",\n  \"listen_addr\": \"10.0.0.5:7000\",\n  \"password\": \""))
        << first.stdout_text;
    EXPECT_TRUE(first.stdout_text.ends_with("\",\n  \"username\": \"admin\"\n}\n"));
    const std::string password = first.summary["password"];
    EXPECT_TRUE(std::regex_match(password, std::regex("[0-9a-f]{20}"))) << password;

    struct stat info;
    ASSERT_EQ(::stat(data.c_str(), &info), 0);
    // The mask drops the file type bits from the mode, leaving the permissions: owner only, for
    // the directory and the database alike.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(db.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    EXPECT_EQ(setting("bind_addr"), "10.0.0.5:7000");
    EXPECT_EQ(setting("public_base_url"), "http://127.0.0.1:7000/");
    EXPECT_EQ(setting("admin_base_url"), "http://127.0.0.1:7000/admin");
    const auto admins = rows("SELECT username, password_hash FROM admin_users;");
    ASSERT_EQ(admins.size(), 1u);
    const std::string hash = admins[0]["password_hash"];
    // The hash is salted, so it can't be compared with a fixed string; verifying recomputes it
    // from the parameters in the encoded text.
    EXPECT_EQ(argon2id_verify(hash.c_str(), password.data(), password.size()), ARGON2_OK);

    const auto checks = rows("SELECT check_id, label, enabled, public_visible, check_json FROM checks ORDER BY id;");
    ASSERT_EQ(checks.size(), 3u);
    // The number is the expected value of both `enabled` and `public_visible`; the example entry
    // is seeded with both off.
    const std::vector<std::tuple<std::string, std::string, int>> expected = {
        {"google-https", "Google HTTPS", 1}, {"cloudflare-dns", "Cloudflare DNS", 1},
        {"vless-local-entry-example", "Premium V2Ray Example", 0}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(checks[i]["check_id"], std::get<0>(expected[i]));
        EXPECT_EQ(checks[i]["label"], std::get<1>(expected[i]));
        EXPECT_EQ(checks[i]["enabled"], std::get<2>(expected[i]));
        EXPECT_EQ(checks[i]["public_visible"], std::get<2>(expected[i]));
        const std::string json = checks[i]["check_json"];
        EXPECT_EQ(json.find_first_of(" \n"), std::string::npos) << json;  // compact, as seeded
        EXPECT_EQ(check_id(parse_check_definition(json).value()), std::get<0>(expected[i]));
    }
    const auto https = parse_check_definition(checks[0]["check_json"].get<std::string>()).value();
    EXPECT_EQ(check_interval_secs(https), 60u);
    EXPECT_EQ(check_timeout_ms(https), 3000u);
}

TEST_F(InitCommand, SecondRunKeepsTheAccountAndSeedsNothing) {
    init();
    const std::string hash = rows("SELECT password_hash FROM admin_users;").at(0)["password_hash"];
    // Leaves two of the three seeded checks, so a count of 2 after the second run shows that the
    // deleted one was not seeded again.
    run_checked("sqlite3", {db}, "DELETE FROM checks WHERE check_id = 'google-https';");

    const InitRun second = init({"--listen", "0.0.0.0"});
    EXPECT_EQ(second.summary["admin_user_created"], false);
    EXPECT_TRUE(second.summary["password"].is_null());
    EXPECT_EQ(rows("SELECT password_hash FROM admin_users;").at(0)["password_hash"], hash);
    EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM checks;").at(0)["n"], 2);
    EXPECT_EQ(setting("bind_addr"), "0.0.0.0");
    // The new address has no port, so the URL falls back to 6060 and does not keep 7000 from the
    // first run.
    EXPECT_EQ(setting("public_base_url"), "http://127.0.0.1:6060/");
}

TEST_F(InitCommand, GivenPasswordIsUsedButNeverPrinted) {
    const InitRun run = init({"--password", " given secret ", "--username", "root"});
    EXPECT_EQ(run.summary["admin_user_created"], true);
    EXPECT_TRUE(run.summary["password"].is_null());
    // Searched without the outer blanks, so a trimmed echo would be caught too.
    EXPECT_EQ(run.stdout_text.find("given secret"), std::string::npos);
    const auto admin = rows("SELECT username, password_hash FROM admin_users;").at(0);
    EXPECT_EQ(admin["username"], "root");
    const std::string hash = admin["password_hash"];
    // The length 14 includes the blank at each end: they are part of the password that was hashed.
    EXPECT_EQ(argon2id_verify(hash.c_str(), " given secret ", 14), ARGON2_OK);
}

// The rule of the console and the panel: refused before anything is made.
TEST_F(InitCommand, AShortPasswordIsRefusedBeforeAnythingIsMade) {
    // The second value is seven blanks and a letter: 8 characters as typed, but 1 once the blanks
    // at its ends are not counted.
    for (const std::string given : {"abc", "       a"}) {
        const auto outcome = run_checked(node_binary(), {"init", "--data-dir", data, "--db", db, "--password", given});
        EXPECT_EQ(outcome.exit_code, 1);
        EXPECT_EQ(outcome.stderr_bytes,
                  "error: the password must be at least 8 characters long, not counting blanks at its ends\n");
        EXPECT_FALSE(std::filesystem::exists(data));
    }
}

// A database path that begins with "-" is still a file, never an option of sqlite3.
TEST_F(InitCommand, DatabasePathThatLooksLikeAnOptionIsAFile) {
    // The shell changes into the temporary directory first, because only a relative path can begin
    // with "-". The second "sh" fills `$0`, the directory is `$1`, and after the shift the rest is
    // the command to run.
    const auto outcome = run_checked("sh", {"-c", "cd \"$1\" && shift && exec \"$@\"", "sh", dir.path(), node_binary(),
                                            "init", "--data-dir", data, "--db", "-bail", "--listen", "127.0.0.1:7001"});
    ASSERT_TRUE(outcome.succeeded()) << outcome.stderr_bytes;
    EXPECT_EQ(nlohmann::json::parse(outcome.stdout_bytes)["db_path"], "-bail");
    const auto stored = run_checked("sqlite3", {"-json", dir.file("-bail")}, "SELECT value FROM settings WHERE key = 'bind_addr';");
    EXPECT_EQ(stored.stdout_bytes, "[{\"value\":\"127.0.0.1:7001\"}]\n") << stored.stderr_bytes;
}

TEST_F(InitCommand, FailureIsReportedAsAnError) {
    // A regular file as the parent makes creating the directory fail whatever the user's
    // permissions, even for root.
    testing::write_text_file(dir.file("file"), "x");
    const auto outcome = run_checked(node_binary(), {"init", "--data-dir", dir.file("file/sub"), "--db", db});
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_TRUE(outcome.stderr_bytes.starts_with("error: failed to create directory " + dir.file("file/sub") + ": "))
        << outcome.stderr_bytes;
    EXPECT_EQ(outcome.stdout_bytes, "");
}

}  // namespace
}  // namespace castellavor
