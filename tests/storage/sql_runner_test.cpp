/*
 * Checks the layer that hands SQL to the sqlite3 program: sql_quote and sql_real turn values into
 * literals, execute_sql runs a script and reports success or an error, and query_sql_rows gives
 * the rows as JSON. The database tests start without a schema, so they make the tables they need.
 * Some later tests change the PATH or file mask of the whole process, which a sqlite3 started from
 * it inherits.
 */
#include "storage/admin_accounts.hpp"
#include "storage/schema.hpp"
#include "storage/settings.hpp"
#include "storage/sql_runner.hpp"
#include "storage_fixture.hpp"
#include "support/scoped_environment.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <limits>
#include <thread>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::StorageTest;

TEST(SqlQuote, DoublesSingleQuotesAndNothingElse) {
    EXPECT_EQ(sql_quote(""), "''");
    EXPECT_EQ(sql_quote("'"), "''''");
    EXPECT_EQ(sql_quote("a\\b"), "'a\\b'");
    EXPECT_EQ(sql_quote("it's -- \"x\"; /*"), "'it''s -- \"x\"; /*'");
}

TEST(SqlReal, PlainDecimalShortestRoundTrip) {
    EXPECT_EQ(sql_real(12.0), "12");
    EXPECT_EQ(sql_real(12.5), "12.5");
    EXPECT_EQ(sql_real(0.1), "0.1");
    // Large and small figures are written without an exponent: 1e20 becomes a 1 and twenty zeros.
    EXPECT_EQ(sql_real(1e20), "100000000000000000000");
    EXPECT_EQ(sql_real(1.5e-7), "0.00000015");
    EXPECT_EQ(sql_real(-3.25), "-3.25");
    EXPECT_EQ(sql_real(std::numeric_limits<double>::infinity()), "0");
    EXPECT_EQ(sql_real(std::nan("")), "0");
    // This value is the double next above 0.3; a text rounded to fewer digits would read back as
    // 0.3 and fail.
    EXPECT_EQ(std::stod(sql_real(0.30000000000000004)), 0.30000000000000004);
}

TEST_F(StorageTest, HostileTextsAreStoredVerbatimAndRunNothingElse) {
    raw_sql("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL);");
    // If the sqlite3 shell took a line inside a text for a dot command, .shell or .output would
    // create this file, so its absence shows that the texts stayed data.
    const std::string marker = dir.file("dot-command-ran");
    // Beyond quote tricks, the texts hold whole lines that mean something to the sqlite3 shell
    // outside a string: dot commands, and a lone / or go, which ends a statement.
    const std::vector<std::string> texts = {
        "it's",
        "'; DROP TABLE t; --",
        "x'); DELETE FROM t; --",
        "/* open comment",
        "semi;colon;",
        "line one\n.shell touch " + marker + "\nline three",
        "\n.output " + marker + "\n",
        ".shell touch " + marker,
        "end of statement;\n.tables\n/\ngo\n",
        "back\\slash \"double\" `tick`",
        "نمای زنده از وضعیت سرویس\u200cها",
    };
    for (std::size_t i = 0; i < texts.size(); ++i) {
        ASSERT_TRUE(execute_sql(db, "INSERT INTO t (id, v) VALUES (" + std::to_string(i) + ", " +
                                        sql_quote(texts[i]) + ");"))
            << texts[i];
    }
    auto rows = query_sql_rows(db, "SELECT id, v FROM t ORDER BY id;");
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ((*rows)[i]["v"], texts[i]);
    EXPECT_FALSE(std::filesystem::exists(marker));

    // The same values inside a WHERE clause select exactly their own row.
    for (std::size_t i = 0; i < texts.size(); ++i) {
        auto found = query_sql_rows(db, "SELECT id FROM t WHERE v = " + sql_quote(texts[i]) + ";");
        ASSERT_TRUE(found) << found.error();
        ASSERT_EQ(found->size(), 1u);
        EXPECT_EQ((*found)[0]["id"], i);
    }
}

