// Every admin section as an operator meets it in a real browser: contrast (placeholders too),
// accessible names, action columns on screen at 1280 and 1440 px, no sticky column over a cell with
// content and no address broken inside itself at those widths and on a phone, with 1000 monitors
// whose messages (curl's errors among them) and endpoints are long, the skip link,
// dialog focus, confirmations, left-to-right technical inputs and first paint while the web-font
// host hangs. The real binary runs in a network namespace with
// tests/browser/admin_usability.mjs driving Chromium in the same one.
#include "support/admin_browser.hpp"

#include "model/check_result.hpp"
#include "model/ui_language.hpp"
#include "storage/snapshots.hpp"
#include "views/admin_page.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <utility>
#include <vector>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::BackgroundProcess;
using testing::NetworkNamespace;
using testing::NodeInstance;

constexpr int kMonitors = 1000;

// What the newest result of monitor `i` says and where it went: a long URL, or one of curl's errors
// (which take a dozen lines in a narrow column) with an IPv4, IPv6 or host-name endpoint.
std::pair<std::string, std::string> message_and_endpoint(int i, const std::string& id) {
    const std::string host = id + ".status-probe.example.org";
    switch (i % 4) {
        case 1:
            return {"curl request failed: curl: (7) Failed to connect to 127.0.0.1 port 28081 after 0 ms: Couldn't "
                    "connect to server",
                    "127.0.0.1:28081"};
        case 2:
            return {"curl request failed: curl: (28) Connection timed out after 10002 milliseconds",
                    "[2001:db8:ffff:ffff:ffff:ffff:ffff:fff1]:443"};
        case 3: return {"curl request failed: curl: (6) Could not resolve host: " + host, host + ":8443"};
        default:
            return {"GET https://status-probe.example.org/api/v1/health/" + id +
                        "/very/long/path/segment/that/never/breaks?with=query&and=more_parameters_here "
                        "answered 503 Service Unavailable after the whole deadline ran out",
                    host + ":8443"};
    }
}

// Disabled monitors (nothing probes them) whose newest stored results carry long messages and
// endpoints.
std::string monitors_with_long_results() {
    const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
    std::string sql = "DELETE FROM checks;";
    std::vector<CheckResult> results;
    for (int i = 0; i < kMonitors; ++i) {
        const std::string id = "edge-api-" + std::to_string(i);
        const std::string json = R"({"kind":"tcp","id":")" + id + R"(","target":"127.0.0.1","port":9})";
        sql += "INSERT INTO checks (check_id, label, kind, enabled, public_visible, display_group, check_json, "
               "created_at_unix, updated_at_unix) VALUES (" +
               sql_quote(id) + ", " + sql_quote("Edge API " + std::to_string(i)) + ", 'tcp', 0, 0, 'Europe West', " +
               sql_quote(json) + ", 1, 1);";
        auto [message, endpoint] = message_and_endpoint(i, id);
        results.push_back({.id = id, .kind = "tcp", .status = i % 3 == 0 ? CheckStatus::down : CheckStatus::up,
                           .message = std::move(message), .observed_at_unix = now, .duration_ms = 15,
                           .latency_ms = 42, .ip_version = "any", .endpoint = std::move(endpoint), .details = {}});
    }
    // The newest snapshot whatever the node's own cycles store after it (with no results, the
    // monitors being disabled), so the table shows these results.
    sql += "INSERT INTO snapshots (created_at_unix, overall_status, system_json, results_json, summary_json) VALUES (" +
           std::to_string(now + 10 * 365 * 86400) + ", 'down', '{}', " + sql_quote(snapshot_results_json(results)) +
           ", '{}');";
    return sql;
}

