// Failed saves of every form that can be refused (the monitor builder's create and edit included),
// in a real browser: each form comes back holding what was typed and nothing is stored. Then two
// tabs of the monitor builder, of panel settings, of the access form and of the folders page: both
// saves are kept; and a monitor labelled in Persian saved from the builder's simple view. The real binary runs in a
// network namespace with tests/browser/failed_forms.mjs driving Chromium in the same one.
#include "support/admin_browser.hpp"

#include "model/ui_language.hpp"

#include <gtest/gtest.h>

#include <string>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::NetworkNamespace;
using testing::NodeInstance;

class FailedFormsBrowser : public ::testing::TestWithParam<UiLanguage> {};

TEST_P(FailedFormsBrowser, EachFailedFormComesBackWithWhatWasTypedAndStoresNothing) {
    const std::string language(ui_language_code(GetParam()));
    NetworkNamespace ns;
    NodeInstance node(&ns);
    const nlohmann::json summary = node.init();
    node.sql("DELETE FROM checks; INSERT INTO checks (check_id, label, kind, enabled, public_visible, display_group, "
             "check_json, created_at_unix, updated_at_unix) VALUES ('files', 'Files', 'ftp', 0, 1, '', "
             "'{\"kind\":\"ftp\",\"id\":\"files\",\"target\":\"198.51.100.9\",\"port\":2121,\"username\":\"ops\","
             "\"password\":\"stored-secret\"}', 1, 1), ('vault', 'Vault', 'ftp', 0, 1, '', "
             "'{\"kind\":\"ftp\",\"id\":\"vault\",\"target\":\"198.51.100.8\",\"port\":2121,\"username\":\"ops\","
             "\"password\":\"vault-secret\"}', 2, 2), ('site', 'Site', 'http', 0, 1, '', "
             "'{\"kind\":\"http\",\"id\":\"site\",\"host\":\"127.0.0.2\",\"headers\":{\"Authorization\":"
             "\"Bearer header-secret\",\"X-Api-Key\":\"key-secret\"}}', 3, 3);");
    const std::string refused_only = "SELECT * FROM checks WHERE check_id = 'files';";
    const nlohmann::json monitors_before = node.rows(refused_only);
    node.start({{"CASTELLAVOR_RELEASE_BASE_URL", "http://127.0.0.1:1"}});

    nlohmann::json input = testing::admin_sign_in(summary);
    input["tabPort"] = 7391;
    testing::expect_admin_browser_script_passes(
        ns, node,
        {"failed_forms.mjs", language, input,
         {"failed-forwarding", "failed-source-ip", "failed-backup-job", "failed-backup-target", "failed-access",
          "failed-appearance", "failed-telegram", "failed-watcher", "failed-speed-limit", "failed-folder",
          "failed-builder-create", "failed-builder-edit", "failed-builder-advanced", "notice-warning"},
         {}, testing::theme_of_language(language)});
    for (const char* table : {"port_forward_rules", "source_ip_rules", "backup_jobs", "backup_targets",
                              "traffic_watchers", "speed_limits"})
        EXPECT_EQ(node.rows(std::string("SELECT id FROM ") + table + ";").size(), 0u) << table;
    EXPECT_EQ(node.rows("SELECT name FROM monitor_folders;").size(), 0u);
    EXPECT_EQ(node.rows("SELECT key FROM settings WHERE value IN ('typed-without-at', 'typed.proxy.example');").size(), 0u);
    // The two tabs: the first one's port and title, the second one's phone; the account's name as
    // the script put it back.
    const std::string bind = node.rows("SELECT value FROM settings WHERE key = 'bind_addr';")[0]["value"];
    EXPECT_TRUE(bind.ends_with(":7391")) << bind;
    EXPECT_EQ(node.rows("SELECT value FROM settings WHERE key = 'public_title';")[0]["value"], "First");
    EXPECT_EQ(node.rows("SELECT value FROM settings WHERE key = 'contact_phone';")[0]["value"],
              language == "en" ? "+98 21 1111" : "+98 21 2222");
    EXPECT_EQ(node.rows("SELECT username FROM admin_users;")[0]["username"], summary["username"]);
    EXPECT_EQ(node.rows(refused_only), monitors_before);
    // The builder's two tabs: both saves, the field changed in both the first tab's; the password
    // stayed on the new port (the script checks), then behind when the monitor moved to another host.
    const nlohmann::json vault = node.rows("SELECT label, check_json FROM checks WHERE check_id = 'vault';").at(0);
    const nlohmann::json definition = nlohmann::json::parse(vault["check_json"].get<std::string>());
    EXPECT_EQ(vault["label"], "Vault upstairs");
    EXPECT_EQ(definition["port"], 2122);
    EXPECT_EQ(definition["username"], "first-user");
    EXPECT_EQ(definition["interval_secs"], 45);
    EXPECT_EQ(definition["target"], "198.51.100.7");
    EXPECT_TRUE(definition["password"].is_null());
    // The web monitor moved by the second tab kept the first tab's label and none of its header values.
    const nlohmann::json site = node.rows("SELECT label, check_json FROM checks WHERE check_id = 'site';").at(0);
    EXPECT_EQ(site["label"], "Site upstairs");
    EXPECT_EQ(site["check_json"].get<std::string>().find("secret"), std::string::npos) << site;
    // The Persian label's monitor, saved from the simple view, and no proxy of the refused save.
    const nlohmann::json persian =
        node.rows("SELECT check_id FROM checks WHERE label = 'تی\u200cسی\u200cپی محلی';");
    ASSERT_EQ(persian.size(), 1u);
    EXPECT_TRUE(persian[0]["check_id"].get<std::string>().starts_with("tcp-")) << persian;
    EXPECT_EQ(node.rows("SELECT check_id FROM checks WHERE kind = 'v2ray';").size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, FailedFormsBrowser, ::testing::Values(UiLanguage::English, UiLanguage::Persian),
                         [](const auto& info) { return info.param == UiLanguage::English ? "English" : "Persian"; });

}  // namespace
}  // namespace castellavor
