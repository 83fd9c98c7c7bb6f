// The public answers of the real service are kept while the database is unchanged: a sqlite3
// stand-in first on the service's PATH logs every start, then runs the real program.
#include "public_node.hpp"

#include "storage/database_stamp.hpp"
#include "support/program_stand_ins.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using namespace std::chrono_literals;
using testing::NetworkNamespace;
using testing::NodeInstance;

class PublicAnswersService : public ::testing::Test {
protected:
    void SetUp() override {
        log = stand_ins.file("sqlite3.log");
        // One line per start naming what it read; the backup scheduler's pass and the history
        // upkeep's rounds (which come every few seconds whatever is viewed) are told apart, and so
        // is the reading of the keys of what the kept answers read.
        stand_ins.add("sqlite3", "#!/bin/sh\nsql=$(cat)\ncase \"$sql\" in\n"
                                 "  *backup_jobs*) tag=backup ;;\n"
                                 "  *sha3_query*) tag=keys ;;\n"
                                 "  *\"AS behind\"*|*\"AS remaining\"*|*\"AS lowest\"*|*sqlite_master*|*pragma_freelist_count*|"
                                 "*\"DELETE FROM history_texts\"*) tag=upkeep ;;\n"
                                 "  *\"FROM snapshots\"*) tag=snapshots ;;\n"
                                 "  *) tag=other ;;\nesac\n"
                                 "echo \"$tag\" >> '" + log + "'\n"
                                 "printf '%s\\n' \"$sql\" | exec /usr/bin/sqlite3 \"$@\"\n");
        password = node.init()["password"];
    }

    // Starts the node with the two public monitors probed every `interval_secs`.
    void start(uint64_t interval_secs) {
        testing::seed_public_monitors(node, interval_secs);
        node.start({{"PATH", stand_ins.dir() + ":/usr/local/sbin:/usr/sbin:/usr/bin:/sbin:/bin"}});
        ASSERT_TRUE(testing::wait_for_live_status(node).is_object());
    }

    // sqlite3 starts so far, leaving out the backup scheduler's and the history upkeep's; only
    // those reading snapshots when `snapshot_reads`.
    std::size_t starts(bool snapshot_reads = false) const {
        std::istringstream lines(testing::read_text_file(log));
        std::size_t count = 0;
        for (std::string line; std::getline(lines, line);)
            if (snapshot_reads ? line == "snapshots" : line != "backup" && line != "upkeep") ++count;
        return count;
    }

    // sqlite3 starts so far of one tag.
    std::size_t starts_of(std::string_view tag) const {
        std::istringstream lines(testing::read_text_file(log));
        std::size_t count = 0;
        for (std::string line; std::getline(lines, line);) count += line == tag ? 1 : 0;
        return count;
    }

    nlohmann::json status() const {
        const testing::HttpAnswer answer = node.fetch("/status.json");
        EXPECT_EQ(answer.status, 200) << answer.body;
        return nlohmann::json::parse(answer.body, nullptr, false);
    }

    // The kept answers count only once the database's newest write is a second old.
    void let_the_database_settle() const {
        EXPECT_TRUE(testing::wait_until([&] { return read_database_stamp(node.db_path()).settled(); }, 60s));
    }

    NetworkNamespace ns;
    NodeInstance node{&ns};
    testing::StandInDir stand_ins;
    std::string log;
    std::string password;
};

TEST_F(PublicAnswersService, RepeatedViewsStartNoSqlite3AndWritesElsewhereNoBuild) {
    start(3600);
    let_the_database_settle();
    const std::vector<std::string> paths{"/", "/?lang=en", "/status.json"};
    std::vector<std::string> first;
    for (const std::string& path : paths) first.push_back(node.fetch(path).body);
    const auto views_match_the_first = [&](const std::string& when) {
        for (std::size_t i = 0; i < paths.size(); ++i) {
            const testing::HttpAnswer answer = node.fetch(paths[i]);
            EXPECT_EQ(answer.status, 200) << paths[i] << " " << when;
            EXPECT_EQ(answer.body, first[i]) << paths[i] << " " << when;
        }
    };
    const std::size_t before = starts();
    for (int round = 0; round < 3; ++round) views_match_the_first("unchanged");
    EXPECT_EQ(starts(), before) << testing::read_text_file(log);
    EXPECT_NE(first[1].find("Closed port"), std::string::npos);

    // Writes to tables the answers do not read, as the history's upkeep writes its own every half
    // second: each costs one reading of the keys, never a build.
    const std::size_t key_reads = starts_of("keys");
    const std::size_t other_reads = starts() - key_reads;
    for (int round = 0; round < 3; ++round) {
        node.sql("INSERT INTO free_reports (created_at_unix, status, payload_json, response_text) VALUES (" +
                 std::to_string(round) + ", 'ok', '{}', '');");
        views_match_the_first("after a write elsewhere");
    }
    EXPECT_EQ(starts() - starts_of("keys"), other_reads) << testing::read_text_file(log);
    EXPECT_GE(starts_of("keys"), key_reads + 3);
}

