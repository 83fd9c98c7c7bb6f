// Monitors as an earlier version stored them (rows written with sqlite3), with a password in a
// proxy's test URL and a GRE key its program misreads, and the results and history points that
// version kept quoting them: the real node serves none of those secrets, on the public answers,
// the admin pages or the history and its exports, while it still says what is refused, and writes
// the test URL curl reads one way only in that form once, saying so without the login.
#include "public_node.hpp"

#include "model/persisted_state.hpp"
#include "storage/snapshots.hpp"
#include "util/clock.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace castellavor {
namespace {

using testing::NetworkNamespace;
using testing::NodeInstance;

constexpr std::string_view kPassword = "s3cretPw9";
constexpr std::string_view kKey = "0017654321";  // octal to ip: a real misreading, and a secret

std::string check_row(const std::string& id, const std::string& kind, const std::string& json) {
    return "INSERT INTO checks (check_id, label, kind, enabled, public_visible, display_group, check_json, "
           "created_at_unix, updated_at_unix) VALUES (" +
           sql_quote(id) + ", " + sql_quote("label " + id) + ", " + sql_quote(kind) + ", 1, 1, '', " + sql_quote(json) +
           ", 1, 1);";
}

// A result as the earlier version made it: its message quoting the stored value whole.
CheckResult earlier_result(const std::string& id, const std::string& kind, const std::string& message) {
    return CheckResult{.id = id, .kind = kind, .status = CheckStatus::down, .message = message,
                       .observed_at_unix = unix_now(), .duration_ms = 1, .latency_ms = std::nullopt,
                       .ip_version = "any", .endpoint = std::nullopt, .details = {}};
}

TEST(StoredSecretsService, NoAnswerCarriesAStoredSecretOfARefusedValueOrOfAPointKeptBefore) {
    NetworkNamespace ns;
    NodeInstance node(&ns);
    const std::string admin_password = node.init()["password"];
    const std::string login = "op:" + std::string(kPassword) + "@";
    const std::string proxy = R"({"kind":"v2ray","id":"ID","proxy_type":"socks5","proxy_host":"127.0.0.1",)"
                              R"("proxy_port":1980,"interval_secs":3600,"test_url":"URL"})";
    const auto proxy_json = [&](const std::string& id, const std::string& url) {
        std::string json = proxy;
        json.replace(json.find("ID"), 2, id);
        json.replace(json.find("URL"), 3, url);
        return json;
    };
    node.sql("DELETE FROM checks;" +
             check_row("proxy-host", "v2ray", proxy_json("proxy-host", "http://" + login + "0177.1:021100/x")) +
             check_row("proxy-port", "v2ray", proxy_json("proxy-port", "http://" + login + "127.0.0.1:021100/x")) +
             check_row("gre-key", "tunnel",
                       R"({"kind":"tunnel","id":"gre-key","protocol":"gre","interface":"gre9",)"
                       R"("outer_remote":"198.51.100.2","auto_create_interface":false,"tunnel_key":")" +
                           std::string(kKey) + R"("})"));
    // What the earlier version kept: a snapshot (with its history rows) and the state file, whose
    // result of the proxy is not due again for an hour and is reused by the first cycle.
    const std::string mend = "; edit the monitor and save it to use it again";
    const std::vector<CheckResult> kept{
        earlier_result("proxy-host", "v2ray",
                       "the stored test_url http://" + login + "0177.1:021100/x is refused: it is no http:// or "
                       "https:// address of a host name or an IP address" + mend),
        earlier_result("proxy-port", "v2ray",
                       "the stored test_url http://" + login + "127.0.0.1:021100/x is refused: it is no http:// or "
                       "https:// address of a host name or an IP address" + mend),
        earlier_result("gre-key", "tunnel",
                       "the stored tunnel_key " + std::string(kKey) + " is refused: it is no GRE key as ip reads it" +
                           mend + " | managed GRE key " + std::string(kKey) + " is no key as ip reads it: x"),
    };
    ASSERT_TRUE(store_snapshot(node.db_path(), "down", std::nullopt, kept, "{}"));
    PersistedState state;
    state.last_results["proxy-port"] = kept[1];
    state.last_check_run_unix["proxy-port"] = unix_now();
    ASSERT_TRUE(save_persisted_state(node.state_path(), state));

