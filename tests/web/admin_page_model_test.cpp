/*
 * Checks what the admin page model holds for each section, using a panel database from the
 * fixture, rows written straight through SQL and release servers on loopback. The fixture's load()
 * hands the context, its settings and its options to load_admin_page_model, so a test shapes a
 * case by changing those members or the database first and then reads the model or its error.
 * Folder merging, configuration warnings, the kept release version and the health fallback are
 * also called directly, without a full model. The release address travels through a process-wide
 * environment variable, so a test that changes it does so through a scoped override that must
 * outlive the loads depending on it.
 */
#include "pages/admin_page_model.hpp"

#include "loopback_server.hpp"
#include "panel_fixture.hpp"
#include "storage/checks_table.hpp"
#include "storage/sql_runner.hpp"
#include "util/clock.hpp"
#include "util/unique_fd.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::PanelTest;

// Points the release server at a loopback address for a scope, then restores the previous one.
class ReleaseServerOverride {
public:
    explicit ReleaseServerOverride(const std::string& base) {
        // getenv's pointer may stop being valid once setenv runs, so the old value is copied into
        // a string first. A variable that is set but empty still fills previous_, which keeps it
        // apart from one that was not set.
        if (const char* value = std::getenv(kVariable)) previous_ = value;
        ::setenv(kVariable, base.c_str(), 1);
    }
    // Unsetting in the second branch matters: writing back an empty string would leave later tests
    // with a variable that exists. Overrides in nested scopes unwind correctly because the inner
    // one restores the outer one's value first.
    ~ReleaseServerOverride() {
        if (previous_) ::setenv(kVariable, previous_->c_str(), 1);
        else ::unsetenv(kVariable);
    }

private:
    static constexpr const char* kVariable = "CASTELLAVOR_RELEASE_BASE_URL";
    // Empty means the variable did not exist when the override began.
    std::optional<std::string> previous_;
};

