// The network controls, source-IP and forwarding pages in a real browser, with stored rows: the
// real binary in a network namespace and tests/browser/network_controls.mjs driving Chromium in
// the same one. With CASTELLAVOR_SCREENSHOT_DIR set, screenshots land there.
#include "support/admin_browser.hpp"

#include "model/ui_language.hpp"

#include <gtest/gtest.h>

#include <string>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::NetworkNamespace;
using testing::NodeInstance;

// Rows as the forms store them (the service is not running yet, so nothing applies them), two
// that saves now refuse, as an earlier version could have left them: start-up leaves them out with
// their errors on their rows, and a speed limit that waits for its interface (eth0 is no interface of
// the test's namespace).
void store_rows(const NodeInstance& node) {
    node.sql(
        "INSERT INTO traffic_watchers (label, family, direction, protocol, source_ip, target_port, enabled, "
        "last_packets, last_bytes, total_packets, total_bytes, current_bps, created_at_unix, updated_at_unix) VALUES "
        "('Web inbound', 'ipv4', 'input', 'tcp', '', 443, 1, 0, 0, 10, 1536, 125000, 1, 1),"
        "('DNS', 'any', 'output', 'udp', '198.51.100.10', 53, 1, 0, 0, 0, 1048576, 0, 2, 2),"
        "('وب‌سرور', 'ipv6', 'input', 'any', '*', 8443, 1, 0, 0, 0, 0, 0, 3, 3),"
        "('bad', 'ipv4', 'input', 'tcp', '10.0.0.300', 8080, 1, 0, 0, 0, 0, 0, 4, 4);"
        "INSERT INTO speed_limits (interface_name, protocol, port, rate_value, rate_unit, enabled, applied, "
        "last_status, created_at_unix, updated_at_unix) VALUES ('eth0', 'tcp', 8443, 100, 'mbps', 1, 0, 'pending', 1, 1);"
        "INSERT INTO port_forward_rules (label, family, protocol, interface_name, source_ip, listen_port, target_host, "
        "target_port, enabled, last_status, created_at_unix, updated_at_unix) VALUES ('web', 'ipv4', 'tcp', '', '', "
        "8080, '192.0.2.50', 80, 1, 'pending', 1, 1), ('named', 'ipv4', 'tcp', '', '', 8090, 'no such host', 80, 1, "
        "'pending', 2, 2), ('any', 'ipv4', 'tcp', '', '0.0.0.0', 8091, '192.0.2.51', 80, 1, 'pending', 3, 3);"
        "INSERT INTO source_ip_rules (label, family, protocol, match_port, interface_name, destination_ip, source_ip, "
        "translate_ip, enabled, last_status, created_at_unix, updated_at_unix) VALUES ('peer', 'ipv4', 'all', 0, '', "
        "'198.51.100.20', '203.0.113.7', '', 1, 'pending', 1, 1);");
}

class NetworkControlsBrowser : public ::testing::TestWithParam<UiLanguage> {};

TEST_P(NetworkControlsBrowser, ThreeSectionsAtDesktopAndPhoneWidths) {
    const std::string language(ui_language_code(GetParam()));
    NetworkNamespace ns;
    NodeInstance node(&ns);
    const nlohmann::json summary = node.init();
    store_rows(node);
    // No source-address engine here, so its start-up run fails and the rule's row says why.
    node.start({{"CASTELLAVOR_RELEASE_BASE_URL", "http://127.0.0.1:1"}});

    testing::expect_admin_browser_script_passes(
        ns, node,
        {"network_controls.mjs", language, testing::admin_sign_in(summary),
         {"admin-enterprise", "admin-source-ip", "admin-forwarding"}, {}, testing::theme_of_language(language)});
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, NetworkControlsBrowser,
                         ::testing::Values(UiLanguage::English, UiLanguage::Persian),
                         [](const auto& info) { return info.param == UiLanguage::English ? "English" : "Persian"; });

}  // namespace
}  // namespace castellavor
