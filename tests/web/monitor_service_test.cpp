// Monitor and folder posts against the real binary in its own network namespace: saved monitors
// of every basic kind run in the next cycle, edits keep stored secrets, a tunnel's generated key
// reaches the operator alone, renames, deletes, the session rule, and a save that meets a locked
// database.
#include "support/node_instance.hpp"

#include "handlers/admin_sessions.hpp"
#include "http/drawn_values.hpp"
#include "storage/checks_table.hpp"
#include "support/request_log_server.hpp"
#include "util/url_coding.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::BackgroundProcess;
using testing::NetworkNamespace;
using testing::NodeInstance;

constexpr const char* kSessionToken = "00112233445566778899aabbccddeeff0011223344556677";

class MonitorService : public ::testing::Test {
protected:
    void SetUp() override {
        node.init();
        // One fast monitor sets the cycle to 10 s, so a saved monitor runs within seconds.
        node.sql("DELETE FROM checks;"
                 "INSERT INTO checks (check_id, label, kind, enabled, public_visible, check_json, created_at_unix, "
                 "updated_at_unix) VALUES ('pace', 'Pace', 'icmp', 1, 1, "
                 "'{\"kind\":\"icmp\",\"id\":\"pace\",\"interval_secs\":10,\"target\":\"127.0.0.1\"}', 1, 1);");
        ASSERT_TRUE(insert_admin_session(node.db_path(), kSessionToken, 1, unix_now() + 3600, unix_now()));
        node.start({{"CASTELLAVOR_RELEASE_BASE_URL", "http://127.0.0.1:1"}});
    }

    struct Answer {
        int status = 0;
        std::string location;
    };

    // One form post; the status and the Location header.
    Answer post(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields,
                bool with_session = true) {
        std::vector<std::string> args{"--show-error", "--max-time", "60", "-o", "/dev/null", "-w",
                                      "%{http_code} %{redirect_url}"};
        if (with_session) args.insert(args.end(), {"-b", std::string("vt_admin_session=") + kSessionToken});
        for (const auto& [name, value] : fields) args.insert(args.end(), {"--data-urlencode", name + "=" + value});
        if (fields.empty()) args.insert(args.end(), {"--data", ""});
        const ProcessOutcome outcome = node.curl(args, path);
        EXPECT_TRUE(outcome.succeeded()) << outcome.stderr_bytes << node.service_output();
        Answer answer;
        const std::string& text = outcome.stdout_bytes;
        answer.status = std::stoi(text.substr(0, text.find(' ')));
        answer.location = text.substr(text.find(' ') + 1);
        return answer;
    }

    // The decoded flash of a 302 to the monitors page.
    std::string flash(const Answer& answer, const std::string& page = "/admin/monitors") {
        EXPECT_EQ(answer.status, 302);
        const std::string prefix = node.base_url() + page + "?flash=";
        EXPECT_TRUE(answer.location.starts_with(prefix)) << answer.location;
        return percent_decode(answer.location.substr(prefix.size()));
    }

    nlohmann::json check_row(const std::string& id) {
        const nlohmann::json found = node.rows("SELECT * FROM checks WHERE check_id = '" + id + "';");
        return found.empty() ? nlohmann::json() : found[0];
    }

    // The check ids of the newest snapshot taken after `since`.
    std::set<std::string> ids_run_since(uint64_t since) {
        const nlohmann::json found = node.rows("SELECT created_at_unix, results_json FROM snapshots "
                                               "ORDER BY id DESC LIMIT 1;");
        std::set<std::string> ids;
        if (found.empty() || found[0]["created_at_unix"].get<uint64_t>() <= since) return ids;
        for (const auto& result : nlohmann::json::parse(found[0]["results_json"].get<std::string>()))
            if (result["observed_at_unix"].get<uint64_t>() >= since) ids.insert(result["id"].get<std::string>());
        return ids;
    }

    NetworkNamespace ns;
    NodeInstance node{&ns};
};