TEST_F(StorageTest, QueriesGiveRowsByColumnNameAndEmptyListForNoMatch) {
    raw_sql("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT, r REAL, n);"
            "INSERT INTO t VALUES (1, 'a', 1.5, NULL), (2, 'b', 2.0, 7);");
    auto none = query_sql_rows(db, "SELECT * FROM t WHERE id > 5;");
    ASSERT_TRUE(none) << none.error();
    // For a query without rows sqlite3's JSON mode prints nothing, not an empty array, so empty
    // output has to become an empty list.
    EXPECT_TRUE(none->empty());

    auto count = query_sql_rows(db, "SELECT COUNT(*) AS count FROM t;");
    ASSERT_TRUE(count) << count.error();
    ASSERT_EQ(count->size(), 1u);
    EXPECT_EQ((*count)[0], nlohmann::json::parse(R"({"count":2})"));

    auto rows = query_sql_rows(db, "SELECT id AS db_id, v, r, n FROM t ORDER BY id DESC;");
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 2u);
    // Keys are the column names of the result, so the alias db_id replaces id.
    EXPECT_EQ((*rows)[0], nlohmann::json::parse(R"({"db_id":2,"v":"b","r":2.0,"n":7})"));
    EXPECT_EQ((*rows)[1], nlohmann::json::parse(R"({"db_id":1,"v":"a","r":1.5,"n":null})"));
}

TEST_F(StorageTest, ErrorsAreSqliteMessagesWithoutPrefix) {
    raw_sql("CREATE TABLE t (v TEXT UNIQUE);");
    auto syntax = execute_sql(db, "SELEC 1;");
    ASSERT_FALSE(syntax);
    EXPECT_NE(syntax.error().find("syntax error"), std::string::npos) << syntax.error();
    EXPECT_NE(syntax.error().find("SELEC"), std::string::npos) << syntax.error();
    // A message from SQLite comes without the "failed to execute" prefix, which the tests below
    // expect when sqlite3 could not be run at all.
    EXPECT_FALSE(syntax.error().starts_with("failed")) << syntax.error();
    EXPECT_EQ(syntax.error(), std::string(trim(syntax.error())));

    auto missing = query_sql_rows(db, "SELECT * FROM nowhere;");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("no such table: nowhere"), std::string::npos) << missing.error();
    EXPECT_FALSE(missing.error().starts_with("failed")) << missing.error();

    ASSERT_TRUE(execute_sql(db, "INSERT INTO t VALUES ('x');"));
    auto duplicate = execute_sql(db, "INSERT INTO t VALUES ('x');");
    ASSERT_FALSE(duplicate);
    EXPECT_NE(duplicate.error().find("UNIQUE constraint failed: t.v"), std::string::npos) << duplicate.error();
}

TEST_F(StorageTest, OutputOfTwoResultStatementsIsAParseError) {
    // Each SELECT prints a JSON array of its own, and two arrays in a row are not one JSON
    // document, so a query may hold just one statement that returns rows.
    auto rows = query_sql_rows(db, "SELECT 1 AS a; SELECT 2 AS b;");
    ASSERT_FALSE(rows);
    EXPECT_TRUE(rows.error().starts_with("failed to parse sqlite json output: ")) << rows.error();
    EXPECT_NE(rows.error().find("line"), std::string::npos) << rows.error();
    EXPECT_NE(rows.error().find("column"), std::string::npos) << rows.error();
}

TEST_F(StorageTest, ScriptWhoseSecondStatementFailsAppliesNothing) {
    raw_sql("CREATE TABLE t (v TEXT NOT NULL);");
    // A failed constraint undoes its own INSERT and leaves the transaction open. The runner must
    // therefore stop at the first error: if it went on, COMMIT would keep 'first' and 'third' and
    // the count would be 2, not 0.
    auto outcome = execute_sql(db,
                               "BEGIN IMMEDIATE;\n"
                               "    INSERT INTO t VALUES ('first');\n"
                               "    INSERT INTO t VALUES (NULL);\n"
                               "    INSERT INTO t VALUES ('third');\n"
                               "COMMIT;");
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().find("NOT NULL constraint failed"), std::string::npos) << outcome.error();
    EXPECT_EQ(raw_scalar("SELECT COUNT(*) FROM t;"), "0");
    // The failed transaction left no lock behind.
    EXPECT_TRUE(execute_sql(db, "INSERT INTO t VALUES ('later');"));
}

