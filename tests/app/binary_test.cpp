/*
 * Runs the built node program as a separate process and checks what a caller sees of it: the exit
 * status and the exact bytes on standard output and standard error. The tests share nothing but
 * the expected usage text, so they can run in any order. The two streams are compared apart, so a
 * message on the wrong one fails.
 */
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::node_binary;
using testing::run_checked;

// Compared byte for byte with the help output, so a change to the program's usage text has to be
// made here too, down to the closing blank line.
const std::string kUsage =
    "Vantorel V1.2.2\n"
    "\n"
    "Usage:\n"
    "  castellavor_node\n"
    "  castellavor_node manage [--db PATH] [--data-dir PATH]\n"
    "  castellavor_node init [--db PATH] [--data-dir PATH] [--listen 0.0.0.0:6060] [--username admin] [--password "
    "secret]\n"
    "  castellavor_node serve [--db PATH] [--data-dir PATH] [--listen 0.0.0.0:6060]\n"
    "  castellavor_node sample-check [kind]\n"
    "\n"
    "Behavior:\n"
    "  - Running `vantorel` with no command opens the local CLI management panel\n"
    "  - Stores all local state in a SQLite database\n"
    "  - Serves a public panel on / and an admin panel on /admin from the same port\n"
    "  - Persists monitor checks, snapshots, branding, and enterprise network controls\n"
    "  - Public installer: https://releases.castellavor.net/download/vantorel/install.sh\n"
    "\n";

TEST(Binary, HelpPrintsUsageByteForByte) {
    for (std::vector<std::string> args : {std::vector<std::string>{"help"}, {"-h"}, {"--help"}, {"help", "more"}}) {
        const auto outcome = run_checked(node_binary(), args, std::nullopt, {{"CASTELLAVOR_RELEASE_BASE_URL", ""}});
        EXPECT_TRUE(outcome.succeeded());
        EXPECT_EQ(outcome.stdout_bytes, kUsage);
        EXPECT_EQ(outcome.stderr_bytes, "");
    }
}

TEST(Binary, ParsingErrorsGoToStandardErrorWithStatusOne) {
    struct Case {
        std::vector<std::string> args;
        std::string stderr_text;
    };
    // In the last case \xC3 opens a two-byte UTF-8 sequence, but \x28 is "(" and cannot continue
    // it. The message therefore shows U+FFFD, the bytes EF BF BD, for the bad byte and keeps the
    // "(".
    const std::vector<Case> cases = {
        {{"serve", "--db"}, "error: missing value for --db\n"},
        {{"serve", "--port", "80"}, "error: unknown argument for serve: --port\n"},
        {{"frobnicate"}, "error: unknown command: frobnicate\n"},
        {{"init", "--listen", "\xC3\x28"}, "error: command-line argument is not valid UTF-8: \xEF\xBF\xBD(\n"},
    };
    for (const auto& c : cases) {
        const auto outcome = run_checked(node_binary(), c.args);
        EXPECT_TRUE(outcome.exited_normally);
        EXPECT_EQ(outcome.exit_code, 1);
        EXPECT_EQ(outcome.stdout_bytes, "");
        EXPECT_EQ(outcome.stderr_bytes, c.stderr_text);
    }
}

TEST(Binary, SampleCheckPrintsSortedPrettyExamples) {
    struct Case {
        std::vector<std::string> args;
        std::string kind;
        std::string first_key;
    };
    // With no kind the example is https, capitals are accepted, and a word after the kind is
    // ignored. v2ray_simulation comes out as v2ray.
    const std::vector<Case> cases = {
        {{"sample-check"}, "https", "expected_status"},
        {{"sample-check", "HTTPS"}, "https", "expected_status"},
        {{"sample-check", "tcp"}, "tcp", "id"},
        {{"sample-check", "dns", "extra"}, "dns", "expect_answers_min"},
        {{"sample-check", "v2ray_simulation"}, "v2ray", "expected_status"},
    };
    for (const auto& c : cases) {
        const auto outcome = run_checked(node_binary(), c.args);
        ASSERT_TRUE(outcome.succeeded());
        const auto parsed = nlohmann::json::parse(outcome.stdout_bytes);
        EXPECT_EQ(parsed["kind"], c.kind);
        // The parsed value no longer shows layout, so the raw text is checked: for tcp it has to
        // begin with a brace, a line break, two blanks and "id".
        EXPECT_TRUE(outcome.stdout_bytes.starts_with("{\n  \"" + c.first_key + "\": ")) << outcome.stdout_bytes;
        EXPECT_TRUE(outcome.stdout_bytes.ends_with("\n}\n"));
    }
    EXPECT_EQ(run_checked(node_binary(), {"sample-check", "v2ray"}).stdout_bytes,
              run_checked(node_binary(), {"sample-check", "v2ray_simulation"}).stdout_bytes);
    EXPECT_EQ(run_checked(node_binary(), {"sample-check", "tcp"}).stdout_bytes,
              "{\n  \"id\": \"tcp-443\",\n  \"ip_version\": \"ipv4\",\n  \"kind\": \"tcp\",\n  \"port\": 443,\n"
              "  \"target\": \"edge.example.com\"\n}\n");
}

}  // namespace
}  // namespace castellavor
