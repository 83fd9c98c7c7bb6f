// The admin page script in a real browser: the real binary in a network namespace and
// tests/browser/monitor_builder.mjs (the builder, forwarding rows, theme colours, branding upload)
// and tests/browser/admin_sections.mjs (every admin section, screenshots) driving Chromium in the
// same namespace. The stored definitions are read back from the database with sqlite3.
#include "public_node.hpp"

#include "handlers/monitor_form_reader.hpp"
#include "model/check_values.hpp"
#include "diagnostics/fake_check_host.hpp"
#include "storage/self_update_record.hpp"
#include "support/admin_browser.hpp"
#include "support/program_stand_ins.hpp"
#include "model/ui_language.hpp"
#include "tunnels/tunnel_defaults.hpp"
#include "views/admin_page.hpp"

#include <gtest/gtest.h>

#include <string>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::NetworkNamespace;
using testing::NodeInstance;

// Monitors the builder loads for edit; each carries stored secrets that the page must not show.
const nlohmann::json& edit_seeds() {
    static const nlohmann::json seeds = nlohmann::json::parse(R"([
      {"label": "Files over FTP", "enabled": true,
       "check": {"kind": "ftp", "id": "files", "target": "198.51.100.9", "port": 2121, "username": "ops",
                 "password": "ftp-secret-d", "interval_secs": 120, "timeout_ms": 4000, "ip_version": "ipv4"}},
      {"label": "Web with token", "enabled": true,
       "check": {"kind": "https", "id": "web-token", "host": "example.test", "path": "/health", "method": "HEAD",
                 "port": 8443, "expected_status": [200, 204],
                 "headers": {"Authorization": "Bearer tok-secret-h", "X-Trace": "trace-secret-t"}}},
      {"label": "Resolver v6", "enabled": true,
       "check": {"kind": "dns", "id": "resolver-v6", "server": "127.0.0.1", "port": 5353,
                 "record_name": "example.test", "record_type": "aaaa", "expect_answers_min": 2}},
      {"label": "Backbone WireGuard", "enabled": false,
       "check": {"kind": "tunnel", "id": "backbone", "protocol": "wireguard", "interface": "wg7",
                 "outer_remote": "198.51.100.2", "local_outer": "203.0.113.77", "source_interface": "uplink9",
                 "inner_probe": "10.66.0.1", "transport_port": 51820, "listen_port": 51821,
                 "wireguard_private_key": "wgpriv-secret-f", "wireguard_preshared_key": "wgpsk-secret-g",
                 "wireguard_peer_public_key": "peer-public-key", "wireguard_allowed_ips": "10.66.0.1/32",
                 "require_bidirectional_traffic": false, "min_rx_packets_delta": 3}},
      {"label": "Legacy proxy", "enabled": false,
       "check": {"kind": "v2ray_simulation", "id": "legacy-proxy", "proxy_type": "socks5", "local_entry_type": "socks5",
                 "proxy_host": "127.0.0.1", "proxy_port": 1080, "username": "proxyuser",
                 "password": "proxypw-secret-j"}}
    ])");
    return seeds;
}

std::string seed_row(const nlohmann::json& seed) {
    const nlohmann::json& check = seed["check"];
    return "INSERT INTO checks (check_id, label, kind, enabled, public_visible, display_group, check_json, "
           "created_at_unix, updated_at_unix) VALUES (" +
           sql_quote(check["id"].get<std::string>()) + ", " + sql_quote(seed["label"].get<std::string>()) + ", " +
           sql_quote(check["kind"].get<std::string>()) + ", " + (seed["enabled"].get<bool>() ? "1" : "0") + ", 1, '', " +
           sql_quote(check.dump()) + ", 1, 1);";
}

// The server's own interface names for the inputs the browser test types: an empty id counts as
// "monitor" in the browser, and the server never sees an empty id.
nlohmann::json interface_name_vectors() {
    nlohmann::json vectors = nlohmann::json::array();
    for (const char* protocol : {"gre", "ipv4_ip_in_ip", "ipip", "ipv6_encapsulation", "etherip", "encap", "l2tp", "esp",
                                 "tun", "ssh", "reverse_ssh", "wireguard"}) {
        for (const char* id : {"", "edge-1", "café-7"}) {
            const std::string seed = *id ? id : "monitor";
            vectors.push_back({{"protocol", protocol},
                               {"id", id},
                               {"name", default_tunnel_interface_name(std::nullopt,
                                                                      parse_tunnel_protocol_text(protocol), seed)}});
        }
    }
    return vectors;
}

