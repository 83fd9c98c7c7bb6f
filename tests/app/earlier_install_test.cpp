// An install an earlier version left, updated in place: the same command lines find the
// database it used. The real program runs from an install root of the test's own.
#include "app/cli.hpp"
#include "model/check_definition.hpp"
#include "storage/checks_table.hpp"
#include "storage/schema.hpp"
#include "storage/sql_runner.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace castellavor {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::NetworkNamespace;
using testing::TempDir;

constexpr const char* kPassword = "operator-password";

// Without a unit file or init script of the names the node reads (an install under a supervisor,
// in a container, or under a unit of another name): the program in <root>/bin, where earlier
// versions, given `--data-dir D` and no `--db`, kept the database in <root>/runtime. The programs
// run in a mount view of their own, where the machine has no unit, init script or install but
// this one, and the command link leads to its program.
class EarlierInstall : public ::testing::Test {
protected:
    void SetUp() override {
        for (const std::string& made : {root + "/bin", root + "/runtime", nothing, commands})
            std::filesystem::create_directories(made);
        // The kernel names a program by the path it was started from: a link of the built one.
        for (const std::string& path : {program, copy}) {
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            std::error_code linked;
            std::filesystem::create_hard_link(testing::node_binary(), path, linked);
            if (linked) std::filesystem::copy_file(testing::node_binary(), path);
        }
        std::filesystem::create_symlink(program, commands + "/vantorel");
    }

    std::vector<std::string> in_view(const std::string& which, const std::vector<std::string>& args) const {
        std::vector<std::pair<std::string, std::string>> binds = {{commands, "/usr/local/bin"}};
        for (const char* hidden : {"/etc/systemd/system", "/lib/systemd/system", "/etc/init.d", "/opt"})
            if (std::filesystem::is_directory(hidden)) binds.emplace_back(nothing, hidden);
        std::vector<std::string> command = {which};
        command.insert(command.end(), args.begin(), args.end());
        return testing::in_mount_view(binds, command);
    }

    ProcessOutcome run(const std::vector<std::string>& args, const std::string& input = "") const {
        return run_program(program, args, input);
    }

    ProcessOutcome run_program(const std::string& which, const std::vector<std::string>& args,
                               const std::string& input = "") const {
        const auto line = in_view(which, args);
        return ns.run(line.front(), {line.begin() + 1, line.end()},
                      input.empty() ? std::nullopt : std::optional<std::string>(input));
    }

    std::unique_ptr<BackgroundProcess> serve(std::vector<std::string> args) const {
        args.insert(args.begin(), "serve");
        args.insert(args.end(), {"--listen", listen});
        // A node this test ended before may still be closing: its port would answer for this one.
        EXPECT_TRUE(testing::wait_until([&] { return !testing::tcp_port_accepts("127.0.0.1", port, &ns); }, 60s));
        const auto line = in_view(program, args);
        auto service = std::make_unique<BackgroundProcess>(
            "ip", ns.wrap(line.front(), {line.begin() + 1, line.end()}),
            std::vector<std::pair<std::string, std::string>>{{"CASTELLAVOR_CHECKHOST_BASE_URL", "http://127.0.0.1:9"}});
        EXPECT_TRUE(testing::wait_for_tcp_port("127.0.0.1", port, 240s, &ns)) << service->output();
        return service;
    }

    bool signs_in(const std::string& password) const {
        const ProcessOutcome login = ns.run(
            "curl", {"-sS", "-o", "/dev/null", "-D", "-", "-H", "Origin: http://" + listen, "--data-urlencode",
                     "username=admin", "--data-urlencode", "password=" + password, "http://" + listen + "/admin/login"});
        return login.stdout_bytes.find("Set-Cookie: vt_admin_session=") != std::string::npos;
    }

    nlohmann::json rows(const std::string& query) const {
        auto found = query_sql_rows(earlier_db, query);
        EXPECT_TRUE(found) << found.error();
        return found ? nlohmann::json(*found) : nlohmann::json();
    }

    std::size_t snapshots() const { return rows("SELECT id FROM snapshots;").size(); }
    nlohmann::json snapshots_up_to(std::size_t count) const {
        return rows("SELECT id, created_at_unix FROM snapshots ORDER BY id LIMIT " + std::to_string(count) + ";");
    }

