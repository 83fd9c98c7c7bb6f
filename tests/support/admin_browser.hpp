#pragma once

// Runs an admin-page browser script (tests/browser/*.mjs, built on admin_harness.mjs) against the
// real node in its namespace, once in each theme.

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
    nlohmann::json input;                  // holds at least the sign-in
    std::vector<std::string> screenshots;  // names every run must save, at both screen sizes
    std::vector<std::string> extra_args;   // after the screenshot directory
};

// With the node's default theme set to light, then dark: the script passes every check and leaves
// its screenshots in "screenshots" under the test's working directory.
void expect_admin_browser_script_passes(const NetworkNamespace& ns, const NodeInstance& node,
                                        const AdminBrowserScript& script);

}  // namespace castellavor::testing
