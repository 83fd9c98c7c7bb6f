// Posts that a page on another loopback port makes the signed-in browser send: the real binary in a
// network namespace and tests/browser/foreign_page.mjs driving Chromium in the same one.
#include "support/admin_browser.hpp"

#include "model/ui_language.hpp"

#include <gtest/gtest.h>

#include <string>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::NetworkNamespace;
using testing::NodeInstance;

class ForeignPageBrowser : public ::testing::TestWithParam<UiLanguage> {};

TEST_P(ForeignPageBrowser, AnotherPortsPageCannotPostWhileThePanelsOwnFormsStillWork) {
    const std::string language(ui_language_code(GetParam()));
    NetworkNamespace ns;
    NodeInstance node(&ns);
    const nlohmann::json summary = node.init();
    node.start({{"CASTELLAVOR_RELEASE_BASE_URL", "http://127.0.0.1:1"}});
    const nlohmann::json account_before = node.rows("SELECT username, password_hash FROM admin_users;");

    testing::expect_admin_browser_script_passes(
        ns, node, {"foreign_page.mjs", language, testing::admin_sign_in(summary), {"admin-foreign-post-refused"}, {},
                   testing::theme_of_language(language)});

    // Nothing the foreign page posted reached the database: the account is the one of init (the
    // panel's own form set the same password again, so only its hash changed), and the only
    // folders are the panel's own, one from each screen size.
    const nlohmann::json account_after = node.rows("SELECT username, password_hash FROM admin_users;");
    ASSERT_EQ(account_after.size(), 1u);
    EXPECT_EQ(account_after[0]["username"], account_before[0]["username"]);
    EXPECT_EQ(node.rows("SELECT name FROM monitor_folders WHERE name = 'hostile-folder';").size(), 0u);
    EXPECT_EQ(node.rows("SELECT name FROM monitor_folders WHERE name LIKE 'own-%';").size(), 2u);
    EXPECT_EQ(node.curl({"-o", "/dev/null", "-w", "%{http_code}", "--data-urlencode", "username=intruder",
                         "--data-urlencode", "password=taken-over-1"},
                        "/admin/login")
                  .stdout_bytes,
              "401");
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, ForeignPageBrowser,
                         ::testing::Values(UiLanguage::English, UiLanguage::Persian),
                         [](const auto& info) { return info.param == UiLanguage::English ? "English" : "Persian"; });

}  // namespace
}  // namespace castellavor
