// The monitors and folders pages in a real browser: the real binary in a network namespace with
// stored monitors of several kinds (credentials among them) and folders, and
// tests/browser/monitors_page.mjs driving Chromium inside the same namespace. With
// CASTELLAVOR_SCREENSHOT_DIR set, screenshots land there.
#include "public_node.hpp"
#include "support/admin_browser.hpp"

#include "model/ui_language.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::NetworkNamespace;
using testing::NodeInstance;

std::string check_row(const std::string& id, const std::string& label, const std::string& kind, bool enabled,
                      const std::string& group, const std::string& json) {
    return "INSERT INTO checks (check_id, label, kind, enabled, public_visible, display_group, check_json, "
           "created_at_unix, updated_at_unix) VALUES (" +
           sql_quote(id) + ", " + sql_quote(label) + ", " + sql_quote(kind) + ", " + (enabled ? "1" : "0") + ", 1, " +
           sql_quote(group) + ", " + sql_quote(json) + ", 1, 1);";
}

class MonitorsPageBrowser : public ::testing::TestWithParam<UiLanguage> {};

TEST_P(MonitorsPageBrowser, MonitorsAndFoldersLayoutAtDesktopAndPhoneWidths) {
    const std::string language(ui_language_code(GetParam()));
    NetworkNamespace ns;
    NodeInstance node(&ns);
    const nlohmann::json summary = node.init();
    testing::seed_public_monitors(node);
    // Tunnel and proxy monitors stay disabled: only their rows are under test, not their runs.
    node.sql(
        check_row("edge-tunnel-with-a-rather-long-identifier", "Frankfurt ⇄ Tehran WireGuard backbone", "tunnel", false,
                  "Europe West",
                  R"({"kind":"tunnel","id":"edge-tunnel-with-a-rather-long-identifier","protocol":"wireguard",)"
                  R"("interface":"wg7","outer_remote":"198.51.100.2","wireguard_private_key":"wgpriv-secret-f"})") +
        check_row("lanes", "Tehran ⇄ Istanbul ICMP lanes", "tunnel", false, "Europe West",
                  R"({"kind":"tunnel","id":"lanes","protocol":"tun","tun_transport":"icmp","interface":"cvlanes0",)"
                  R"("outer_remote":"198.51.100.7","local_outer":"198.51.100.8","tunnel_key":"cvk-pair-key-4a1f93c2"})") +
        check_row("files", "بایگانی فایل", "ftp", false, "",
                  R"({"kind":"ftp","id":"files","target":"198.51.100.9","password":"ftp-secret-d"})") +
        check_row("proxy", "VLESS edge", "v2ray", false, "Proxies",
                  R"({"kind":"v2ray","id":"proxy","proxy_type":"vless","password":"proxypw-secret-j",)"
                  R"("profile_import":"vless://uuid-secret-k@edge.example.com:443"})") +
        check_row("broken", "Broken row", "ftp", false, "", R"({"kind":"ftp","id":"broken","password":"raw-secret-m")") +
        // Endpoints as long as an operator's get: an IPv6 address with its port and a long host
        // name, neither reachable from the namespace, so both report at once.
        check_row("edge-v6", "IPv6 edge gateway", "tcp", true, "",
                  R"({"kind":"tcp","id":"edge-v6","target":"2001:db8:85a3:1234:5678:8a2e:370:7334","port":443})") +
        check_row("backbone-ping", "Frankfurt backbone", "icmp", true, "",
                  R"({"kind":"icmp","id":"backbone-ping","target":"edge-gateway-frankfurt-01.backbone.example-operator.net"})") +
        "INSERT INTO monitor_folders (name, logo_url, logo_shape, created_at_unix, updated_at_unix) VALUES "
        "('Proxies', 'https://cdn.example.com/logos/a-very-long-logo-file-name-for-layout.png', 'circle', 1, 1);");
    node.start({{"CASTELLAVOR_RELEASE_BASE_URL", "http://127.0.0.1:1"}});
    const std::vector<std::string> long_endpoints{"[2001:db8:85a3:1234:5678:8a2e:370:7334]:443",
                                                  "edge-gateway-frankfurt-01.backbone.example-operator.net"};
    ASSERT_TRUE(NodeInstance::wait_until(
        [&] {
            return !node.rows("SELECT id FROM snapshots WHERE (SELECT count(*) FROM json_each(results_json) "
                              "WHERE json_extract(value, '$.endpoint') IN (" + sql_quote(long_endpoints[0]) + ", " +
                              sql_quote(long_endpoints[1]) + ")) = 2 LIMIT 1;")
                        .empty();
        },
        std::chrono::seconds(60)))
        << node.service_output();

    nlohmann::json input = testing::admin_sign_in(summary);
    input.update({{"secrets", {"wgpriv-secret-f", "ftp-secret-d", "proxypw-secret-j", "uuid-secret-k", "raw-secret-m",
                               "cvk-pair-key-4a1f93c2"}},
                  {"tunnels", 2},
                  {"folders", 2},
                  {"monitors", 9},
                  {"sampled", 4},  // the enabled monitors, in the snapshot waited for
                  {"longEndpoints", long_endpoints},
                  {"peerKeysRow", "lanes"},
                  {"peerKey", "cvk-pair-key-4a1f93c2"}});
    testing::expect_admin_browser_script_passes(ns, node,
                                                {"monitors_page.mjs", language, input, {"admin-monitors", "admin-folders"}, {},
                                                 testing::theme_of_language(language)});
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, MonitorsPageBrowser, ::testing::Values(UiLanguage::English, UiLanguage::Persian),
                         [](const auto& info) { return info.param == UiLanguage::English ? "English" : "Persian"; });

}  // namespace
}  // namespace castellavor
