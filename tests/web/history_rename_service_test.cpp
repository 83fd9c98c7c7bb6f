// A rename against the real binary on a file with many snapshots, while its monitor cycle goes
// on storing: every stored point of the monitor answers under the new ID, on the analytics
// history and on the public page at once, no stored snapshot is rewritten, and the cycle misses
// no snapshot. Also the answers of a file with one snapshot that does not read.
#include "panel_forms_service.hpp"

#include "support/text_checks.hpp"
#include "util/clock.hpp"

#include <chrono>

namespace castellavor {
namespace {

using namespace std::chrono_literals;

constexpr int kSeededSnapshots = 1500;

// The desk's monitor (probed every 10 s against a closed port, so each cycle is quick), another
// one, and a day of snapshots a minute apart holding both and eighteen more monitors' results.
std::string seed() {
    const uint64_t first = unix_now() - 60 * kSeededSnapshots;
    const auto monitor = [](const std::string& id, int port) {
        const std::string json = R"({"kind":"tcp","id":")" + id + R"(","target":"127.0.0.1","port":)" +
                                 std::to_string(port) + R"(,"interval_secs":10,"timeout_ms":1000})";
        return "('" + id + "', '" + id + "', 'tcp', 1, 1, '" + json + "', 1, 1)";
    };
    return "DELETE FROM checks;\n"
           "INSERT INTO checks (check_id, label, kind, enabled, public_visible, check_json, created_at_unix, "
           "updated_at_unix) VALUES " + monitor("desk", 9) + ", " + monitor("other", 7) + ";\n"
           "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " +
           std::to_string(kSeededSnapshots) + "),\n"
           "m(y) AS (SELECT 0 UNION ALL SELECT y + 1 FROM m WHERE y < 19)\n"
           "INSERT INTO snapshots (created_at_unix, overall_status, system_json, results_json, summary_json)\n"
           "SELECT " + std::to_string(first) + " + 60 * x, 'up', '{}', (SELECT json_group_array(json_object('id', "
           "CASE y WHEN 0 THEN 'desk' WHEN 1 THEN 'other' ELSE 'm' || y END, 'kind', 'tcp', 'status', "
           "CASE WHEN (x + y) % 9 = 0 THEN 'down' ELSE 'up' END, 'message', 'seeded ' || x, 'observed_at_unix', " +
           std::to_string(first) + " + 60 * x - 1, 'duration_ms', 1, 'latency_ms', x % 50, 'ip_version', 'any', "
           "'endpoint', '127.0.0.1:' || y, 'details', json('{}'))) FROM m), '{}' FROM n;\n";
}

class HistoryRenameService : public testing::PanelFormsService {
protected:
    void SetUp() override { start_on(seed()); }

    // Starts the service on a file holding `stored` (SQL run before the service first reads it).
    void start_on(const std::string& stored) {
        const nlohmann::json summary = node.init();
        username = summary["username"];
        password = summary["password"];
        node.sql(stored);
        auto env = service_environment();
        env.emplace_back("CASTELLAVOR_HISTORY_UPKEEP_IDLE_MS", "300");
        node.start(std::move(env));
        session = sign_in(username, password);
        ASSERT_FALSE(session.empty());
    }

    int64_t newest_snapshot() { return node.rows("SELECT MAX(id) AS id FROM snapshots;")[0]["id"].get<int64_t>(); }

    // The history document of `id` up to `to_unix`, once its span has been read into the history.
    nlohmann::json history(const std::string& id, uint64_t to_unix) {
        nlohmann::json document;
        int status_seen = 0;
        EXPECT_TRUE(testing::wait_until(
            [&] {
                const auto [status, body] =
                    get("/admin/monitors/history.json?check_id=" + id + "&to_unix=" + std::to_string(to_unix), session);
                document = nlohmann::json::parse(body, nullptr, false);
                status_seen = status;
                return status == 200;
            },
            std::chrono::minutes(4), 250ms))
            << status_seen << " " << document.dump().substr(0, 300) << "\n" << node.service_output();
        return document;
    }

    // A moment every stored snapshot is at or before, and that later ones are after.
    uint64_t settled_time() {
        const uint64_t newest = node.rows("SELECT MAX(created_at_unix) AS at FROM snapshots;")[0]["at"].get<uint64_t>();
        EXPECT_TRUE(testing::wait_until([&] { return unix_now() > newest; }, 10s));
        return newest;
    }

    int stored_results_of(const std::vector<std::string>& ids, uint64_t to_unix) {
        std::string list;
        for (const std::string& id : ids) list += (list.empty() ? "'" : ", '") + id + "'";
        return node.rows("SELECT count(*) AS n FROM snapshots, json_each(CASE WHEN json_valid(results_json) THEN "
                         "results_json ELSE '[]' END) AS result WHERE created_at_unix <= " + std::to_string(to_unix) + " AND json_extract(result.value, '$.id') IN (" +
                         list + ");")[0]["n"].get<int>();
    }