TEST_F(MonitorService, EveryBasicKindSavedThroughTheFormRunsInTheNextCycle) {
    const std::vector<std::vector<std::pair<std::string, std::string>>> monitors{
        {{"label", "Ping"}, {"kind", "icmp"}, {"target", "127.0.0.1"}},
        {{"label", "Tcp"}, {"kind", "tcp"}, {"simple_target", "127.0.0.1"}, {"port", "9"}},
        {{"label", "Udp"}, {"kind", "udp"}, {"target", "127.0.0.1"}, {"port", "9"}},
        {{"label", "Ssh"}, {"kind", "ssh"}, {"target", "127.0.0.1"}},
        {{"label", "Sftp"}, {"kind", "sftp"}, {"target", "127.0.0.1"}},
        {{"label", "Http"}, {"kind", "http"}, {"host", "127.0.0.1"}, {"port", "9"}},
        {{"label", "Https"}, {"kind", "https"}, {"host", "127.0.0.1"}, {"port", "9"}},
        {{"label", "Dns"}, {"kind", "dns"}, {"dns_server", "127.0.0.1"}, {"record_name", "example.org"}},
        {{"label", "Rdp"}, {"kind", "rdp"}, {"target", "127.0.0.1"}},
        {{"label", "Ftp"}, {"kind", "ftp"}, {"target", "127.0.0.1"}, {"password", "ftp-secret"}},
    };
    const uint64_t saved_at = unix_now();
    std::set<std::string> expected{"pace"};
    for (auto fields : monitors) {
        fields.emplace_back("interval_secs", "10");
        fields.emplace_back("timeout_ms", "500");
        EXPECT_EQ(flash(post("/admin/checks/save", fields)), "check_saved") << fields[0].second;
        const std::string id = to_lower_ascii(fields[0].second);
        expected.insert(id);
        const nlohmann::json saved = check_row(id);
        ASSERT_FALSE(saved.is_null()) << id;
        EXPECT_EQ(saved["kind"], fields[1].second);
        EXPECT_EQ(saved["label"], fields[0].second);
    }
    std::set<std::string> ran;
    EXPECT_TRUE(NodeInstance::wait_until(
        [&] {
            ran = ids_run_since(saved_at + 1);
            return ran == expected;
        },
        std::chrono::seconds(60)))
        << "ran: " << nlohmann::json(ran).dump() << "\n"
        << node.service_output();
}