// The server's IDs for labels the browser test types: the builder must show the same ones.
nlohmann::json label_id_vectors() {
    nlohmann::json vectors = nlohmann::json::array();
    for (const char* kind : {"https", "tcp", "v2ray"})
        for (const char* label : {"Edge Node #1", "O'Hare \u2014 DB", "DB\u00a01", "\u0648\u0628 1",
                                  "\u067e\u0627\u06cc\u06af\u0627\u0647 \u062f\u0627\u062f\u0647 1", "API \u062a\u0647\u0631\u0627\u0646",
                                  "Caf\u00e9", "2024", "a!b.c_d", "\u0645\u0627\u0646\u06cc\u062a\u0648\u0631", "\u212aelvin"})
            vectors.push_back({{"kind", kind}, {"label", label}, {"id", check_id_from_label(label, kind)}});
    return vectors;
}

TEST(MonitorBuilderBrowser, ServerAndBrowserAgreeOnDefaultInterfaceNames) {
    EXPECT_EQ(default_tunnel_interface_name(std::nullopt, TunnelProtocol::wireguard, "monitor"), "wg3e0219");
    EXPECT_EQ(default_tunnel_interface_name(std::nullopt, TunnelProtocol::ssh, "monitor"), "tun3257");
}

// The builder's flows in three groups (see monitor_builder.mjs), each against a node of its own.
class MonitorBuilderBrowserFlow : public ::testing::TestWithParam<std::string> {};

TEST_P(MonitorBuilderBrowserFlow, EndToEnd) {
    const std::string flows = GetParam();
    NetworkNamespace ns;
    NodeInstance node(&ns);
    const nlohmann::json summary = node.init();
    std::string rows = "DELETE FROM checks;";
    for (const nlohmann::json& seed : edit_seeds()) rows += seed_row(seed);
    // Two monitors edited without a change of ID; the desk has history that must stay its own.
    rows += seed_row(nlohmann::json::parse(R"({"label": "Windows desk", "enabled": false,
        "check": {"kind": "rdp", "id": "windows-desk", "target": "198.51.100.20"}})"));
    rows += seed_row(nlohmann::json::parse(R"({"label": "Core router", "enabled": false,
        "check": {"kind": "icmp", "id": "Core_Router", "target": "127.0.0.1"}})"));
    for (const int at : {1000, 1060})
        rows += "INSERT INTO snapshots (created_at_unix, overall_status, system_json, results_json, summary_json) "
                "VALUES (" + std::to_string(at) + ", 'up', '{}', '[{\"id\":\"windows-desk\",\"kind\":\"rdp\","
                "\"status\":\"up\",\"message\":\"ok\",\"observed_at_unix\":" + std::to_string(at) +
                ",\"duration_ms\":3,\"latency_ms\":2,\"ip_version\":\"any\",\"endpoint\":null,\"details\":{}}]', '{}');";
    node.sql(rows);
    const auto desk_history = [&] {
        // Stored results under its ID that no alias gives to another monitor.
        return node.rows("SELECT count(*) AS n FROM snapshots, json_each(snapshots.results_json) AS result "
                         "WHERE json_extract(result.value, '$.id') = 'windows-desk' AND NOT EXISTS "
                         "(SELECT 1 FROM history_aliases WHERE old_id = 'windows-desk');")[0]["n"].get<int>();
    };
    ASSERT_EQ(desk_history(), 2);
    node.start({{"CASTELLAVOR_RELEASE_BASE_URL", "http://127.0.0.1:1"}});

    nlohmann::json input = testing::admin_sign_in(summary);
    input["db"] = node.db_path();
    input["flows"] = flows;
    input["edits"] = edit_seeds();
    input["vectors"] = interface_name_vectors();
    input["labelIds"] = label_id_vectors();
    input["labelEdit"] = {{"id", "windows-desk"}, {"label", "UDP echo"}, {"untouched", "Core_Router"}};
    // Once: the flows store monitors, so a second run would meet its own.
    const ProcessOutcome outcome = ns.run("node",
                                          {testing::test_source_dir() + "/browser/monitor_builder.mjs", node.base_url(),
                                           "en", "light", testing::screenshot_dir_argument()},
                                          input.dump());
    EXPECT_TRUE(outcome.succeeded()) << outcome.stdout_text() << outcome.stderr_trimmed();
    EXPECT_NE(outcome.stdout_text().find(" passed, 0 failed"), std::string::npos) << outcome.stdout_text();
    if (flows == "edit") {
        // The relabelled desk kept its ID, so its history is still its own.
        EXPECT_EQ(desk_history(), 2);
        EXPECT_TRUE(node.rows("SELECT 1 FROM checks WHERE check_id = 'udp-echo';").empty());
    }
}

