/*
 * Runs a browser script against a node and judges it by its exit, its summary line and the
 * screenshots it saved. The script's description becomes the argument list, while the sign-in and
 * database path go in on standard input. It is started through the network namespace handed in by
 * the caller.
 */
#include "support/admin_browser.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

namespace castellavor::testing {

nlohmann::json admin_sign_in(const nlohmann::json& init_summary) {
    return {{"username", init_summary["username"]}, {"password", init_summary["password"]}};
}

std::vector<std::string> theme_of_language(const std::string& language) {
    return {language == "fa" ? "dark" : "light"};
}

std::string screenshot_dir_argument() {
    const char* directory = std::getenv("CASTELLAVOR_SCREENSHOT_DIR");
    // An empty variable counts as unset.
    return directory && *directory ? directory : "-";
}

void expect_admin_browser_script_passes(const NetworkNamespace& ns, const NodeInstance& node,
                                        const AdminBrowserScript& script) {
    const std::string harness = test_source_dir() + "/browser/" + script.file;
    const std::string shots = screenshot_dir_argument();
    std::vector<std::string> expected_shots;
    std::string theme_list;
    for (const std::string& theme : script.themes) {
        theme_list += (theme_list.empty() ? "" : ",") + theme;
        if (shots == "-") continue;
        // Each name gives one file per theme and width, so two names in two themes make 8 files.
        for (const std::string& name : script.screenshots)
            for (const std::string width : {"desktop", "phone"})
                expected_shots.push_back(shots + "/" + name + "-" + script.language + "-" + theme + "-" + width + ".png");
    }
    // Shots an earlier run left must not stand in for this run's.
    for (const std::string& shot : expected_shots) {
        std::error_code ignored;
        std::filesystem::remove(shot, ignored);
    }

    nlohmann::json input = script.input;
    input["db"] = node.db_path();
    std::vector<std::string> args{harness, node.base_url(), script.language, theme_list, shots};
    args.insert(args.end(), script.extra_args.begin(), script.extra_args.end());
    const ProcessOutcome outcome = ns.run("node", args, input.dump());
    EXPECT_TRUE(outcome.succeeded()) << outcome.stdout_text() << outcome.stderr_trimmed();
    // The comma and space before the 0 keep a count such as "10 failed" from matching, and a
    // script that ends without its summary fails here too.
    EXPECT_NE(outcome.stdout_text().find(" passed, 0 failed"), std::string::npos) << outcome.stdout_text();
    for (const std::string& shot : expected_shots) EXPECT_TRUE(std::filesystem::exists(shot)) << shot;
}

}  // namespace castellavor::testing
