// The public page in a real browser: the real binary serves the page in a network namespace, and
// tests/browser/public_page.mjs drives Chromium inside the same one. With the environment variable
// CASTELLAVOR_SCREENSHOT_DIR set, the script also leaves screenshots of the page there.
#include "public_node.hpp"

#include "model/ui_language.hpp"
#include "support/admin_browser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace castellavor {
namespace {

using testing::NetworkNamespace;
using testing::NodeInstance;

class PublicPageBrowser : public ::testing::TestWithParam<UiLanguage> {};

TEST_P(PublicPageBrowser, ThemeIsKeptAcrossReloadFoldersOpenTooltipsShowDataKeepsItsDirectionTextIsLegible) {
    const bool english = GetParam() == UiLanguage::English;
    NetworkNamespace ns;
    NodeInstance node(&ns);
    node.init();
    // Probed once: the cells below are that one snapshot's copies, whatever the machine's speed.
    testing::seed_public_monitors(node, 3600);
    testing::set_setting(node, "contact_phone", "+98 21 1234 5678");
    node.start();
    ASSERT_TRUE(testing::wait_for_live_status(node).is_object());
    // Earlier snapshots like the newest, so each card's timeline has cells repeating a message.
    for (int back = 1; back <= 2; ++back) {
        node.sql("INSERT INTO snapshots (created_at_unix, overall_status, system_json, results_json, summary_json) "
                 "SELECT created_at_unix - " + std::to_string(60 * back) +
                 ", overall_status, system_json, results_json, summary_json FROM snapshots ORDER BY id LIMIT 1;");
    }

    // The script starts one language light, the other dark, so both directions of the toggle are driven.
    const std::string harness = testing::test_source_dir() + "/browser/public_page.mjs";
    std::vector<std::string> args{harness, node.base_url(), node.db_path(), english ? "en" : "fa"};
    if (const std::string shots = testing::screenshot_dir_argument(); shots != "-") args.push_back(shots);
    const ProcessOutcome outcome = ns.run("node", args);
    EXPECT_TRUE(outcome.succeeded()) << outcome.stdout_text() << outcome.stderr_trimmed();
    EXPECT_NE(outcome.stdout_text().find(" passed, 0 failed"), std::string::npos) << outcome.stdout_text();
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, PublicPageBrowser,
                         ::testing::Values(UiLanguage::English, UiLanguage::Persian),
                         [](const auto& info) { return info.param == UiLanguage::English ? "English" : "Persian"; });

}  // namespace
}  // namespace castellavor
