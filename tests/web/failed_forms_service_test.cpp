// A failed save of every form that can be refused, through the real service: the redirect carries
// the failure's code, no row is stored, and the next view of the section by the same browser, and
// only that one, shows what was typed (never a password, token or key).

#include "web/panel_forms_service.hpp"

#include "support/text_checks.hpp"

#include <gtest/gtest.h>

namespace castellavor::testing {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// One row of the test's table: a post that has to be refused, and what must hold afterwards. The
// rows are filled by position, so a member added, removed or moved here shifts the meaning of the
// values in each of them.
struct FailedForm {
    // Also the trace printed with a failure; two rows post to /admin/settings, so there the flash
    // or the mark tells which one failed.
    std::string action;
    // The page that draws the form again, not always the path posted to: /admin/access comes back
    // on /admin/panel-settings. It has to be a bare path, since the test appends its own query
    // string to it.
    std::string section;
    Fields fields;
    // Compared whole, with any detail after the colon: the chat IDs "111\n12 34" must give
    // "telegram_chat_id_invalid:12 34", which names the refused line and not the good one.
    std::string flash;
    // The rows returned are counted, so a query has to select one row per match; a SELECT COUNT(*)
    // would give one row whatever was stored.
    std::string count_query;              // rows that must stay as they were
    // Written as the page escapes it: a typed <one> is looked for as &lt;one&gt;. A mark must also
    // be missing from the page when nothing is refilled, so a form's default value cannot serve as
    // one.
    std::vector<std::string> typed_marks;  // markup the refilled form holds
    std::vector<std::string> secrets;      // typed values that never come back
};

// Keeps two sessions of the same account, so that something kept per account instead of per
// session would show up in the wrong one.
class FailedFormsService : public PanelFormsService {
protected:
    // The node has to run before the sign-ins. An ASSERT that fails here also keeps the test body
    // from running, so no form is posted with an empty session.
    void SetUp() override {
        start_node();
        session = sign_in(username, password);
        other = sign_in(username, password);
        ASSERT_FALSE(session.empty());
        ASSERT_FALSE(other.empty());
    }
    std::size_t count(const std::string& query) { return node.rows(query).size(); }
    // The first makes the failing posts and views their result; the second only looks at the same
    // sections.
    std::string session, other;
};

// Each form is posted twice and its section then viewed three times: by the other session, by the
// posting one, and by the posting one again. Only the middle view may hold the typed values.
TEST_F(FailedFormsService, AFailedSaveStoresNothingAndComesBackOnceWithWhatWasTyped) {
    // The rows run in order against one node, and some share a section, as the watcher and the
    // speed limit do. Each row's own view uses up its refill before the next row posts.
    const std::vector<FailedForm> forms = {
        {"/admin/forward-rules/save", "/admin/forwarding",
         {{"return_to", "/admin/forwarding?lang=en"}, {"label", "typed forward <one>"}, {"protocol", "udp"},
          {"family", "ipv4"}, {"listen_port", ""}, {"target_host", "192.0.2.77"}, {"target_port", "5353"},
          {"enabled", "0"}},
         "forward_listen_port_missing",
         "SELECT id FROM port_forward_rules;",
         {"value=\"typed forward &lt;one&gt;\"", "value=\"192.0.2.77\"", "value=\"5353\"",
          "<option value=\"udp\" selected>", "<option value=\"0\" selected>"},
         {}},
        {"/admin/source-ip/save", "/admin/source-ip",
         {{"return_to", "/admin/source-ip?lang=fa"}, {"source_ip_label", "typed-source"}, {"source_ip_family", "ipv4"},
          {"source_ip_protocol", "udp"}, {"source_ip_match_port", "5060"},
          {"source_ip_destination_ip", "198.51.100.23"}, {"source_ip_source_ip", "203.0.113.0/24"},
          {"source_ip_enabled", "1"}},
         "source_ip_source_invalid", "SELECT id FROM source_ip_rules;",
         {"value=\"typed-source\"", "value=\"5060\"", "value=\"198.51.100.23\"", "value=\"203.0.113.0/24\"",
          "<option value=\"udp\" selected>"},
         {}},
        {"/admin/backups/job/save", "/admin/backups",
         {{"return_to", "/admin/backups?lang=en"}, {"label", "typed-job"}, {"compression_format", "zip"},
          {"schedule_kind", "hour"}, {"schedule_value", "6"}, {"retention_count", "3"},
          {"source_paths", "/srv/typed-data\n/srv/typed-more"}},
         "select at least one backup target", "SELECT id FROM backup_jobs;",
         {"value=\"typed-job\"", "<option value=\"zip\" selected>", "<option value=\"hour\" selected>",
          "value=\"6\"", "value=\"3\"", "/srv/typed-data\n/srv/typed-more</textarea>"},
         {}},
        {"/admin/access", "/admin/panel-settings",
         {{"return_to", "/admin/panel-settings?lang=en"}, {"admin_username", "typed-operator"},
          {"listen_port", "7345"}, {"current_password", "wrong-typed-secret"}, {"new_password", "typed-new-secret"},
          {"confirm_password", "typed-new-secret"}},
         "current_password_wrong", "SELECT id FROM admin_users WHERE username = 'typed-operator';",
         {"value=\"typed-operator\"", "value=\"7345\""},
         {"wrong-typed-secret", "typed-new-secret"}},
        {"/admin/traffic-watchers/save", "/admin/enterprise",
         {{"return_to", "/admin/enterprise?lang=en"}, {"label", "typed watcher"}, {"family", "ipv6"},
          {"direction", "output"}, {"protocol", "udp"}, {"source_ip", "not-an-address"}, {"target_port", "5353"}},
         "watcher_source_invalid", "SELECT id FROM traffic_watchers;",
         {"value=\"typed watcher\"", "value=\"not-an-address\"", "<option value=\"ipv6\" selected>",
          "<option value=\"output\" selected>", "value=\"5353\""},
         {}},
        {"/admin/speed-limits/save", "/admin/enterprise",
         {{"return_to", "/admin/enterprise?lang=en"}, {"interface_name", "bad name"}, {"protocol", "udp"},
          {"port", "8443"}, {"rate_value", "25"}, {"rate_unit", "kbps"}},
         "speed_limit_interface_invalid", "SELECT id FROM speed_limits;",
         {"value=\"bad name\"", "value=\"8443\"", "value=\"25\"", "<option value=\"kbps\" selected>"},
         {}},
        {"/admin/backups/target/save", "/admin/backups",
         {{"return_to", "/admin/backups?lang=en"}, {"label", "typed target"}, {"protocol", "sftp"}, {"endpoint", ""},
          {"port", "2222"}, {"username", "typed-user"}, {"password", "typed-target-secret"},
          {"remote_path", "/srv/typed"}},
         "backup target endpoint is required", "SELECT id FROM backup_targets;",
         {"value=\"typed target\"", "<option value=\"sftp\" selected>", "value=\"2222\"", "value=\"typed-user\"",
          "value=\"/srv/typed\""},
         {"typed-target-secret"}},
        {"/admin/settings", "/admin/panel-settings",
         {{"return_to", "/admin/panel-settings?lang=en"}, {"public_title", "Typed Title"},
          {"contact_email", "typed-without-at"}, {"primary_color", "#123456"}},
         "contact_email_invalid", "SELECT key FROM settings WHERE value IN ('Typed Title', '#123456');",
         {"value=\"Typed Title\"", "value=\"typed-without-at\"", "value=\"#123456\""},
         {}},
        {"/admin/settings", "/admin/notifications",
         {{"return_to", "/admin/notifications?lang=en"}, {"telegram_admin_chat_id", "111\n12 34"},
          {"telegram_socks5_host", "typed.proxy.example"}, {"telegram_bot_token", "123:typed-token-secret"}},
         "telegram_chat_id_invalid:12 34", "SELECT key FROM settings WHERE value = 'typed.proxy.example';",
         {"value=\"typed.proxy.example\"", ">\n111\n12 34</textarea>"},
         {"typed-token-secret"}},
        {"/admin/folders/save", "/admin/folders",
         {{"return_to", "/admin/folders?lang=en"}, {"folder_name", " "}, {"folder_logo_url", "https://typed.example/logo.png"},
          {"folder_logo_shape", "circle"}},
         "missing_folder_name", "SELECT name FROM monitor_folders;",
         {"value=\"https://typed.example/logo.png\""},
         {}},
    };
    for (const FailedForm& form : forms) {
        SCOPED_TRACE(form.action);
        // Taken before the first attempt and compared after both, so a row stored by either one is
        // noticed.
        const std::size_t rows_before = count(form.count_query);
        // The second refusal comes while the first one's values still wait to be shown. One view
        // must then be enough to use them up: were both kept, the later view would still show the
        // marks.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const PostAnswer answer = post(form.action, form.fields, session);
            EXPECT_EQ(answer.status, 302);
            EXPECT_EQ(flash_of(answer.location), form.flash);
            EXPECT_EQ(count(form.count_query), rows_before) << "attempt " << attempt;
        }
        // The other session has to look first, while the typed values are still waiting; after the
        // owner's view they are gone and this check could not fail. The owner's view that follows
        // also proves that this one did not use them up.
        const auto [other_status, other_page] = get(form.section, other);
        EXPECT_EQ(other_status, 200);
        // The flash here is not the code from the redirect, so the refill cannot depend on it.
        const auto [status, page] = get(form.section + "?lang=en&flash=x", session);
        EXPECT_EQ(status, 200);
        const auto [again_status, again] = get(form.section, session);
        // A mark found in the middle view alone comes from the post: were it part of the plain
        // page, the other two views would hold it too.
        for (const std::string& mark : form.typed_marks) {
            EXPECT_FALSE(contains(other_page, mark)) << "another session sees " << mark;
            EXPECT_TRUE(contains(page, mark)) << mark;
            EXPECT_FALSE(contains(again, mark)) << "a second view still shows " << mark;
        }
        // Looked for as bare text anywhere in the view that holds the refill: the access form
        // returns "typed-operator" and 7345, but neither of its typed passwords.
        for (const std::string& secret : form.secrets) EXPECT_FALSE(contains(page, secret)) << secret;
    }
    // The access row's count shows only that no account is called "typed-operator"; this shows
    // that the account still has the name it signed in with.
    EXPECT_EQ(node.rows("SELECT username FROM admin_users;")[0]["username"], username);
}

}  // namespace
}  // namespace castellavor::testing