TEST_F(MonitorService, EditsKeepStoredSecretsForTheirServerOrPairRenameAndDelete) {
    ASSERT_EQ(flash(post("/admin/checks/save",
                         {{"label", "Files"}, {"kind", "ftp"}, {"target", "127.0.0.1"}, {"password", "ftp-secret"}})),
              "check_saved");
    node.sql("UPDATE checks SET display_group = 'EU', created_at_unix = 1234 WHERE check_id = 'files';");
    EXPECT_EQ(flash(post("/admin/checks/save", {{"label", "Files"},
                                                {"kind", "ftp"},
                                                {"target", "127.0.0.1"},
                                                {"interval_secs", "90"},
                                                {"password", ""},
                                                {"original_check_id", "files"}})),
              "check_saved");
    const nlohmann::json edited = nlohmann::json::parse(check_row("files")["check_json"].get<std::string>());
    EXPECT_EQ(edited["password"], "ftp-secret");
    EXPECT_EQ(edited["interval_secs"], 90);

    // Rename: the old id is gone, the new row carries the folder and the creation time.
    EXPECT_EQ(flash(post("/admin/checks/save", {{"label", "Files"},
                                                {"check_id", "archive"},
                                                {"kind", "ftp"},
                                                {"target", "127.0.0.1"},
                                                {"original_check_id", "files"},
                                                {"return_to", "/admin/monitors"}})),
              "check_saved");
    EXPECT_TRUE(check_row("files").is_null());
    const nlohmann::json renamed = check_row("archive");
    ASSERT_FALSE(renamed.is_null());
    EXPECT_EQ(renamed["display_group"], "EU");
    EXPECT_EQ(renamed["created_at_unix"], 1234);
    EXPECT_EQ(nlohmann::json::parse(renamed["check_json"].get<std::string>())["password"], "ftp-secret");

    // The stored password is for its server only: another target gets none, and is told so.
    EXPECT_EQ(flash(post("/admin/checks/save", {{"label", "Files"},
                                                {"check_id", "archive"},
                                                {"kind", "ftp"},
                                                {"target", "127.0.0.2"},
                                                {"password", ""},
                                                {"original_check_id", "archive"}})),
              "monitor_secrets_left_behind:password");
    EXPECT_TRUE(nlohmann::json::parse(check_row("archive")["check_json"].get<std::string>())["password"].is_null());

    // A TUN tunnel over ICMP saved without a key gets one, which the peer's monitor needs: the
    // signed-in operator reads it from the row's "Peer Keys", and nothing else shows or logs it.
    std::vector<std::pair<std::string, std::string>> lanes{
        {"label", "Lanes"},           {"kind", "tunnel"},         {"tunnel_protocol", "tun"},
        {"tun_transport", "icmp"},    {"interface", "cvlanes0"},  {"outer_remote", "198.51.100.7"},
        {"local_outer", "198.51.100.8"}, {"enabled", "0"}};
    EXPECT_EQ(flash(post("/admin/checks/save", lanes)), "check_saved_tunnel_key_generated");
    const std::string key =
        nlohmann::json::parse(check_row("lanes")["check_json"].get<std::string>())["tunnel_key"].get<std::string>();
    ASSERT_GT(key.size(), 16u);
    const std::string session = std::string("vt_admin_session=") + kSessionToken;
    const auto peer_keys = [&](std::vector<std::string> args) {
        args.insert(args.end(), {"-X", "POST", "--data", "check_id=lanes"});
        return node.fetch("/admin/monitors/peer-values", args);
    };
    const testing::HttpAnswer read = peer_keys({"-b", session});
    EXPECT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(nlohmann::json::parse(read.body, nullptr, false),
              nlohmann::json::parse(R"({"values":[{"name":"tunnel_key","value":")" + key + "\"}]}"));
    for (const testing::HttpAnswer& refused : {peer_keys({}), peer_keys({"-b", session, "-H", "Origin: https://elsewhere.example"})}) {
        EXPECT_TRUE(refused.status == 401 || refused.status == 403) << refused.status;
        EXPECT_EQ(refused.body.find(key), std::string::npos);
    }
    // Another kind has none; the refusal is in the page's language.
    const testing::HttpAnswer ftp =
        node.fetch("/admin/monitors/peer-values?lang=fa", {"-b", session, "-X", "POST", "--data", "check_id=archive"});
    EXPECT_EQ(ftp.status, 404);
    EXPECT_EQ(nlohmann::json::parse(ftp.body, nullptr, false), nlohmann::json({{"error", "این مانیتور تونل نیست."}}));
    const testing::HttpAnswer monitors = node.fetch("/admin/monitors", {"-b", session});
    EXPECT_NE(monitors.body.find("data-open-peer-values=\"1\" data-check-id=\"lanes\""), std::string::npos);
    for (const std::string& page : {monitors.body, node.fetch("/").body, node.fetch("/status.json").body})
        EXPECT_EQ(page.find(key), std::string::npos);
    EXPECT_EQ(node.service_output().find(key), std::string::npos);
    // Only the peer's address changes: the key stays, since the pair does.
    lanes.insert(lanes.end(), {{"outer_remote", "198.51.100.9"}, {"tunnel_key", ""}, {"original_check_id", "lanes"}});
    std::erase_if(lanes, [](const auto& field) { return field == std::pair<std::string, std::string>{"outer_remote", "198.51.100.7"}; });
    // (The tunnel to the old address is taken down.)
    EXPECT_EQ(flash(post("/admin/checks/save", lanes)), "check_saved_tunnel_removing");
    const nlohmann::json moved = nlohmann::json::parse(check_row("lanes")["check_json"].get<std::string>());
    EXPECT_EQ(moved["outer_remote"], "198.51.100.9");
    EXPECT_EQ(moved["tunnel_key"], key);

    const Answer deleted = post("/admin/checks/delete", {{"check_id", "archive"}, {"return_to", "/admin/monitors?lang=en"}});
    EXPECT_EQ(deleted.location, node.base_url() + "/admin/monitors?lang=en&flash=check_deleted");
    EXPECT_TRUE(check_row("archive").is_null());
    // The page turns the code into its notice.
    const ProcessOutcome page =
        node.curl({"-b", std::string("vt_admin_session=") + kSessionToken + "; vt_lang=en"}, "/admin/monitors?flash=check_deleted");
    EXPECT_NE(page.stdout_bytes.find("Monitor deleted."), std::string::npos);
}