    void store_panel_check(const std::string& id) const {
        auto definition = parse_check_definition(R"({"kind":"tcp","id":")" + id +
                                                 R"(","interval_secs":3600,"target":"127.0.0.1","port":)" +
                                                 std::to_string(port) + "}");
        ASSERT_TRUE(definition) << definition.error();
        StoredCheck row;
        row.check_id = id;
        row.label = id;
        row.kind = "tcp";
        row.enabled = true;
        row.check_json = serialize_check_definition(*definition);
        ASSERT_TRUE(upsert_check(earlier_db, row));
    }

    NetworkNamespace ns;
    TempDir dir;
    std::string root = dir.file("opt/vantorel");
    std::string program = root + "/bin/vantorel";
    std::string earlier_db = root + "/runtime/castellavor.db";
    // A copy of the program in a folder of its own, which implies no install.
    std::string copy = dir.file("elsewhere/castellavor_node");
    std::string nothing = dir.file("nothing");
    std::string commands = dir.file("commands");
    std::string data = dir.file("data");
    std::string state = data + "/monitor_state.json";
    uint16_t port = testing::free_tcp_port();
    std::string listen = "127.0.0.1:" + std::to_string(port);
};

// The install as the earlier version's `init --data-dir D` and `serve --data-dir D` left it:
// its account, two monitors of the panel's port, their history and their state in D. The same
// `serve --data-dir D` after the update says in one line which database it uses and serves it:
// the operator signs in, the monitors and their history are there, and the state file keeps its
// bytes through a cycle that found nothing due. `manage --data-dir D` shows the account. No
// database is made in D.
TEST_F(EarlierInstall, TheSameCommandLinesFindItsDatabase) {
    const ProcessOutcome init =
        run({"init", "--data-dir", data, "--db", earlier_db, "--listen", listen, "--password", kPassword});
    ASSERT_EQ(init.exit_code, 0) << init.stderr_bytes;
    ASSERT_TRUE(execute_sql(earlier_db, "DELETE FROM checks;"));
    store_panel_check("panel-a");
    store_panel_check("panel-b");
    {
        const auto earlier = serve({"--data-dir", data, "--db", earlier_db});
        ASSERT_TRUE(testing::wait_until([&] { return snapshots() > 0 && std::filesystem::exists(state); }, 240s))
            << earlier->output();
    }
    const std::string state_before = testing::read_text_file(state);
    ASSERT_NE(state_before.find("\"panel-b\""), std::string::npos) << state_before;
    const nlohmann::json monitors = rows("SELECT check_id, check_json FROM checks ORDER BY check_id;");
    const std::size_t history = snapshots();
    const nlohmann::json stored_history = snapshots_up_to(history);

    const std::string said = "the data directory " + data + " has no castellavor.db: using " + earlier_db +
                             ", the database an earlier version used with it\n";
    {
        const auto updated = serve({"--data-dir", data});
        EXPECT_TRUE(testing::wait_until([&] { return updated->output().size() >= said.size(); }, 60s));
        EXPECT_TRUE(updated->output().starts_with(said)) << updated->output();
        EXPECT_TRUE(signs_in(kPassword));
        // Its first cycle, or the new database the fault made.
        ASSERT_TRUE(testing::wait_until(
            [&] { return snapshots() > history || std::filesystem::exists(data + "/castellavor.db"); }, 240s))
            << updated->output();
        EXPECT_FALSE(std::filesystem::exists(data + "/castellavor.db"));
        EXPECT_EQ(testing::read_text_file(state), state_before);
        EXPECT_EQ(rows("SELECT check_id, check_json FROM checks ORDER BY check_id;"), monitors);
        EXPECT_EQ(snapshots_up_to(history), stored_history);
    }

    std::filesystem::remove(data + "/castellavor.db");
    const ProcessOutcome console = run({"manage", "--data-dir", data}, "0\n");
    EXPECT_EQ(console.exit_code, 0) << console.stderr_bytes;
    EXPECT_NE(console.stdout_bytes.find("Runtime: " + data + "\n" + said + "Listen: " + listen + "\nAdmin: admin\n"),
              std::string::npos)
        << console.stdout_bytes;
    EXPECT_FALSE(std::filesystem::exists(data + "/castellavor.db"));
}

