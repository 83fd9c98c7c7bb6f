// An install an earlier version left, updated in place: the same command lines find the
// database it used. The real program runs from an install root of the test's own.
#include "app/cli.hpp"
#include "model/check_definition.hpp"
#include "storage/checks_table.hpp"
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
// versions, given `--data-dir D` and no `--db`, kept the database in <root>/runtime.
class EarlierInstall : public ::testing::Test {
protected:
    void SetUp() override {
        const InstallLocations host = default_install_locations();
        for (const auto* files : {&host.unit_files, &host.init_scripts})
            for (const std::string& file : *files)
                if (std::filesystem::exists(file)) GTEST_SKIP() << "an installed node's " << file << " would choose";
        std::filesystem::create_directories(root + "/bin");
        std::filesystem::create_directories(root + "/runtime");
        // The kernel names a program by the path it was started from: a link of the built one.
        std::error_code linked;
        std::filesystem::create_hard_link(testing::node_binary(), program, linked);
        if (linked) std::filesystem::copy_file(testing::node_binary(), program);
    }

    ProcessOutcome run(const std::vector<std::string>& args, const std::string& input = "") const {
        return ns.run(program, args, input.empty() ? std::nullopt : std::optional<std::string>(input));
    }

    std::unique_ptr<BackgroundProcess> serve(std::vector<std::string> args) const {
        args.insert(args.begin(), "serve");
        args.insert(args.end(), {"--listen", listen});
        auto service = std::make_unique<BackgroundProcess>(
            "ip", ns.wrap(program, args), std::vector<std::pair<std::string, std::string>>{
                                              {"CASTELLAVOR_CHECKHOST_BASE_URL", "http://127.0.0.1:9"}});
        EXPECT_TRUE(testing::wait_for_tcp_port("127.0.0.1", port, 240s, &ns)) << service->output();
        return service;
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

    const testing::MachineTurn turn{testing::kEarlierVersionNodesTurn};
    NetworkNamespace ns;
    TempDir dir;
    std::string root = dir.file("opt/vantorel");
    std::string program = root + "/bin/vantorel";
    std::string earlier_db = root + "/runtime/castellavor.db";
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
        EXPECT_TRUE(updated->output().starts_with(said)) << updated->output();
        const ProcessOutcome login = ns.run(
            "curl", {"-sS", "-o", "/dev/null", "-D", "-", "-H", "Origin: http://" + listen, "--data-urlencode",
                     "username=admin", "--data-urlencode", std::string("password=") + kPassword,
                     "http://" + listen + "/admin/login"});
        EXPECT_NE(login.stdout_bytes.find("Set-Cookie: vt_admin_session="), std::string::npos) << login.stdout_bytes;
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

}  // namespace
}  // namespace castellavor