TEST_F(PublicAnswersService, EveryKindOfWriteIsSeenOnTheNextRequest) {
    start(3600);
    const std::string cookie = node.admin_session_cookie(password);
    const auto label_of_closed_port = [](const nlohmann::json& document) {
        return document["latest_results"][1]["label"].get<std::string>();
    };
    struct Write {
        std::string name;
        bool settled_before;  // false: right after the previous write, maybe in its clock tick
        std::function<void()> write;
        std::function<bool(const nlohmann::json&)> seen;
    };
    const std::vector<Write> writes{
        {"a settings save through the panel", true,
         [&] {
             const ProcessOutcome saved = node.curl(
                 {"-b", cookie, "--data-urlencode", "public_title=Renamed lab", "-o", "/dev/null", "-w", "%{http_code}"},
                 "/admin/settings");
             EXPECT_EQ(saved.stdout_bytes, "302");
         },
         [](const nlohmann::json& document) { return document["settings"]["title"] == "Renamed lab"; }},
        {"a label written by another process", true,
         [&] { node.sql("UPDATE checks SET label = 'Label A1' WHERE check_id = 'closed-port';"); },
         [&](const nlohmann::json& document) { return label_of_closed_port(document) == "Label A1"; }},
        {"a label of the same size right after it", false,
         [&] { node.sql("UPDATE checks SET label = 'Label B2' WHERE check_id = 'closed-port';"); },
         [&](const nlohmann::json& document) { return label_of_closed_port(document) == "Label B2"; }},
        {"a snapshot written by another process", true,
         [&] {
             node.sql("INSERT INTO snapshots (created_at_unix, overall_status, system_json, results_json, summary_json) "
                      "SELECT created_at_unix + 1, overall_status, system_json, "
                      "replace(results_json, 'tcp connect failed', 'tcp connect refused'), summary_json "
                      "FROM snapshots ORDER BY id DESC LIMIT 1;");
         },
         [](const nlohmann::json& document) {
             return document["latest_results"][1]["message"].get<std::string>().starts_with("tcp connect refused");
         }},
    };
    for (const Write& write : writes) {
        if (write.settled_before) let_the_database_settle();
        EXPECT_FALSE(write.seen(status())) << write.name;  // kept from before the write
        write.write();
        const nlohmann::json document = status();
        EXPECT_TRUE(write.seen(document)) << write.name << "\n" << document.dump();
    }
    EXPECT_NE(node.fetch("/?lang=en").body.find("Label B2"), std::string::npos);
    EXPECT_NE(node.fetch("/?lang=en").body.find("Renamed lab"), std::string::npos);
}

TEST_F(PublicAnswersService, TheMonitorCyclesNextSnapshotIsSeenOnTheNextRequest) {
    start(10);  // a cycle every 10 s
    const auto snapshots = [&] { return node.rows("SELECT count(*) AS n FROM snapshots;")[0]["n"].get<std::size_t>(); };
    // Each monitor has one point per stored snapshot. Compared right after a cycle stored one,
    // while the answers kept from before it are still there to be (wrongly) reused. On a busy
    // machine the next cycle may store one more while the answer is built, so the count read
    // after the answer bounds it from above.
    for (int cycle = 0; cycle < 2; ++cycle) {
        const std::size_t stored = snapshots();
        EXPECT_FALSE(status()["latest_results"].empty());
        ASSERT_TRUE(NodeInstance::wait_until([&] { return snapshots() > stored; }, 60s));
        const std::size_t seen_stored = snapshots();
        const std::size_t points = status()["latest_results"][0]["history"].size();
        EXPECT_GE(points, seen_stored) << cycle;
        EXPECT_LE(points, snapshots()) << cycle;
    }
}

TEST_F(PublicAnswersService, ManyViewsAtOnceShareOneBuild) {
    start(3600);
    node.sql("UPDATE checks SET label = 'Shared build' WHERE check_id = 'closed-port';");
    let_the_database_settle();
    constexpr int kViews = 40;
    testing::TempDir bodies;
    std::vector<std::string> args{"-s", "--max-time", "60", "--parallel", "--parallel-immediate", "--parallel-max",
                                  std::to_string(kViews)};
    for (int i = 0; i < kViews; ++i)
        args.insert(args.end(), {"-o", bodies.file(std::to_string(i)), node.base_url() + "/status.json"});
    const std::size_t before = starts(true);
    const ProcessOutcome fetched = node.run("curl", args);
    ASSERT_TRUE(fetched.succeeded()) << fetched.stderr_bytes;
    EXPECT_EQ(starts(true) - before, 1u) << testing::read_text_file(log);
    const std::string first = testing::read_text_file(bodies.file("0"));
    EXPECT_NE(first.find("Shared build"), std::string::npos);
    for (int i = 1; i < kViews; ++i) EXPECT_EQ(testing::read_text_file(bodies.file(std::to_string(i))), first) << i;
}

}  // namespace
}  // namespace castellavor
