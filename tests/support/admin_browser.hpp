#pragma once

// Runs an admin-page browser script (tests/browser/*.mjs, built on admin_harness.mjs) against the
// real node in its namespace: one browser for both themes of a language.

#include "support/node_instance.hpp"
#include "support/test_support.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace castellavor::testing {

// The first admin's sign-in from the summary of `init`, as the scripts read it on standard input.
nlohmann::json admin_sign_in(const nlohmann::json& init_summary);

struct AdminBrowserScript {
    std::string file;                      // under tests/browser
    std::string language;                  // "en" or "fa"
    nlohmann::json input;                  // holds at least the sign-in; the database path is added
    std::vector<std::string> screenshots;  // names every run saves, at both screen sizes, when asked to
    std::vector<std::string> extra_args;   // after the screenshot directory
    std::vector<std::string> themes{"light", "dark"};  // a long script may take one per test
};

// The one theme a script whose checks do not depend on colours runs in: light for English, dark
// for Persian, so the two languages together meet both themes in both directions at half the cost.
std::vector<std::string> theme_of_language(const std::string& language);

// Where browser scripts leave their screenshots: the directory CASTELLAVOR_SCREENSHOT_DIR names, or
// "-" (none) without it. Screenshots are for people to look at; no check reads them.
std::string screenshot_dir_argument();

// With the node's default theme set to each of the script's themes in turn (the script sets it): it passes
// every check and, with CASTELLAVOR_SCREENSHOT_DIR set, leaves its screenshots there.
void expect_admin_browser_script_passes(const NetworkNamespace& ns, const NodeInstance& node,
                                        const AdminBrowserScript& script);

}  // namespace castellavor::testing