// A port that accepts connections (the kernel completes them) but never answers.
struct SilentListener {
    // Close-on-exec keeps the socket out of the shell and sqlite3 processes started while it is
    // open, so the port closes with this object.
    UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    uint16_t port = 0;
    SilentListener() {
        // The zeroed address leaves sin_port at 0, which asks the kernel for a free port;
        // getsockname below then reads back the one it chose. Parallel runs therefore do not
        // compete for a fixed number.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd.get(), 16), 0);
        socklen_t length = sizeof address;
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
};

// Gives a base without a trailing slash; a test that wants the slash appends it itself.
std::string loopback_base(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// Builds a stored check whose group, logo, shape and two times are free, since these are what the
// folder merge reads. The other fields are fixed and the same for each row, apart from the label,
// which follows the id.
StoredCheck check_row(const std::string& id, const std::string& group, const std::string& logo,
                      const std::string& shape, std::uint64_t created, std::uint64_t updated) {
    StoredCheck check;
    check.check_id = id;
    check.label = "label " + id;
    check.kind = "tcp";
    check.enabled = true;
    check.display_group = group;
    check.group_logo_url = logo;
    check.group_logo_shape = shape;
    check.check_json = "{}";
    check.created_at_unix = created;
    check.updated_at_unix = updated;
    return check;
}

class AdminPageModelTest : public PanelTest {
protected:
    void SetUp() override {
        // The base set-up goes first because the settings are read through context.db_path.
        PanelTest::SetUp();
        settings = load_settings(context.db_path).value();
        options.release_marker_timeout_secs = 2;
        // Neither tool path exists, so no addresses can be gathered from the machine running the
        // test. That is what lets FreshDatabase expect public_addresses to be empty on any host.
        options.host_address_tools = {{"/nonexistent/ip"}, {"/nonexistent/hostname"}};
    }

    // Reads the settings and options members at the moment of the call, so changes made to them
    // earlier in a test take effect without being written to the database.
    Result<AdminPageModel> load(AdminSection section = AdminSection::Overview) {
        return load_admin_page_model(context, settings, section, options);
    }

    // Stores the three JSON texts exactly as given, broken ones included, which is how the tests
    // reach the parsing fallbacks. A failed ASSERT here leaves only this helper; the calling test
    // goes on.
    void add_snapshot(std::uint64_t created_at, const std::string& system_json, const std::string& results_json,
                      const std::string& summary_json) {
        ASSERT_TRUE(execute_sql(context.db_path,
                                "INSERT INTO snapshots (created_at_unix, overall_status, system_json, results_json, "
                                "summary_json) VALUES (" +
                                    std::to_string(created_at) + ", 'up', " + sql_quote(system_json) + ", " +
                                    sql_quote(results_json) + ", " + sql_quote(summary_json) + ");"));
    }

    // Each stored folder gets creation time 5 and update time 50, so the expected folders show
    // whether a time came from the stored row or from a check.
    void add_folder(const std::string& name, const std::string& logo, const std::string& shape) {
        ASSERT_TRUE(execute_sql(context.db_path,
                                "INSERT INTO monitor_folders (name, logo_url, logo_shape, created_at_unix, "
                                "updated_at_unix) VALUES (" +
                                    sql_quote(name) + ", " + sql_quote(logo) + ", " + sql_quote(shape) + ", 5, 50);"));
    }

    AppSettings settings;
    AdminPageModelOptions options;
};

// The tests that loop over sections cover just what is listed here, so a new section has to be
// added by hand or it goes unchecked.
constexpr AdminSection kEverySection[] = {
    AdminSection::Overview,        AdminSection::ServerHealth,    AdminSection::Monitors,
    AdminSection::Folders,         AdminSection::Notifications,   AdminSection::Backups,
    AdminSection::PanelSettings,   AdminSection::NetworkControls, AdminSection::SourceIpRules,
    AdminSection::PortForwarding,  AdminSection::Sockets,
};

TEST_F(AdminPageModelTest, FreshDatabase) {
    // Taken before the first load because, without a snapshot, the summary carries the time of the
    // load. The Monitors checks below pin that time between this value and a later unix_now().
    const std::uint64_t before = unix_now();
    for (const AdminSection section : kEverySection) {
        const auto model = load(section);
        ASSERT_TRUE(model) << static_cast<int>(section) << ": " << model.error();
        EXPECT_EQ(model->current_version, "1.2.2");
        // The fixture's release marker refuses the connection, so the latest version falls back to
        // the running one.
        EXPECT_EQ(model->latest_version, "1.2.2");
        EXPECT_EQ(model->settings, settings);
        EXPECT_TRUE(model->warnings.empty());
        EXPECT_EQ(model->branding.public_title, settings.public_title);
        EXPECT_TRUE(model->latest_results.empty());
        EXPECT_FALSE(model->latest_system_sample);
        EXPECT_EQ(model->tcp_conn_limit, TcpConnLimit{});
        EXPECT_TRUE(model->public_addresses.empty());
        EXPECT_LE(model->socket_inventory.size(), kMaxSocketInventoryEntries);  // the host's own sockets now
        // The optional report is filled for its own section alone; the other sections must leave
        // it without a value rather than carry an empty report.
        EXPECT_EQ(model->server_health.has_value(), section == AdminSection::ServerHealth);
    }

    const auto monitors = load(AdminSection::Monitors);
    ASSERT_TRUE(monitors) << monitors.error();
    EXPECT_GE(monitors->summary.observed_at_unix, before);
    EXPECT_LE(monitors->summary.observed_at_unix, unix_now());
    EXPECT_EQ(monitors->summary.total_checks, 0u);
    EXPECT_EQ(load(AdminSection::PanelSettings)->admin_username, "admin");
    const auto health = load(AdminSection::ServerHealth);
    ASSERT_TRUE(health) << health.error();
    ASSERT_TRUE(health->server_health);
    // Having a report and having data in it are separate things: here the optional is set, but its
    // content equals a default-constructed report.
    EXPECT_EQ(*health->server_health, ServerHealthReport{});
}

// Renames the existing account, adds a second and expects the first one's name. With no accounts
// left, the load still succeeds and gives the name \"admin\" instead of an error.
TEST_F(AdminPageModelTest, AdminUsernameIsTheFirstAccount) {
    ASSERT_TRUE(execute_sql(context.db_path, "UPDATE admin_users SET username = 'operator';"
                                             "INSERT INTO admin_users (username, password_hash, created_at_unix) "
                                             "VALUES ('second', 'x', 1);"));
    EXPECT_EQ(load(AdminSection::PanelSettings)->admin_username, "operator");
    ASSERT_TRUE(execute_sql(context.db_path, "DELETE FROM admin_users;"));
    EXPECT_EQ(load(AdminSection::PanelSettings)->admin_username, "admin");
}

// Group names of checks are trimmed before they are matched, stored folder names are not. So \"
// Europe \" and \"Europe\" meet in one new folder, while the stored \" Europe\" stays apart and
// sorts first, a blank coming before letters. Check g has a blank group and makes no folder, yet
// still counts among the seven checks.
TEST_F(AdminPageModelTest, FoldersMergeStoredRowsWithTheChecksGroups) {
    add_folder(" Europe", "", "rounded");          // a leading blank: a folder of its own
    add_folder("Asia", "stored-asia.png", "circle");  // keeps its own logo and shape
    add_folder("Africa", "", "rounded");             // takes the first logo and shape its checks name
    ASSERT_TRUE(upsert_check(context.db_path, check_row("a", "  Europe ", "", "", 10, 100)));
    ASSERT_TRUE(upsert_check(context.db_path, check_row("b", "Europe", "eu-first.png", "rect", 20, 300)));
    ASSERT_TRUE(upsert_check(context.db_path, check_row("c", "Europe", "eu-second.png", "circle", 30, 200)));
    ASSERT_TRUE(upsert_check(context.db_path, check_row("d", "Asia", "check-asia.png", "rect", 40, 40)));
    ASSERT_TRUE(upsert_check(context.db_path, check_row("e", "Africa", " ", " ", 45, 10)));
    ASSERT_TRUE(upsert_check(context.db_path, check_row("f", "Africa", " af.png ", "rect", 46, 20)));
    ASSERT_TRUE(upsert_check(context.db_path, check_row("g", "   ", "ignored.png", "rect", 50, 999)));
    const auto model = load(AdminSection::Folders);
    ASSERT_TRUE(model) << model.error();
    // Europe has no stored row, so it is built from a, b and c: a names no logo or shape, b
    // supplies eu-first.png and rect, and c comes too late. Its times span the three checks, 10
    // from a and 300 from b. For Africa, e offers only blanks and is passed over, and f's logo is
    // kept with its surrounding spaces. Asia and Africa keep 5 and 50, since their checks were
    // neither created earlier nor updated later.
    const std::vector<MonitorFolder> expected = {
        {" Europe", "", "rounded", 5, 50, ""},
        {"Africa", " af.png ", "rect", 5, 50, ""},
        {"Asia", "stored-asia.png", "circle", 5, 50, ""},
        {"Europe", "eu-first.png", "rect", 10, 300, ""},
    };
    EXPECT_EQ(model->folders, expected);
    EXPECT_EQ(model->checks.size(), 7u);
}

TEST(FolderMerge, LaterStoredRowOfTheSameNameWinsAndShapeOnlyReplacesRounded) {
    const std::vector<MonitorFolder> stored = {{"X", "one.png", "circle", 1, 1, ""}, {"X", "", "rounded", 2, 2, ""}};
    const std::vector<StoredCheck> checks = {check_row("a", "X", "", "circle", 3, 3),
                                             check_row("b", "X", "two.png", "rect", 4, 1)};
    // The second stored X replaces the first entirely, so one.png and circle are gone and the
    // merge starts from no logo, rounded, 2, 2. Check a turns rounded into circle and moves the
    // update time to 3. Check b fills the empty logo with two.png, but its rect finds circle in
    // place and is ignored, and its update time 1 is older than 3.
    EXPECT_EQ(merge_monitor_folders(stored, checks),
              (std::vector<MonitorFolder>{{"X", "two.png", "circle", 2, 3, ""}}));
    EXPECT_TRUE(merge_monitor_folders({}, {}).empty());
}

// Walks through snapshots of rising creation time; each load looks at the newest, so every added
// row takes over from the one before.
TEST_F(AdminPageModelTest, SummaryFallsBackToTheResultsWhenItDoesNotRead) {
    std::vector<CheckResult> stored;
    for (const auto& [id, status] : std::vector<std::pair<std::string, CheckStatus>>{
             {"a", CheckStatus::up}, {"b", CheckStatus::down}, {"c", CheckStatus::degraded}, {"d", CheckStatus::up}}) {
        CheckResult result;
        result.id = id;
        result.kind = "tcp";
        result.status = status;
        stored.push_back(result);
    }
    const std::string results = serialize_check_results(stored, JsonLayout::compact);
    add_snapshot(1000, "{}", results, R"({"total_checks":9})");
    add_snapshot(2000, " {} ", results, "{}");
    auto model = load(AdminSection::Monitors);
    ASSERT_TRUE(model) << model.error();
    // Row 2000 has an empty summary object, so the numbers are counted from its results: four
    // checks, two up, one down and one degraded. The observation time is then the snapshot's own,
    // 2000.
    EXPECT_EQ(model->summary, (SnapshotSummary{2000, 4, 2, 1, 1}));
    EXPECT_EQ(model->latest_results.size(), 4u);
    EXPECT_FALSE(load()->latest_system_sample);

    // A summary that reads is taken as stored; a sample that does not read gives none.
    add_snapshot(3000, R"({"cpu_percent": "busy"})", results,
                 R"({"degraded_checks":0,"down_checks":0,"observed_at_unix":7,"total_checks":1,"up_checks":1})");
    model = load(AdminSection::Monitors);
    ASSERT_TRUE(model) << model.error();
    // The stored summary wins even where it disagrees with its row: it says one check observed at
    // 7, while the row holds four results and was created at 3000.
    EXPECT_EQ(model->summary, (SnapshotSummary{7, 1, 1, 0, 0}));
    EXPECT_FALSE(load()->latest_system_sample);

    SystemSample sample;
    sample.cpu_percent = 12.5;
    sample.total_ram_bytes = 2048;
    add_snapshot(4000, serialize_system_sample(sample), "[]", "not json");
    EXPECT_EQ(load()->latest_system_sample, sample);
    model = load(AdminSection::Monitors);
    ASSERT_TRUE(model) << model.error();
    // A summary that is not JSON falls back the same way as an incomplete one. The results are an
    // empty array, so each count is zero and only the time 4000 remains.
    EXPECT_EQ(model->summary, (SnapshotSummary{4000, 0, 0, 0, 0}));
}

TEST_F(AdminPageModelTest, UnreadableStoredResultsFailOnlyTheSectionThatShowsThem) {
    // Valid JSON of the wrong kind, an object where an array is expected. It must produce an error
    // in Monitors rather than pass for an empty list.
    add_snapshot(1000, "{}", "{\"not\": \"an array\"}", "{}");
    const auto model = load(AdminSection::Monitors);
    ASSERT_FALSE(model);
    EXPECT_TRUE(model.error().starts_with("failed to parse stored check results: ")) << model.error();
    // No other section reads the stored results, the sidebar's branding included.
    for (const AdminSection section : kEverySection) {
        if (section == AdminSection::Monitors) continue;
        const auto other = load(section);
        EXPECT_TRUE(other) << static_cast<int>(section) << ": " << other.error();
    }
}

TEST_F(AdminPageModelTest, DatabaseErrorsFailTheSectionThatReadsTheTable) {
    // Pairs each section with a table it cannot load without; the table name is used both in the
    // SQL and in the expected error text.
    const std::vector<std::pair<AdminSection, std::string>> cases = {
        {AdminSection::Backups, "backup_records"},       {AdminSection::NetworkControls, "speed_limits"},
        {AdminSection::Folders, "monitor_folders"},      {AdminSection::SourceIpRules, "source_ip_rules"},
        {AdminSection::PortForwarding, "port_forward_rules"}, {AdminSection::PanelSettings, "admin_users"},
    };
    for (const auto& [section, table] : cases) {
        // Renaming keeps the rows and lets the table come back at the end of the round, so the
        // next case starts from a complete schema. While it is away, SQLite itself reports the
        // missing table, and the model must pass that text on.
        ASSERT_TRUE(execute_sql(context.db_path, "ALTER TABLE " + table + " RENAME TO moved_away;"));
        const auto model = load(section);
        ASSERT_FALSE(model) << table;
        EXPECT_NE(model.error().find("no such table: " + table), std::string::npos) << model.error();
        EXPECT_TRUE(load(AdminSection::Notifications)) << table;  // a section that does not read it
        ASSERT_TRUE(execute_sql(context.db_path, "ALTER TABLE moved_away RENAME TO " + table + ";"));
    }
}

TEST(ConfigurationWarnings, InTheirOrder) {
    const std::string proxy = "reverse proxy ssl mode is enabled but no domain/server name is configured";
    const std::string no_ids = "telegram bot token is configured but no valid telegram admin numeric ids are set";
    const std::string no_token = "telegram admin numeric ids are configured but the telegram bot token is empty";
    struct Case {
        std::string ssl_mode, server_name, token, ids;
        std::vector<std::string> expected;
    };
    // The server name and the token count as empty when they hold only whitespace, as \" \\t\" and
    // \"  \" show. The mode is compared exactly: a different case or a leading blank means no
    // proxy warning. Ids count only if a number can be read from them, so \"not a number\" is
    // treated like none, while \"42, 43\" is accepted. When two warnings apply, the proxy one
    // comes first.
    const std::vector<Case> cases = {
        {"", "", "", "", {}},
        {"reverse_proxy", " \t", "", "", {proxy}},
        {"reverse_proxy", "panel.example", "", "", {}},
        {"Reverse_Proxy", "", "", "", {}},
        {" reverse_proxy", "", "", "", {}},
        {"reverse_proxy", "", "123:abc", "not a number", {proxy, no_ids}},
        {"", "", "123:abc", "42, 43", {}},
        {"", "", "  ", "42", {no_token}},
        {"reverse_proxy", "", "", "42", {proxy, no_token}},
    };
    for (const Case& c : cases) {
        AppSettings settings = default_settings();
        settings.ssl_mode = c.ssl_mode;
        settings.reverse_proxy_server_name = c.server_name;
        settings.telegram_bot_token = c.token;
        settings.telegram_admin_chat_id = c.ids;
        EXPECT_EQ(configuration_warnings(settings), c.expected) << c.ssl_mode << "|" << c.token << "|" << c.ids;
    }
}

// The settings are changed in memory only, so this shows the warnings come from the settings
// passed in and not from the stored ones.
TEST_F(AdminPageModelTest, WarningsReachTheModel) {
    settings.ssl_mode = "reverse_proxy";
    settings.reverse_proxy_server_name = "";
    settings.telegram_bot_token = "123:abc";
    const auto model = load();
    ASSERT_TRUE(model) << model.error();
    EXPECT_EQ(model->warnings,
              (std::vector<std::string>{
                  "reverse proxy ssl mode is enabled but no domain/server name is configured",
                  "telegram bot token is configured but no valid telegram admin numeric ids are set"}));
}

HttpResponse marker_answer(uint16_t status, std::string body) {
    HttpResponse response = plain_text_response(status, std::move(body));
    return response;
}

TEST_F(AdminPageModelTest, ReleaseMarkerVersionAndItsFallBacks) {
    std::string asked_path;
    testing::LoopbackServer found([&asked_path](const HttpRequest& request) {
        asked_path = request.path;
        return marker_answer(200, "  1.3.0\n");
    });
    {
        // The base ends in a slash here, and the expected URL has just one at the join, so a
        // trailing slash in the variable is tolerated.
        ReleaseServerOverride override(loopback_base(found.port()) + "/");
        EXPECT_EQ(latest_version_marker_url(), loopback_base(found.port()) + "/download/vantorel/latest-version.txt");
        // The marker's body has blanks around it and a line end; the version must arrive trimmed.
        EXPECT_EQ(load()->latest_version, "1.3.0");
        EXPECT_EQ(asked_path, "/download/vantorel/latest-version.txt");
    }

    testing::LoopbackServer missing([](const HttpRequest&) { return marker_answer(404, "no such file"); });
    testing::LoopbackServer blank([](const HttpRequest&) { return marker_answer(200, " \n\t "); });
    // Two answers give no version: an error status, and a successful one whose body is only
    // whitespace. Both lead back to the running version. Each server has its own port and so its
    // own address, which keeps the 1.3.0 found above from being reused.
    for (const uint16_t port : {missing.port(), blank.port()}) {
        ReleaseServerOverride override(loopback_base(port));
        EXPECT_EQ(load()->latest_version, "1.2.2") << port;
    }
}

// Views share the fetched version; one that finds it stale still answers with it and fetches
// anew in the background.
TEST_F(AdminPageModelTest, TheReleaseVersionIsKeptBetweenViews) {
    // Both are atomic because the server's handler touches them while the test's own thread reads
    // or changes them.
    std::atomic<int> asked = 0;
    std::atomic<int> version = 3;
    testing::LoopbackServer marker([&](const HttpRequest&) {
        ++asked;
        return marker_answer(200, "1." + std::to_string(version.load()) + ".0");
    });
    ReleaseServerOverride override(loopback_base(marker.port()));
    EXPECT_EQ(load()->latest_version, "1.3.0");
    EXPECT_EQ(load(AdminSection::Monitors)->latest_version, "1.3.0");
    // Two views of different sections caused a single request, so the second was answered from the
    // kept version.
    EXPECT_EQ(asked, 1);

    // With an age limit of zero, whatever is kept is stale at once, so the refresh can be seen
    // without waiting. It is declared after the server and the override and is therefore destroyed
    // before them.
    KeptReleaseVersion stale(std::chrono::seconds(0));
    stale.keep(latest_version_marker_url(), "1.3.0");
    version = 4;
    const auto fetch = [&] { return fetch_latest_version(latest_version_marker_url(), 2); };
    EXPECT_EQ(stale.kept(latest_version_marker_url(), fetch), "1.3.0");
    // The old version was returned without waiting for the fetch, so the test has to wait here
    // before it can count the second request. The count is checked before the next kept() call,
    // which may itself begin another fetch.
    stale.wait_for_refresh();
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(stale.kept(latest_version_marker_url(), fetch), "1.4.0");
    EXPECT_EQ(stale.kept("http://127.0.0.1:9/other.txt", fetch), std::nullopt) << "kept per address";
}

TEST_F(AdminPageModelTest, ASilentMarkerServerCostsAtMostItsTimeLimitBesideTheDatabase) {
    // Another process holds the database for as long as the marker's time limit, so the model's
    // reads take at least that long. With both waits overlapping, a silent marker server costs
    // about nothing beyond the reads; added up, it would cost its whole limit.
    options.release_marker_timeout_secs = 3;
    // Times one load while another process keeps the database locked and returns the latest
    // version with the elapsed time. It runs twice, with a refusing and then a silent marker
    // server, and the two times are compared.
    auto timed_load = [this] {
        // The holder marks the moment it holds the lock, then holds it for 3 s.
        const std::string held_mark = context.db_path + ".held";
        // A mark left by the first run would end the wait below at once, and the clock would start
        // before the lock is held.
        std::filesystem::remove(held_mark);
        // The sqlite3 shell runs its input in order, so the mark is touched only after BEGIN
        // EXCLUSIVE has succeeded. Exclusive locking mode is set as well because in WAL mode an
        // exclusive transaction alone still lets readers in.
        testing::BackgroundProcess holder(
            "sh", {"-c", "(echo 'PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; SELECT 1;'; echo \".shell touch '" +
                             held_mark + "'\"; sleep 3; echo 'COMMIT;') | sqlite3 '" + context.db_path + "' >/dev/null"});
        EXPECT_TRUE(testing::wait_until([&] { return std::filesystem::exists(held_mark); }, std::chrono::seconds(60),
                                        std::chrono::milliseconds(5)));
        // The clock starts after the mark appears, so the time needed to launch the shell does not
        // count as reading time.
        const auto started = std::chrono::steady_clock::now();
        const auto model = load();
        const auto elapsed = std::chrono::steady_clock::now() - started;
        EXPECT_TRUE(model) << model.error();
        return std::make_pair(model ? model->latest_version : "", elapsed);
    };
    const auto [refused_version, reads_alone] = timed_load();  // the fixture's marker is refused at once
    // Declared after the first run, which needs the fixture's own address, and before the
    // override, so the port stays open until the variable has been restored.
    SilentListener silent;
    ReleaseServerOverride override(loopback_base(silent.port));
    const auto [silent_version, with_silent_marker] = timed_load();
    EXPECT_EQ(refused_version, "1.2.2");
    EXPECT_EQ(silent_version, "1.2.2");
    EXPECT_GE(reads_alone, std::chrono::milliseconds(2000));
    // Both waits last about 3 s. Overlapping, the second load takes about 3 s, well under the
    // limit of 3 + 2.5 = 5.5 s; one after the other they would take about 6 s and fail. The lower
    // bound shows that the silent server really was waited for, with 100 ms of slack.
    EXPECT_GE(with_silent_marker, std::chrono::milliseconds(2900));
    // Added up they would take 3 s more; the rest is room for a busy machine.
    EXPECT_LT(with_silent_marker, reads_alone + std::chrono::milliseconds(2500))
        << "reads alone took " << std::chrono::duration_cast<std::chrono::milliseconds>(reads_alone).count() << " ms";
}

TEST(HealthReport, ErrorGivesTheEmptyReport) {
    ServerHealthReport report;
    // A name is set so that the report differs from the empty one; otherwise passing it through
    // and replacing it would look alike.
    report.os_name = "Debian";
    EXPECT_EQ(health_report_or_empty(report), report);
    EXPECT_EQ(health_report_or_empty(fail("failed to write hardware cache x: y")), ServerHealthReport{});
}

}  // namespace
}  // namespace castellavor
