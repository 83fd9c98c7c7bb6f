#include "support/admin_browser.hpp"

#include "storage/sql_runner.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace castellavor::testing {

nlohmann::json admin_sign_in(const nlohmann::json& init_summary) {
    return {{"username", init_summary["username"]}, {"password", init_summary["password"]}};
}

void expect_admin_browser_script_passes(const NetworkNamespace& ns, const NodeInstance& node,
                                        const AdminBrowserScript& script) {
    const std::string harness = test_source_dir() + "/browser/" + script.file;
    const std::string shots = (std::filesystem::current_path() / "screenshots").string();
    for (const std::string theme : {"light", "dark"}) {
        node.sql("INSERT OR REPLACE INTO settings (key, value) VALUES ('dark_mode_default', " +
                 sql_quote(theme == "dark" ? "1" : "0") + ");");
        std::vector<std::string> args{harness, node.base_url(), script.language, theme, shots};
        args.insert(args.end(), script.extra_args.begin(), script.extra_args.end());
        const ProcessOutcome outcome = ns.run("node", args, script.input.dump());
        EXPECT_TRUE(outcome.succeeded()) << outcome.stdout_text() << outcome.stderr_trimmed();
        EXPECT_NE(outcome.stdout_text().find(" passed, 0 failed"), std::string::npos) << outcome.stdout_text();
        for (const std::string& name : script.screenshots)
            for (const std::string width : {"desktop", "phone"})
                EXPECT_TRUE(std::filesystem::exists(shots + "/" + name + "-" + script.language + "-" + theme + "-" +
                                                    width + ".png"))
                    << name << " " << theme << " " << width;
    }
}

}  // namespace castellavor::testing