INSTANTIATE_TEST_SUITE_P(EachFlow, MonitorBuilderBrowserFlow, ::testing::Values("create", "edit", "settings"),
                         [](const auto& info) { return info.param; });

// Every section in each language, in the language's one theme: script errors of every section in
// both themes are also caught by the usability test, which loads them all in both. The node holds
// what an operator's does, so the Persian run meets the node's sentences: monitors of several
// kinds (tunnels among them that cannot be built here, one of them an ICMP tunnel without its key),
// backup targets and jobs with their last statuses, a failed self-update, network controls the
// node applied at its start, Check-Host refusing the ping requests, and a host with package
// updates waiting (an `apt` of its own, found through the login profile of the HOME the node is
// given).
class AdminSectionsBrowser : public ::testing::TestWithParam<UiLanguage> {};

std::string operator_state_rows() {
    std::string rows;
    for (const nlohmann::json& seed : edit_seeds()) rows += seed_row(seed);
    rows += seed_row(nlohmann::json::parse(R"({"label": "GRE to Istanbul", "enabled": true,
        "check": {"kind": "tunnel", "id": "gre-edge", "protocol": "gre", "interface": "gre-edge7",
                  "outer_remote": "198.51.100.2", "local_outer": "198.51.100.1", "inner_probe": "10.66.0.2"}})"));
    rows += seed_row(nlohmann::json::parse(R"({"label": "Tehran ICMP lanes", "enabled": true,
        "check": {"kind": "tunnel", "id": "lanes", "protocol": "tun", "tun_transport": "icmp", "interface": "cvlanes0",
                  "outer_remote": "198.51.100.7", "local_outer": "198.51.100.8", "inner_probe": "10.66.1.2",
                  "transport_port": 7000, "listen_port": 7100}})"));
    rows += "INSERT INTO backup_targets (label, protocol, endpoint, port, username, remote_path, s3_bucket, s3_region, "
            "s3_endpoint, s3_access_key, s3_secret_key, last_status, created_at_unix, updated_at_unix) VALUES "
            "('Offsite archive', 'sftp', 'backup.example.org', 22, 'backup-operator', '/srv/archives', '', '', '', '', '', "
            "'pending', 1, 1), ('Object store', 's3', '', 0, '', '', 'node-archives', 'eu-central-1', "
            "'https://s3.example.org', 'AKIAEXAMPLE', 'secret-example', 'aws cli is required for s3 backup targets', 1, 1);";
    rows += "INSERT INTO backup_jobs (label, source_paths_json, enabled, last_status, created_at_unix, updated_at_unix) "
            "VALUES ('Nightly site', '[\"/etc\"]', 0, 'backup uploaded to 1 target(s)', 1, 1), ('Weekly archive', "
            "'[\"/srv\"]', 0, 'Offsite archive: sftp host key cannot be checked: /root/.ssh/known_hosts is missing | "
            "Object store: aws cli is required for s3 backup targets', 1, 1);";
    rows += "INSERT INTO traffic_watchers (label, family, direction, protocol, source_ip, target_port, enabled, "
            "last_packets, last_bytes, total_packets, total_bytes, current_bps, created_at_unix, updated_at_unix) "
            "VALUES ('HTTPS in', 'ipv4', 'input', 'tcp', '', 443, 1, 0, 0, 0, 0, 0, 1, 1);"
            "INSERT INTO speed_limits (interface_name, protocol, port, rate_value, rate_unit, enabled, applied, last_status, "
            "created_at_unix, updated_at_unix) VALUES ('wg9', 'tcp', 8443, 20, 'mbps', 1, 0, 'pending', 1, 1);"
            "INSERT INTO port_forward_rules (label, family, protocol, listen_port, target_host, target_port, enabled, "
            "last_status, created_at_unix, updated_at_unix) VALUES ('web', 'ipv4', 'tcp', 8080, '10.0.0.2', 80, 1, "
            "'pending', 1, 1);";
    return rows;
}

