// The admin overview in a real browser: the real binary in a network namespace, and
// tests/browser/admin_page.mjs driving Chromium inside the same one. With
// CASTELLAVOR_SCREENSHOT_DIR set, screenshots land there.
#include "public_node.hpp"
#include "support/admin_browser.hpp"

#include "model/ui_language.hpp"

#include <gtest/gtest.h>

#include <string>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::NetworkNamespace;
using testing::NodeInstance;

class AdminPageBrowser : public ::testing::TestWithParam<UiLanguage> {};

TEST_P(AdminPageBrowser, OverviewLayoutAtDesktopAndPhoneWidthsInBothThemes) {
    const std::string language(ui_language_code(GetParam()));
    NetworkNamespace ns;
    NodeInstance node(&ns);
    const nlohmann::json summary = node.init();
    // A configuration warning, so the warning box is drawn too.
    testing::set_setting(node, "ssl_mode", "reverse_proxy");
    testing::set_setting(node, "reverse_proxy_server_name", "");
    node.start({{"CASTELLAVOR_RELEASE_BASE_URL", "http://127.0.0.1:1"}});
    // The overview shows the cards of the newest stored sample.
    ASSERT_TRUE(NodeInstance::wait_until(
        [&] { return !node.rows("SELECT id FROM snapshots WHERE system_json != '{}' LIMIT 1;").empty(); },
        std::chrono::seconds(60)))
        << node.service_output();

    // A request naming a forwarded client without the proxy's key, so the note of the line its
    // block lacks is drawn too.
    ASSERT_TRUE(node.curl({"-o", "/dev/null", "-H", "X-Real-IP: 203.0.113.7"}, "/admin/login").succeeded());
    nlohmann::json input = testing::admin_sign_in(summary);
    input["proxy_key_line"] = "include " + node.data_dir() + "/nginx_proxy_key.conf;";
    testing::expect_admin_browser_script_passes(
        ns, node, {"admin_page.mjs", language, input, {"admin-overview", "admin-server-health"}, {}});
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, AdminPageBrowser, ::testing::Values(UiLanguage::English, UiLanguage::Persian),
                         [](const auto& info) { return info.param == UiLanguage::English ? "English" : "Persian"; });

}  // namespace
}  // namespace castellavor