// A web monitor's header values reach only the server they were given for. Four monitors with two
// values each are moved by an edit of their host alone, posted as the builder posts it (the headers
// as drawn, masked, with the values the form was drawn with): to another server, and to the same
// server by another spelling (a name to its address, a change of letter case, "[::1]" to "::1"),
// which the rule of passwords counts as another. Each save says the values were cleared, and the
// server the monitor now asks receives none of them.
TEST_F(MonitorService, HeaderValuesStayBehindWhenOnlyTheHostChanges) {
    // One server on every loopback address of the namespace, each monitor asking for a path of its own.
    const testing::RequestLogServer server("::", 8088, &ns);
    struct Move {
        std::string id;
        std::string from;
        std::string to;
    };
    const std::vector<Move> moves = {{"m-other", "127.0.0.2", "127.0.0.3"},
                                     {"m-name", "localhost", "127.0.0.1"},
                                     {"m-case", "localhost", "LOCALHOST"},
                                     {"m-brackets", "[::1]", "::1"}};
    const auto asked = [&](const std::string& id) {
        std::vector<testing::LoggedRequest> found;
        for (const testing::LoggedRequest& request : server.requests())
            if (request.line == "GET /" + id + " HTTP/1.1") found.push_back(request);
        return found;
    };
    const auto carries_values = [](const testing::LoggedRequest& request, const std::string& id) {
        return request.header("Authorization") == "Bearer X-" + id || request.header("X-Api-Key") == "K-" + id;
    };
    // What the builder shows of each monitor as it posts it back.
    const auto drawn_fields = [](const Move& move) {
        return std::vector<std::pair<std::string, std::string>>{
            {"label", move.id},      {"kind", "http"},         {"check_id", move.id},    {"interval_secs", "10"},
            {"ip_version", "any"},   {"timeout_ms", "3000"},   {"public_visible", "1"},  {"enabled", "1"},
            {"host", move.from},     {"simple_host", move.from}, {"connect_host", ""},   {"host_header", ""},
            {"tls_server_name", ""}, {"port", "8088"},         {"method", "GET"},        {"path", "/" + move.id},
            {"expected_status", ""}, {"body_contains", ""},    {"headers", "Authorization: \nX-Api-Key: "}};
    };
    for (const Move& move : moves) {
        std::vector<std::pair<std::string, std::string>> fields = drawn_fields(move);
        fields.back().second = "Authorization: Bearer X-" + move.id + "\nX-Api-Key: K-" + move.id;
        ASSERT_EQ(flash(post("/admin/checks/save", fields)), "check_saved") << move.id;
    }
    // The values are sent while the monitors point at the servers they were given for.
    ASSERT_TRUE(NodeInstance::wait_until(
        [&] {
            return std::ranges::all_of(moves, [&](const Move& move) {
                const auto requests = asked(move.id);
                return !requests.empty() && requests.back().header("Authorization") == "Bearer X-" + move.id &&
                       requests.back().header("X-Api-Key") == "K-" + move.id;
            });
        },
        std::chrono::seconds(90)))
        << node.service_output();

    std::map<std::string, std::size_t> asked_before_edit;
    for (const Move& move : moves) {
        const auto row = get_check(node.db_path(), move.id);
        ASSERT_TRUE(row && *row) << move.id;
        std::vector<std::pair<std::string, std::string>> drawn = drawn_fields(move);
        drawn.emplace_back("row_stamp", check_row_stamp(**row));
        std::vector<std::pair<std::string, std::string>> fields = drawn_fields(move);
        fields.insert(fields.end(), {{"original_check_id", move.id},
                                     {"original_row_id", std::to_string((*row)->db_id)},
                                     {"drawn_values", encode_drawn_values(drawn)}});
        for (auto& [name, value] : fields)
            if (name == "host" || name == "simple_host") value = move.to;
        asked_before_edit[move.id] = asked(move.id).size();
        EXPECT_EQ(flash(post("/admin/checks/save", fields)), "monitor_secrets_left_behind:headers") << move.id;
        const nlohmann::json saved = nlohmann::json::parse(check_row(move.id)["check_json"].get<std::string>());
        EXPECT_EQ(saved["host"], move.to);
        EXPECT_EQ(saved["headers"], nlohmann::json::object()) << move.id;
    }
    // A probe begun before its save may still land after it; every request after that one is the
    // moved monitor's.
    ASSERT_TRUE(NodeInstance::wait_until(
        [&] {
            return std::ranges::all_of(moves, [&](const Move& move) {
                return asked(move.id).size() >= asked_before_edit[move.id] + 2;
            });
        },
        std::chrono::seconds(90)))
        << node.service_output();
    for (const Move& move : moves) {
        const auto requests = asked(move.id);
        for (std::size_t i = asked_before_edit[move.id] + 1; i < requests.size(); ++i)
            EXPECT_FALSE(carries_values(requests[i], move.id))
                << move.id << " at " << requests[i].local << ": " << nlohmann::json(requests[i].headers).dump();
    }
    EXPECT_EQ(asked("m-other").back().local, "::ffff:127.0.0.3");
}