    node.start();
    const std::string cookie = node.admin_session_cookie(admin_password);
    ASSERT_FALSE(cookie.empty());
    // The first cycle's snapshot, and the test URL written once as curl reads it.
    ASSERT_TRUE(NodeInstance::wait_until(
        [&] { return node.rows("SELECT id FROM snapshots;").size() >= 2; }, std::chrono::seconds(60)))
        << node.service_output();
    ASSERT_TRUE(NodeInstance::wait_until(
        [&] {
            const auto rows = node.rows("SELECT check_json FROM checks WHERE check_id = 'proxy-port';");
            return !rows.empty() && rows[0]["check_json"].get<std::string>().find("127.0.0.1:21100/x") != std::string::npos;
        },
        std::chrono::seconds(60)))
        << node.service_output();
    ASSERT_TRUE(NodeInstance::wait_until(
        [&] {
            return node.service_output().find("the stored test_url http://127.0.0.1:021100/x of monitor proxy-port is "
                                              "read as http://127.0.0.1:21100/x: it is stored so from now on") !=
                   std::string::npos;
        },
        std::chrono::seconds(60)))
        << node.service_output();
    // The state file is written after the cycle's probes: the kept result goes back into it masked.
    EXPECT_TRUE(NodeInstance::wait_until(
        [&] { return testing::read_text_file(node.state_path()).find(kPassword) == std::string::npos; },
        std::chrono::seconds(60)));
    const auto stored_proxy = node.rows("SELECT check_json FROM checks WHERE check_id = 'proxy-port';");
    EXPECT_NE(stored_proxy[0]["check_json"].get<std::string>().find("http://" + login + "127.0.0.1:21100/x"),
              std::string::npos);

    const std::vector<std::string> public_paths{"/status.json", "/", "/?lang=en", "/?lang=fa"};
    const std::vector<std::string> admin_paths{
        "/admin/monitors",
        "/admin/monitors?lang=fa",
        "/admin/",
        "/admin/monitors/history.json?check_id=proxy-port",
        "/admin/monitors/history.json?check_id=proxy-host&lang=fa",
        "/admin/monitors/history.json?check_id=gre-key",
        "/admin/monitors/export.csv?check_id=proxy-port",
        "/admin/monitors/export.csv?check_id=gre-key",
    };
    std::string served;
    for (const std::string& path : public_paths) {
        const testing::HttpAnswer answer = node.fetch(path);
        EXPECT_EQ(answer.status, 200) << path;
        served += answer.body;
    }
    for (const std::string& path : admin_paths) {
        const testing::HttpAnswer answer = node.fetch(path, {"-b", cookie});
        EXPECT_EQ(answer.status, 200) << path;
        served += answer.body;
    }
    served += testing::read_text_file(node.state_path()) + node.service_output();
    EXPECT_EQ(served.find(kPassword), std::string::npos);
    EXPECT_EQ(served.find(kKey), std::string::npos);

    // What is refused is still said, the secret left out; the kept points read so too.
    const nlohmann::json status = nlohmann::json::parse(node.fetch("/status.json").body);
    std::vector<std::string> messages;
    for (const auto& item : status["latest_results"]) {
        messages.push_back(item["message"]);
        for (const auto& point : item["history"]) messages.push_back(point["message"]);
    }
    const auto said = [&](const std::string& text) {
        return std::ranges::any_of(messages, [&](const std::string& message) { return message.starts_with(text); });
    };
    EXPECT_TRUE(said("the stored tunnel_key is refused: it is no GRE key as ip reads it")) << status.dump();
    EXPECT_TRUE(said("the stored test_url http://0177.1:021100/x is refused: its host reads as a number")) << status.dump();
    EXPECT_TRUE(said("the stored test_url http://127.0.0.1:021100/x is refused")) << status.dump();
    const std::string history = node.fetch("/admin/monitors/history.json?check_id=gre-key", {"-b", cookie}).body;
    EXPECT_NE(history.find("managed GRE key is no key as ip reads it"), std::string::npos) << history;
}

}  // namespace
}  // namespace castellavor