TEST_F(StorageTest, StatementsLargerThanAnArgumentWork) {
    raw_sql("CREATE TABLE t (v TEXT NOT NULL);");
    // Linux commonly limits one program argument to 128 KiB, so 300 KiB of text has to reach
    // sqlite3 by another way, such as its input.
    std::string big(300 * 1024, 'x');
    // Quotes go in at 0, 1000 and so on up to 307000, 308 in all. Each is doubled, so the literal
    // is 307200 + 308 + 2 = 307510 bytes long.
    for (std::size_t i = 0; i < big.size(); i += 1000) big[i] = '\'';
    ASSERT_TRUE(execute_sql(db, "INSERT INTO t VALUES (" + sql_quote(big) + ");"));
    auto rows = query_sql_rows(db, "SELECT v, length(v) AS n FROM t;");
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0]["n"], big.size());
    EXPECT_EQ((*rows)[0]["v"], big);
}

// A large transaction (a snapshot of a few hundred checks) beside one-row writes (settings
// saves): each writer waits for the other's lock only as long as its work takes. A writer that
// inherited the other's input pipe would keep it waiting for an end of input that never comes,
// holding its lock until the busy timeout.
TEST_F(StorageTest, OneRowWritesDuringALargeTransactionCompletePromptly) {
    raw_sql("CREATE TABLE big (v TEXT NOT NULL); CREATE TABLE small (v INTEGER NOT NULL);");
    // A slow first statement keeps the runner feeding the rest while the one-row writes start.
    std::string script = "BEGIN IMMEDIATE;\nSELECT count(*) FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL "
                         "SELECT x + 1 FROM c WHERE x < 3000000) SELECT x FROM c);\n";
    while (script.size() < (1u << 20)) script += "INSERT INTO big VALUES (" + sql_quote(std::string(200, 'r')) + ");\n";
    script += "COMMIT;";  // no final line feed, as the storage writers send it

    // The lambda captures script by reference, so the string must stay unchanged until large.get()
    // returns.
    auto large = std::async(std::launch::async, [&] { return execute_sql(db, script); });
    // The pause lets the large script take the write lock first, which BEGIN IMMEDIATE does ahead
    // of the inserts. If it were too short, the small writes would succeed without having met the
    // lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    using Clock = std::chrono::steady_clock;
    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        const Status written = execute_sql(db, "INSERT INTO small VALUES (" + std::to_string(i) + ");");
        EXPECT_TRUE(written) << written.error();
        // Ten seconds is well under the 30 for which raw_sql waits on a lock as the node does, so
        // a writer that sits out the timeout is caught.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << "write " << i;
    }
    const Status large_status = large.get();
    ASSERT_TRUE(large_status) << large_status.error();
    EXPECT_EQ(raw_scalar("SELECT COUNT(*) FROM small;"), "3");
    // Each INSERT line is 24 + 202 + 3 = 229 bytes, so a script of 1048576 bytes holds about 4500
    // of them; more than 4000 rows means that it was not cut short.
    EXPECT_EQ(raw_scalar("SELECT COUNT(*) > 4000 FROM big;"), "1");
}

TEST_F(StorageTest, NulBytesAreRefusedBeforeSqliteStarts) {
    // The length is given because a string built from the bare literal would end at the NUL.
    const std::string sql("INSERT INTO t VALUES ('a\0b');", 27);
    auto executed = execute_sql(db, sql);
    ASSERT_FALSE(executed);
    EXPECT_EQ(executed.error(), "failed to execute sqlite3: nul byte found in provided data");
    auto queried = query_sql_rows(db, sql);
    ASSERT_FALSE(queried);
    EXPECT_EQ(queried.error(), "failed to execute sqlite3 json query: nul byte found in provided data");
    EXPECT_FALSE(std::filesystem::exists(db));
}

TEST_F(StorageTest, MissingProgramNamesTheRunner) {
    testing::TempDir empty;
    // With PATH naming an empty directory no sqlite3 can be found. The start of each message tells
    // whether execute_sql or query_sql_rows failed.
    testing::ScopedEnvironment path("PATH", empty.path());
    auto executed = execute_sql(db, "SELECT 1;");
    ASSERT_FALSE(executed);
    EXPECT_TRUE(executed.error().starts_with("failed to execute sqlite3: ")) << executed.error();
    auto queried = query_sql_rows(db, "SELECT 1;");
    ASSERT_FALSE(queried);
    EXPECT_TRUE(queried.error().starts_with("failed to execute sqlite3 json query: ")) << queried.error();
}