// The install as the earlier version left it, its program since replaced, and a copy of today's
// program run from another folder with `manage --data-dir D` and `serve --data-dir D`: it makes
// no database in D and leaves D's state file as it was; it cannot prove which database D was used
// with, so it names the install's, found through the command link, or with no install to find, says
// that a node ran there. The installed program finds the account.
TEST_F(EarlierInstall, ACopyRunFromElsewhereMakesNoDatabaseBesideIt) {
    const ProcessOutcome init =
        run({"init", "--data-dir", data, "--db", earlier_db, "--listen", listen, "--password", kPassword});
    ASSERT_EQ(init.exit_code, 0) << init.stderr_bytes;
    testing::write_text_file(state, R"({"last_results": {"panel-a": {"status": "ok"}}})");
    const std::string state_before = testing::read_text_file(state);

    struct Case {
        const char* name;
        bool command_link;
        std::string error;
    };
    const Case cases[] = {
        {"the install found", true,
         "error: the data directory " + data + " has no castellavor.db, and the installed node's database is " +
             earlier_db + ": name the one to use with --db\n"},
        {"no install found", false,
         "error: the data directory " + data +
             " has no castellavor.db, though a node ran in it: name the database it used with --db\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.command_link) std::filesystem::remove(commands + "/vantorel");
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"manage", "--data-dir", data}, {"serve", "--data-dir", data, "--listen", listen}}) {
            const ProcessOutcome outcome = run_program(copy, args, "0\n");
            EXPECT_EQ(outcome.exit_code, 1) << args.front();
            EXPECT_EQ(outcome.stdout_bytes + outcome.stderr_bytes, c.error) << args.front();
            EXPECT_FALSE(std::filesystem::exists(data + "/castellavor.db")) << args.front();
            EXPECT_EQ(testing::read_text_file(state), state_before) << args.front();
        }
    }
    const ProcessOutcome console = run({"manage", "--data-dir", data}, "0\n");
    EXPECT_EQ(console.exit_code, 0) << console.stderr_bytes;
    EXPECT_NE(console.stdout_bytes.find("\nAdmin: admin\n"), std::string::npos) << console.stdout_bytes;
}

// The previous build started the install on a new, empty D/castellavor.db beside the earlier
// version's database. The installed program's serve and console say so in one line naming both,
// and use the database that holds the operator's account: he signs in with his password. A copy
// run from elsewhere, which cannot prove which is D's, refuses naming both. Neither file changes
// its accounts.
TEST_F(EarlierInstall, ADatabaseMadeBesideItWithoutAnAccountIsNamedWithIt) {
    const ProcessOutcome init =
        run({"init", "--data-dir", data, "--db", earlier_db, "--listen", listen, "--password", kPassword});
    ASSERT_EQ(init.exit_code, 0) << init.stderr_bytes;
    const std::string made_beside = data + "/castellavor.db";
    ASSERT_TRUE(init_schema(made_beside));  // as that build's start made it
    const auto accounts = [](const std::string& db) {
        auto found = query_sql_rows(db, "SELECT username FROM admin_users ORDER BY id;");
        return found ? nlohmann::json(*found) : nlohmann::json(found.error());
    };

    const std::string said = "the database " + made_beside + " has no admin account: using " + earlier_db +
                             ", the database an earlier version used with " + data + ", which holds the accounts\n";
    {
        const auto updated = serve({"--data-dir", data});
        EXPECT_TRUE(testing::wait_until([&] { return updated->output().size() >= said.size(); }, 60s));
        EXPECT_TRUE(updated->output().starts_with(said)) << updated->output();
        EXPECT_TRUE(signs_in(kPassword));
    }
    const ProcessOutcome console = run({"manage", "--data-dir", data}, "0\n");
    EXPECT_EQ(console.exit_code, 0) << console.stderr_bytes;
    EXPECT_NE(console.stdout_bytes.find("Runtime: " + data + "\n" + said + "Listen: " + listen + "\nAdmin: admin\n"),
              std::string::npos)
        << console.stdout_bytes;

    const std::string refused = "error: the database " + made_beside + " has no admin account, and the installed node's database " +
                                earlier_db + " holds accounts: name the one to use with --db\n";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"manage", "--data-dir", data}, {"serve", "--data-dir", data, "--listen", listen}}) {
        const ProcessOutcome outcome = run_program(copy, args, "0\n");
        EXPECT_EQ(outcome.exit_code, 1) << args.front();
        EXPECT_EQ(outcome.stdout_bytes + outcome.stderr_bytes, refused) << args.front();
    }
    EXPECT_EQ(accounts(made_beside), nlohmann::json::array());
    EXPECT_EQ(accounts(earlier_db), nlohmann::json::parse(R"([{"username": "admin"}])"));
}

}  // namespace
}  // namespace castellavor
