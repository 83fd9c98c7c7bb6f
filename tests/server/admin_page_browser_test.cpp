// The admin overview in a real browser: the real binary in a network namespace, and
// tests/browser/admin_page.mjs driving Chromium inside the same one. The screenshots land in
// "screenshots" under the test's working directory.
#include "public_node.hpp"

#include "model/ui_language.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

    const std::string harness = testing::test_source_dir() + "/browser/admin_page.mjs";
    const std::string shots = (std::filesystem::current_path() / "screenshots").string();
    const std::string credentials =
        nlohmann::json{{"username", summary["username"]}, {"password", summary["password"]}}.dump();
    for (const std::string theme : {"light", "dark"}) {
        testing::set_setting(node, "dark_mode_default", theme == "dark" ? "1" : "0");
        const ProcessOutcome outcome = ns.run("node", {harness, node.base_url(), language, theme, shots}, credentials);
        EXPECT_TRUE(outcome.succeeded()) << outcome.stdout_text() << outcome.stderr_trimmed();
        EXPECT_NE(outcome.stdout_text().find(" passed, 0 failed"), std::string::npos) << outcome.stdout_text();
        for (const std::string width : {"desktop", "phone"})
            EXPECT_TRUE(std::filesystem::exists(shots + "/admin-overview-" + language + "-" + theme + "-" + width + ".png"));
    }
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, AdminPageBrowser, ::testing::Values(UiLanguage::English, UiLanguage::Persian),
                         [](const auto& info) { return info.param == UiLanguage::English ? "English" : "Persian"; });

}  // namespace
}  // namespace castellavor