TEST_P(AdminSectionsBrowser, EverySectionLoadsWithoutScriptErrors) {
    const std::string language(ui_language_code(GetParam()));
    NetworkNamespace ns;
    NodeInstance node(&ns);
    const nlohmann::json summary = node.init();
    node.sql(operator_state_rows());
    // The address the public reaches the node by, which Check-Host is asked to ping.
    testing::set_setting(node, "public_base_url", "https://status.example-operator.net");
    // The update the operator tried last could not be downloaded.
    ASSERT_TRUE(write_self_update_record(
        self_update_record_path(node.data_dir()),
        SelfUpdateRecord{SelfUpdateState::Failed, "curl could not download the update bundle", 1765432100}));
    testing::FakeCheckHost check_host(&ns);
    check_host.setup({{"de1.node.check-host.net", testing::check_host_node("DE", "Germany", "Frankfurt", "203.0.113.7")}});
    for (int reply = 0; reply < 4; ++reply) check_host.push_reply("ping", 503, "");
    testing::TempDir home;
    testing::StandInDir programs;
    programs.add("apt", "[ \"$1\" = list ] || exit 0\necho 'Listing...'\nseq 170 | sed 's|$|/stable 2 amd64|'");
    testing::write_text_file(home.file(".profile"), "PATH=\"" + programs.dir() + ":$PATH\"\nexport PATH\n");
    node.start({{"CASTELLAVOR_RELEASE_BASE_URL", "http://127.0.0.1:1"},
                {"CASTELLAVOR_CHECKHOST_BASE_URL", check_host.base_url()},
                {"CURL_CA_BUNDLE", check_host.ca_file()},
                {"HOME", home.path()}});
    // The tunnels' attempts are on the monitors page.
    ASSERT_TRUE(NodeInstance::wait_until(
        [&] {
            return !node.rows("SELECT id FROM snapshots WHERE (SELECT count(*) FROM json_each(results_json) WHERE "
                              "json_extract(value, '$.id') IN ('gre-edge', 'lanes')) = 2 LIMIT 1;")
                        .empty();
        },
        std::chrono::seconds(120)))
        << node.service_output();
    // The server-health page shows the report it keeps and builds a new one behind it: the walk
    // meets the one built with Check-Host's refusals.
    const std::string cookie = node.admin_session_cookie(summary["password"].get<std::string>());
    std::string health;
    ASSERT_TRUE(NodeInstance::wait_until(
        [&] {
            health = node.fetch("/admin/server-health?lang=en", {"-b", cookie}).body;
            return health.find("Check-Host ping request failed") != std::string::npos;
        },
        std::chrono::seconds(120)))
        << health.substr(health.find("<section class=\"card\">") == std::string::npos ? 0 : health.find("<section class=\"card\">"), 4000)
        << node.service_output();

    nlohmann::json input = testing::admin_sign_in(summary);
    // The node's words for what the Persian walk must meet, each on its page.
    input["persian_texts"] = {
        {"/admin/monitors", {"TUN روی \u2068ICMP\u2069 کلید تونلی لازم دارد", "اینترفیس تونل مدیریت\u200cشده\u200cی"}},
        {"/admin/backups", {"در انتظار", "بکاپ در", "کلید میزبان SFTP بررسی نمی\u200cشود"}},
        {"/admin/panel-settings", {"curl نتوانست بسته\u200cی به\u200cروزرسانی را دانلود کند"}},
        {"/admin/server-health", {"درخواست پینگ Check-Host انجام نشد"}},
        {"/admin/enterprise", {"در انتظار اینترفیس", "فعال"}},
        {"/admin/forwarding", {"اعمال شد"}},
    };
    // The tunnel's interface was never built, so its live test fails for a reason ping names.
    input["diagnostics_check_id"] = "backbone";
    input["diagnostics_cause"] = "No such device";
    input["sections"] = nlohmann::json::array();
    for (int section = 0; section <= static_cast<int>(AdminSection::Sockets); ++section)
        input["sections"].push_back(admin_section_path(static_cast<AdminSection>(section)));
    std::vector<std::string> shots{"admin-script-monitors", "admin-script-builder-tunnel", "admin-script-panel-settings"};
    if (GetParam() == UiLanguage::Persian) shots.push_back("admin-script-diagnostics");
    testing::expect_admin_browser_script_passes(
        ns, node, {"admin_sections.mjs", language, input, shots, {}, testing::theme_of_language(language)});
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, AdminSectionsBrowser, ::testing::Values(UiLanguage::English, UiLanguage::Persian),
                         [](const auto& info) { return info.param == UiLanguage::English ? "English" : "Persian"; });

}  // namespace
}  // namespace castellavor