TEST_F(StorageTest, DatabaseFileIsCreatedForItsOwnerOnly) {
    // With no mask, a file made with default rights would be open to other users, so mode 0600 has
    // to come from the storage code and not from the caller's umask.
    const mode_t old_mask = ::umask(0);
    // The status is asserted after the mask is put back, since a failed ASSERT returns from the
    // test at once and would leave later tests with a mask of 0.
    auto status = init_schema(db);
    ::umask(old_mask);
    ASSERT_TRUE(status) << status.error();
    struct stat info {};
    ASSERT_EQ(::stat(db.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// Every sqlite3 started by storage goes through a wrapper that logs its arguments; the
// secrets must reach the database but never an argument list.
TEST_F(StorageTest, SecretsNeverReachTheSqliteCommandLine) {
    // The real program is looked up before PATH changes; afterwards the name would lead to the
    // wrapper, which would then start itself without end.
    const auto real = testing::run_checked("sh", {"-c", "command -v sqlite3"});
    ASSERT_TRUE(real.succeeded());
    const std::string real_sqlite = std::string(trim(real.stdout_bytes));
    testing::TempDir wrapper_dir;
    const std::string log = wrapper_dir.file("argv.log");
    const std::string wrapper = wrapper_dir.file("sqlite3");
    // The kernel lists a process's arguments separated by NUL bytes; tr makes them spaces and echo
    // ends the line. exec then replaces the shell, so input, output and exit status are those of
    // the real sqlite3.
    testing::write_text_file(wrapper, "#!/bin/sh\n"
                                      "tr '\\0' ' ' < /proc/$$/cmdline >> '" + log + "'\n"
                                      "echo >> '" + log + "'\n"
                                      "exec '" + real_sqlite + "' \"$@\"\n");
    ASSERT_EQ(::chmod(wrapper.c_str(), 0700), 0);

    const std::string bot_token = "123456:bot-token-SECRET";
    const std::string proxy_password = "proxy-pass-SECRET";
    const std::string password_hash = "$argon2id$v=19$m=19456,t=2,p=1$SECRETSALT$SECRETHASH";
    const std::string session_token = "0123456789abcdefSESSIONSECRET";
    {
        // The wrapper's directory comes first so that it is found in place of sqlite3, and the old
        // PATH follows because the wrapper needs tr.
        testing::ScopedEnvironment path("PATH", wrapper_dir.path() + ":" + std::getenv("PATH"));
        ASSERT_TRUE(init_schema(db));
        AppSettings settings = default_settings();
        settings.telegram_bot_token = bot_token;
        settings.telegram_socks5_password = proxy_password;
        ASSERT_TRUE(save_settings(db, settings));
        auto created = create_initial_admin(db, "admin", password_hash);
        ASSERT_TRUE(created && *created);
        ASSERT_TRUE(update_admin_credentials(db, 1, "admin", password_hash + "2"));
        ASSERT_TRUE(execute_sql(db, "INSERT INTO admin_sessions (token, user_id, expires_at_unix, created_at_unix) "
                                    "VALUES (" + sql_quote(session_token) + ", 1, 10, 1);"));
        auto session = query_sql_rows(db, "SELECT user_id FROM admin_sessions WHERE token = " +
                                              sql_quote(session_token) + ";");
        ASSERT_TRUE(session && session->size() == 1);
        auto loaded = load_settings(db);
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->telegram_bot_token, bot_token);
        EXPECT_EQ(loaded->telegram_socks5_password, proxy_password);
    }
    const std::string logged = testing::read_text_file(log);
    // The wrapper saw the runs: at least one for the set-up and one for each of the six calls after it.
    EXPECT_GE(std::count(logged.begin(), logged.end(), '\n'), 6 + 1) << logged;
    // Finding the database path shows that arguments really were logged; on an empty log the
    // search for secrets below would pass without proving anything.
    EXPECT_NE(logged.find(db), std::string::npos) << logged;
    for (const std::string& secret : {bot_token, proxy_password, std::string("SECRETSALT"), std::string("SECRETHASH"),
                                     session_token})
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace castellavor
