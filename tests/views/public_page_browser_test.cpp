// The public page's inline script in a real browser: the rendered page is served as a static
// file on loopback and driven by tests/browser/public_page.mjs.
#include "views/public_status_page.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace castellavor {
namespace {

using testing::BackgroundProcess;
using testing::TempDir;

PublicStatusModel sample_model() {
    PublicStatusModel model;
    model.branding.public_title = "Edge <status>";
    model.branding.public_subtitle = "All regions";
    model.branding.contact_email = "ops@example.org";
    // The counts have to agree with the items built below: three checks, of which m0 and m1 are up
    // and m2 is down, so 2 + 0 + 1 = 3.
    model.summary = {1'700'000'000, 3, 2, 0, 1};
    model.history = {{1'699'999'400, 2, 0, 1}, {1'699'999'700, 3, 0, 0}, {1'700'000'000, 2, 0, 1}};
    for (int i = 0; i < 3; ++i) {
        PublicMonitorItem item;
        item.id = "m" + std::to_string(i);
        item.label = "monitor <" + std::to_string(i) + ">";
        item.kind = "tcp";
        item.status = i == 2 ? CheckStatus::down : CheckStatus::up;
        item.message = "connected";
        item.observed_at_unix = 1'700'000'000;
        // Two monitors share a folder and the third has no group, which gives the page both a
        // folder to open and a card outside any folder.
        item.group_name = i < 2 ? "Europe West" : "";
        item.points = {{1'699'999'700, CheckStatus::up, 10, "connected"}, {1'700'000'000, item.status, 12, "x"}};
        model.latest_results.push_back(item);
    }
    return model;
}

// The parameter is the page language; each test of this suite runs once per value listed at the
// instantiation below.
class PublicPageBrowser : public ::testing::TestWithParam<UiLanguage> {};

TEST_P(PublicPageBrowser, ThemeIsKeptAcrossReloadFoldersOpenTooltipsShow) {
    TempDir site;
    PublicStatusModel model = sample_model();
    // The Persian run starts dark and the English run light, so two runs cover both languages and
    // both default themes.
    model.branding.dark_mode_default = GetParam() == UiLanguage::Persian;
    testing::write_text_file(site.file("index.html"), render_public_status_page(model, GetParam()));

    const uint16_t port = testing::free_tcp_port();
    BackgroundProcess server("python3", {"-m", "http.server", std::to_string(port), "--bind", "127.0.0.1",
                                         "--directory", site.path()});
    // Starting the process does not mean it is listening yet. Waiting for the port keeps the
    // browser from loading too early, and the assertion ends the test with the server's output if
    // it never opens.
    ASSERT_TRUE(testing::wait_for_tcp_port("127.0.0.1", port, std::chrono::seconds(10))) << server.output();

    const std::string harness = testing::test_source_dir() + "/browser/public_page.mjs";
    const ProcessOutcome outcome =
        testing::run_checked("node", {harness, "http://127.0.0.1:" + std::to_string(port) + "/index.html"});
    EXPECT_TRUE(outcome.succeeded()) << outcome.stdout_text() << outcome.stderr_trimmed();
    // The exit status alone would not show that checks were run, so the summary is read as well.
    // The comma before the zero matters: a summary ending in 10 failed does not match.
    EXPECT_NE(outcome.stdout_text().find(" passed, 0 failed"), std::string::npos) << outcome.stdout_text();
}

// GoogleTest puts the returned string into the test's name and accepts only letters, digits and
// underscores there.
INSTANTIATE_TEST_SUITE_P(BothLanguages, PublicPageBrowser,
                         ::testing::Values(UiLanguage::English, UiLanguage::Persian),
                         [](const auto& info) { return info.param == UiLanguage::English ? "English" : "Persian"; });

}  // namespace
}  // namespace castellavor