TEST_F(MonitorService, PostsWithoutASessionAre401AndWriteNothing) {
    const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> posts{
        {"/admin/checks/save", {{"label", "Intruder"}, {"kind", "icmp"}, {"target", "127.0.0.1"}}},
        {"/admin/checks/delete", {{"check_id", "pace"}}},
        {"/admin/folders/save", {{"folder_name", "Intruders"}}},
        {"/admin/folders/delete", {{"folder_name", "Intruders"}}},
        {"/admin/folders/assign", {{"folder_for_pace", "Intruders"}}},
    };
    const nlohmann::json before = node.rows("SELECT * FROM checks;");
    for (const auto& [path, fields] : posts) {
        const Answer answer = post(path, fields, false);
        EXPECT_EQ(answer.status, 401) << path;
        EXPECT_EQ(answer.location, "") << path;
    }
    EXPECT_EQ(node.rows("SELECT * FROM checks;"), before);
    EXPECT_TRUE(node.rows("SELECT * FROM monitor_folders;").empty());
}

TEST_F(MonitorService, ASaveThatMeetsALockedDatabaseReportsItAndChangesNothing) {
    const nlohmann::json before = check_row("pace");
    // Another sqlite3 holds the write lock for longer than the runner's busy time-out. It marks
    // the moment it holds it: probing the lock from outside could mistake the node's own cycle
    // write for it.
    const std::string held_mark = node.db_path() + ".held";
    const std::string script = "{ echo '.timeout 20000'; echo 'BEGIN IMMEDIATE;'; "
                               "echo 'UPDATE checks SET label = label;'; echo \".shell touch '" +
                               held_mark + "'\"; sleep 60; } | sqlite3 '" + node.db_path() + "'";
    BackgroundProcess holder("sh", {"-c", script});
    ASSERT_TRUE(NodeInstance::wait_until([&] { return std::filesystem::exists(held_mark); }, std::chrono::seconds(60)));
    const std::string message = flash(post("/admin/checks/save", {{"label", "Changed"},
                                                                 {"check_id", "pace"},
                                                                 {"kind", "icmp"},
                                                                 {"target", "127.0.0.9"},
                                                                 {"original_check_id", "pace"}}));
    EXPECT_NE(message.find("database is locked"), std::string::npos) << message;
    holder.stop();
    EXPECT_EQ(check_row("pace"), before);
}

TEST_F(MonitorService, FolderAssignRenameAndDelete) {
    ASSERT_EQ(flash(post("/admin/checks/save", {{"label", "Edge"}, {"kind", "icmp"}, {"target", "127.0.0.1"}})),
              "check_saved");
    EXPECT_EQ(flash(post("/admin/folders/save", {{"folder_name", "Europe"}, {"folder_logo_shape", "circle"}}),
                    "/admin/folders"),
              "folder_saved");
    EXPECT_EQ(flash(post("/admin/folders/assign", {{"folder_for_edge", "Europe"}, {"folder_for_pace", "Europe"}}),
                    "/admin/folders"),
              "folder_assignments_saved");
    EXPECT_EQ(check_row("edge")["group_logo_shape"], "circle");
    EXPECT_EQ(flash(post("/admin/folders/save", {{"folder_name", "EU"}, {"original_folder_name", "Europe"}}),
                    "/admin/folders"),
              "folder_saved");
    EXPECT_EQ(node.rows("SELECT name FROM monitor_folders;"), nlohmann::json::parse(R"([{"name":"EU"}])"));
    EXPECT_EQ(check_row("edge")["display_group"], "EU");
    EXPECT_EQ(check_row("pace")["display_group"], "EU");
    // A rename that names no shape keeps the folder's.
    EXPECT_EQ(check_row("edge")["group_logo_shape"], "circle");
    EXPECT_EQ(flash(post("/admin/folders/delete", {{"folder_name", "EU"}}), "/admin/folders"), "folder_deleted");
    EXPECT_TRUE(node.rows("SELECT name FROM monitor_folders;").empty());
    EXPECT_EQ(check_row("edge")["display_group"], "");
}

}  // namespace
}  // namespace castellavor