// Network-control, forwarding, source-address and backup rows with long values (labels, addresses,
// host names and apply errors), stored before the service starts.
std::string rows_with_long_values() {
    const std::string long_label = "Traffic from the partner office through the long backbone link";
    // An apply error as the firewall program words it, with a host name that has no place to break.
    const std::string long_status =
        "error: iptables v1.8.9 (nf_tables): host/network 'a-very-long-backend-host-name.internal.datacentre."
        "example.org' not found; Try 'iptables -h' or 'iptables --help' for more information.";
    return "INSERT INTO traffic_watchers (label, family, direction, protocol, source_ip, target_port, enabled, "
           "last_packets, last_bytes, total_packets, total_bytes, current_bps, created_at_unix, updated_at_unix) "
           "VALUES (" + sql_quote(long_label) + ", 'ipv6', 'input', 'tcp', '2001:db8:ffff:ffff:ffff:ffff:ffff:fffe', 443, "
           "1, 0, 0, 10, 1536, 125000, 1, 1);"
           "INSERT INTO speed_limits (interface_name, protocol, port, rate_value, rate_unit, enabled, applied, "
           "last_status, created_at_unix, updated_at_unix) VALUES ('eth0', 'tcp', 8443, 100, 'mbps', 1, 0, 'pending', 1, 1);"
           "INSERT INTO port_forward_rules (label, family, protocol, interface_name, source_ip, listen_port, target_host, "
           "target_port, enabled, last_status, created_at_unix, updated_at_unix) VALUES (" + sql_quote(long_label) +
           ", 'ipv4', 'tcp', '', '', 8080, 'a-very-long-backend-host-name.internal.datacentre.example.org', 80, 1, "
           "'pending', 1, 1), ('Partner backbone', 'ipv6', 'udp', 'enp0s31f6', '2001:db8:ffff:ffff:ffff:ffff:ffff:fff3', "
           "5353, '2001:db8:ffff:ffff:ffff:ffff:ffff:fff4', 53, 0, " + sql_quote(long_status) + ", 1, 1);"
           "INSERT INTO source_ip_rules (label, family, protocol, match_port, interface_name, destination_ip, source_ip, "
           "translate_ip, enabled, last_status, created_at_unix, updated_at_unix) VALUES (" + sql_quote(long_label) +
           ", 'ipv6', 'all', 0, 'enp0s31f6', '2001:db8:ffff:ffff:ffff:ffff:ffff:fff1', '2001:db8:ffff:ffff:ffff:ffff:ffff:fff2', "
           "'2001:db8:ffff:ffff:ffff:ffff:ffff:fff5', 1, " + sql_quote(long_status) + ", 1, 1);"
           "INSERT INTO backup_targets (label, protocol, endpoint, port, username, remote_path, created_at_unix, "
           "updated_at_unix) VALUES ('Offsite archive', 'sftp', 'backup-storage.a-very-long-provider-name.example.org', "
           "22, 'backup-operator', '/srv/archives/castellavor/node-one/with/a/deep/remote/path', 1, 1);"
           "INSERT INTO backup_jobs (label, source_paths_json, created_at_unix, updated_at_unix) VALUES ('Nightly', "
           "'[\"/var/lib/castellavor/a/very/long/source/path/that/keeps/going/and/going\",\"/etc/castellavor\"]', 1, 1);"
           "INSERT INTO backup_job_targets (job_id, target_id, created_at_unix) VALUES (1, 1, 1);"
           "INSERT INTO monitor_folders (name, logo_url, logo_shape, created_at_unix, updated_at_unix) VALUES ('Europe "
           "West', 'https://cdn.example.com/logos/a-very-long-logo-file-name-for-layout.png', 'circle', 1, 1);";
}

class AdminUsabilityBrowser : public ::testing::TestWithParam<UiLanguage> {
protected:
    // `part` is "sections" or "layout": each starts a node of its own with the same rows, so the
    // two halves run side by side.
    void run_usability_script(const std::string& part, const std::vector<std::string>& screenshots);
};

void AdminUsabilityBrowser::run_usability_script(const std::string& part, const std::vector<std::string>& screenshots) {
    const std::string language(ui_language_code(GetParam()));
    NetworkNamespace ns;
    NodeInstance node(&ns);
    const nlohmann::json summary = node.init();
    node.sql(monitors_with_long_results() + rows_with_long_values());
    node.start({{"CASTELLAVOR_RELEASE_BASE_URL", "http://127.0.0.1:1"}});
    // Listeners of their own in the namespace, so the sockets page offers a Stop and shows an IPv6
    // address too.
    const uint16_t port = testing::free_tcp_port();
    BackgroundProcess listener("ip", ns.wrap("python3", {"-m", "http.server", "--bind", "127.0.0.1",
                                                         std::to_string(port)}));
    ASSERT_TRUE(testing::wait_for_tcp_port("127.0.0.1", port, std::chrono::seconds(30), &ns)) << listener.output();
    const uint16_t v6_port = testing::free_tcp_port();
    BackgroundProcess v6_listener("ip", ns.wrap("python3", {"-m", "http.server", "--bind", "::1",
                                                            std::to_string(v6_port)}));
    ASSERT_TRUE(testing::wait_for_tcp_port("::1", v6_port, std::chrono::seconds(30), &ns)) << v6_listener.output();

    nlohmann::json input = testing::admin_sign_in(summary);
    input["sections"] = nlohmann::json::array();
    for (int section = 0; section <= static_cast<int>(AdminSection::Sockets); ++section)
        input["sections"].push_back(admin_section_path(static_cast<AdminSection>(section)));
    input["tables"] = {"/admin/monitors", "/admin/folders", "/admin/enterprise", "/admin/source-ip",
                       "/admin/forwarding", "/admin/backups", "/admin/sockets"};
    input["layoutTheme"] = testing::theme_of_language(language).front();
    input["part"] = part;
    testing::expect_admin_browser_script_passes(ns, node, {"admin_usability.mjs", language, input, screenshots, {}});
}

TEST_P(AdminUsabilityBrowser, ContrastNamesAndLeftToRightInputsOnEverySection) { run_usability_script("sections", {}); }

TEST_P(AdminUsabilityBrowser, ActionColumnsDialogsConfirmationsAndPaintWithFontsHanging) {
    run_usability_script("layout", {"usability-dialog", "usability-admin-monitors", "usability-admin-enterprise",
                                    "usability-admin-source-ip", "usability-admin-forwarding", "usability-admin-backups",
                                    "usability-admin-sockets"});
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, AdminUsabilityBrowser, ::testing::Values(UiLanguage::English, UiLanguage::Persian),
                         [](const auto& info) { return info.param == UiLanguage::English ? "English" : "Persian"; });

}  // namespace
}  // namespace castellavor