    std::string session;
};

TEST_F(HistoryRenameService, ARenameKeepsEveryPointUnderTheNewIdWhileTheCycleStores) {
    const auto stored_since = [&](int64_t id) {
        return testing::wait_until([&] { return newest_snapshot() >= id + 2; }, std::chrono::minutes(2), 250ms);
    };
    ASSERT_TRUE(stored_since(kSeededSnapshots));
    const uint64_t before_rename = settled_time();
    const nlohmann::json before = history("desk", before_rename);
    ASSERT_GT(before["points"].size(), static_cast<std::size_t>(kSeededSnapshots));
    const std::string seeded_text = "SELECT total(length(results_json)) AS n FROM snapshots WHERE id <= 1500;";
    const nlohmann::json seeded = node.rows(seeded_text);

    const testing::PostAnswer renamed = post(
        "/admin/checks/save",
        {{"label", "Desk renamed"}, {"original_check_id", "desk"},
         {"check_json", R"({"kind":"tcp","id":"desk-renamed","target":"127.0.0.1","port":9,"interval_secs":10,"timeout_ms":1000})"}},
        session);
    EXPECT_EQ(renamed.status, 302);
    EXPECT_EQ(flash_of(renamed.location), "check_saved");
    const int64_t at_rename = newest_snapshot();

    // The public page shows the monitor under its new ID with its stored points at once, before
    // any cycle has stored a result under that ID.
    const testing::HttpAnswer status = node.fetch("/status.json");
    const nlohmann::json page = nlohmann::json::parse(status.body, nullptr, false);
    bool listed = false;
    for (const nlohmann::json& item : page["latest_results"]) {
        if (item["id"] != "desk-renamed") continue;
        listed = true;
        EXPECT_FALSE(item["is_pending"].get<bool>());
        EXPECT_GT(item["history"].size(), 1u);
    }
    EXPECT_TRUE(listed) << status.body.substr(0, 2000);

    // The cycle goes on: every point, those stored under the old ID included, answers under the new one.
    ASSERT_TRUE(stored_since(at_rename));
    const uint64_t after_rename = settled_time();
    const nlohmann::json after = history("desk-renamed", after_rename);
    EXPECT_EQ(after["points"].size(), static_cast<std::size_t>(stored_results_of({"desk", "desk-renamed"}, after_rename)));
    ASSERT_GE(after["points"].size(), before["points"].size() + 2);
    for (std::size_t i = 0; i < before["points"].size(); ++i) EXPECT_EQ(after["points"][i], before["points"][i]) << i;
    EXPECT_EQ(after["label"], "Desk renamed");
    EXPECT_TRUE(history("desk", after_rename)["points"].empty());
    EXPECT_EQ(history("other", after_rename)["points"].size(),
              static_cast<std::size_t>(stored_results_of({"other"}, after_rename)));

    // Nothing stored was rewritten, and the cycle stored every snapshot.
    EXPECT_EQ(node.rows(seeded_text), seeded);
    EXPECT_EQ(node.rows("SELECT count(*) = MAX(id) - MIN(id) + 1 AS whole FROM snapshots;")[0]["whole"], 1);
    const std::string output = node.service_output();
    EXPECT_FALSE(testing::contains(output, "monitor cycle error")) << output;
    EXPECT_FALSE(testing::contains(output, "database is locked")) << output;
}

// A snapshot row damaged on disk, in the middle of the day, before the service reads the day
// into its history.
class HistoryWithADamagedSnapshot : public HistoryRenameService {
protected:
    void SetUp() override {
        start_on(seed() + "UPDATE snapshots SET results_json = substr(results_json, 1, 300) WHERE id = 700;\n");
    }
};

TEST_F(HistoryWithADamagedSnapshot, OneUnreadableSnapshotLeavesTheOtherPoints) {
    const uint64_t now = settled_time();
    const nlohmann::json answer = history("desk", now);
    EXPECT_EQ(answer["summary"]["unreadable_points"], 1);
    EXPECT_EQ(answer["points"].size(), static_cast<std::size_t>(stored_results_of({"desk"}, now)));
    const auto [csv_status, csv] =
        get("/admin/monitors/export.csv?check_id=desk&to_unix=" + std::to_string(now), session);
    EXPECT_EQ(csv_status, 200);
    EXPECT_TRUE(testing::contains(csv, "\n# Unreadable points left out: 1\n")) << csv.substr(csv.size() - 200);
}

}  // namespace
}  // namespace castellavor
