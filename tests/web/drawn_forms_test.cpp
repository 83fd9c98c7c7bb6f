// Every form that writes stored values, as two browser sessions use it through the real router and
// pages: each form is read from its page as a browser submits it (a text area's lines with CR LF),
// changed and posted. Two sessions saving different fields keep both; the same field keeps the
// first and warns the second; a refused save, retried after another session saved, puts nothing of
// that session's back; a script's post naming one field changes that field alone; a multi-line
// value stored by the previous version (LF line ends, an unreadable chat ID) is left alone.
#include "web/page_forms.hpp"
#include "web/panel_fixture.hpp"

#include "app/bind_address.hpp"
#include "handlers/admin_sessions.hpp"
#include "handlers/flash_notices.hpp"
#include "handlers/network_control_handlers.hpp"
#include "handlers/panel_settings_handlers.hpp"
#include "handlers/router.hpp"
#include "network_controls/recording_runner.hpp"
#include "storage/checks_table.hpp"
#include "util/clock.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace castellavor {
namespace {

using testing::PageForm;

// One form and the values its sessions type. `refused` (typed over `first`'s field or another)
// is a value the save refuses and `fixed` what the retry types there instead.
struct FormCase {
    std::string name;
    std::string page;
    std::string action;
    std::string marker;  // picks the form among those of its action; empty: the first
    std::string setup_sql;
    std::string first_field;
    std::vector<std::string> first_values;  // one per scenario that types it
    std::string second_field;
    std::vector<std::string> second_values;
    std::string refused_field, refused_value, fixed_value;
    std::vector<std::pair<std::string, std::string>> always;  // typed on every post (a current password)
    std::string multiline_field, multiline_stored;             // stored by the previous version
    std::string multiline_new;                                 // saved by another session
    std::function<std::string(const std::string& field)> stored;
};

class DrawnForms : public testing::PanelTest {
protected:
    void SetUp() override {
        PanelTest::SetUp();
        for (const char* token : {kTabOne, kTabTwo})
            ASSERT_TRUE(insert_admin_session(context.db_path, token, 1, unix_now() + 3600, unix_now()));
        routes.assign(panel_routes().begin(), panel_routes().end());
        for (PanelRoute& route : routes) {
            // No restart of a real service, and the connection limit's firewall commands recorded.
            if (route.path == "/admin/access")
                route.target = [this](RouteCall& call) {
                    return handle_save_admin_access(call.context, call.settings, call.request, call.language, [this] {
                        ++restarts;
                        return std::optional<std::string>();
                    });
                };
            if (route.path == "/admin/controls/tcp-limit")
                route.target = [this](RouteCall& call) {
                    return handle_save_tcp_conn_limit(call.context, call.request, firewall.runner());
                };
        }
    }

    HttpResponse send(HttpRequest request) { return route_request(context, request, routes); }

    PageForm open(const char* tab, const FormCase& form) {
        const HttpResponse page = send(testing::make_request("GET", form.page, {}, {{"vt_admin_session", tab}}));
        EXPECT_EQ(page.status, 200) << form.page;
        auto read = testing::read_page_form(page.body, form.action, form.marker);
        EXPECT_TRUE(read) << form.name << ": no form of " << form.action;
        return read.value_or(PageForm{});
    }

    // The kind of the outcome: a redirect's notice, or the restart page of a port change.
    NoticeKind post(const char* tab, const std::string& action, const std::vector<std::pair<std::string, std::string>>& fields) {
        std::string body;
        for (const auto& [name, value] : fields) body += (body.empty() ? "" : "&") + form_url_encode(name) + "=" + form_url_encode(value);
        HttpRequest request = testing::make_request("POST", action, parse_urlencoded_form(body), {{"vt_admin_session", tab}});
        request.body = body;
        const HttpResponse answer = send(request);
        last_flash.clear();
        if (answer.status == 200) return NoticeKind::Success;
        const std::string location = testing::header_of(answer, "Location");
        const std::size_t at = location.find("flash=");
        EXPECT_NE(at, std::string::npos) << action << " answered " << answer.status << " " << location;
        last_flash = percent_decode(location.substr(at + 6));
        return admin_notice_for_flash(last_flash, UiLanguage::English).value_or(AdminNotice{NoticeKind::Error, {}, {}}).kind;
    }

    NoticeKind submit(const char* tab, const FormCase& form, PageForm page) {
        for (const auto& [name, value] : form.always) page.set(name, value);
        return post(tab, form.action, page.fields);
    }

    static constexpr const char* kTabOne = "tab-one-0123456789abcdef0123456789abcdef0123";
    static constexpr const char* kTabTwo = "tab-two-0123456789abcdef0123456789abcdef0123";
    std::vector<PanelRoute> routes;
    testing::RecordingRunner firewall;
    int restarts = 0;
    std::string last_flash;
};

TEST_F(DrawnForms, EachFormKeepsWhatOtherSessionsSavedAndWritesOnlyWhatItsPageChanged) {
    const std::string password(testing::kAdminPassword);
    const auto setting = [this](const std::string& key) {
        return scalar("SELECT value FROM settings WHERE key = '" + key + "'");
    };
    const auto folder_column = [this](const std::string& field) {
        const std::string column = field == "folder_logo_url" ? "logo_url" : field == "folder_logo_shape" ? "logo_shape" : "name";
        return scalar("SELECT " + column + " FROM monitor_folders WHERE created_at_unix = 1");
    };
    const std::vector<FormCase> forms = {
        {"panel settings", "/admin/panel-settings?lang=en", "/admin/settings", "brandingSettingsForm", "",
         "public_title", {"Title one", "Title two", "Title three", "Title four", "Title by script"},
         "contact_phone", {"+98 21 1111", "+98 21 2222"},
         "contact_email", "typed-without-at", "ops@example.com", {},
         "notes", "first line\nsecond line", "third line\nfourth line", setting},
        {"telegram", "/admin/notifications?lang=en", "/admin/settings", "", "",
         "telegram_failure_threshold", {"4", "5", "6", "7", "9"},
         "telegram_socks5_username", {"proxy-one", "proxy-two"},
         "telegram_admin_chat_id", "12 34", "111\n-1001234567890", {},
         "telegram_admin_chat_id", "111\n@ops_channel", "222\n-1009876543210", setting},
        {"access", "/admin/panel-settings?lang=en", "/admin/access", "", "",
         "admin_username", {"ops-one", "ops-two", "ops-three", "ops-four", "ops-script"},
         "listen_port", {"7070", "7171"},
         "current_password", "not the password", password, {{"current_password", password}},
         "", "", "",
         [this, setting](const std::string& field) {
             if (field == "admin_username") return scalar("SELECT username FROM admin_users");
             if (field == "listen_port") return std::to_string(bind_port(setting("bind_addr")));
             return setting(field);
         }},
        {"folder", "/admin/folders?lang=en", "/admin/folders/save", "name=\"original_folder_name\" value=\"EU\"",
         "INSERT INTO monitor_folders (name, logo_url, logo_shape, created_at_unix, updated_at_unix) "
         "VALUES ('EU', '/eu.png', 'rounded', 1, 1);",
         "folder_logo_url", {"/one.png", "/two.png", "/three.png", "/four.png", "/script.png"},
         "folder_logo_shape", {"circle", "rect"},
         "folder_name", " ", "EU", {},
         "", "", "", folder_column},
        {"folder assignments", "/admin/folders?lang=en", "/admin/folders/assign", "", 
         "INSERT INTO monitor_folders (name, logo_url, logo_shape, created_at_unix, updated_at_unix) VALUES "
         "('Asia', '', 'rounded', 1, 1), ('Europe', '', 'rounded', 2, 2), ('Refused', '', 'rounded', 3, 3);"
         "CREATE TRIGGER refused_folder BEFORE UPDATE OF display_group ON checks WHEN NEW.display_group = 'Refused' "
         "BEGIN SELECT RAISE(ABORT, 'this folder is refused'); END;",
         "folder_for_web", {"Asia", "Europe", "EU", "", "EU"},
         "folder_for_dns", {"Europe", "Asia"},
         "folder_for_web", "Refused", "Asia", {},
         "", "", "",
         [this](const std::string& field) {
             return scalar("SELECT display_group FROM checks WHERE check_id = '" + field.substr(11) + "'");
         }},
        {"connection limit", "/admin/enterprise?lang=en", "/admin/controls/tcp-limit", "", "",
         "target_port", {"8443", "9443", "10443", "11443", "12443"},
         "limit_per_ip", {"40", "50"},
         "target_port", "70000", "13443", {},
         "", "", "",
         [this](const std::string& field) { return scalar("SELECT " + field + " FROM tcp_conn_limit"); }},
    };
    for (const char* id : {"web", "dns"}) {
        StoredCheck check;
        check.check_id = id;
        check.label = id;
        check.kind = "icmp";
        check.check_json = R"({"kind":"icmp","id":")" + std::string(id) + R"(","target":"h"})";
        ASSERT_TRUE(upsert_check(context.db_path, check));
    }

    for (const FormCase& form : forms) {
        SCOPED_TRACE(form.name);
        if (!form.setup_sql.empty()) {
            ASSERT_TRUE(execute_sql(context.db_path, form.setup_sql));
        }
        // The fields a post of the form may write, to tell what it left alone.
        std::vector<std::string> fields;
        for (const auto& [name, value] : open(kTabOne, form).fields)
            if (name != "drawn_values" && name != "return_to" && name.find("password") == std::string::npos)
                fields.push_back(name);
        const auto snapshot = [&] {
            std::vector<std::string> values;
            for (const std::string& field : fields) values.push_back(form.stored(field));
            return values;
        };
        const auto expect_only = [&](const std::vector<std::string>& before, const std::vector<std::string>& changed) {
            const std::vector<std::string> after = snapshot();
            for (std::size_t i = 0; i < fields.size(); ++i)
                if (std::ranges::find(changed, fields[i]) == changed.end()) {
                    EXPECT_EQ(after[i], before[i]) << fields[i] << " was left alone";
                }
        };

        // The previous version's multi-line value (LF line ends), untouched by a save of another
        // field; then another session's new value, untouched by a page drawn before it.
        if (!form.multiline_field.empty()) {
            ASSERT_TRUE(execute_sql(context.db_path, "INSERT INTO settings (key, value) VALUES ('" + form.multiline_field +
                                                         "', " + sql_quote(form.multiline_stored) +
                                                         ") ON CONFLICT(key) DO UPDATE SET value = excluded.value;"));
            PageForm one = open(kTabOne, form);
            ASSERT_EQ(one.value(form.multiline_field), testing::with_crlf_line_ends(form.multiline_stored));
            one.set(form.second_field, "multi-line round one");
            EXPECT_EQ(submit(kTabOne, form, one), NoticeKind::Success) << last_flash;
            EXPECT_EQ(form.stored(form.multiline_field), form.multiline_stored);
            EXPECT_EQ(form.stored(form.second_field), "multi-line round one");

            one = open(kTabOne, form);
            PageForm two = open(kTabTwo, form);
            two.set(form.multiline_field, testing::with_crlf_line_ends(form.multiline_new));
            EXPECT_EQ(submit(kTabTwo, form, two), NoticeKind::Success) << last_flash;
            one.set(form.second_field, "multi-line round two");
            EXPECT_EQ(submit(kTabOne, form, one), NoticeKind::Success) << last_flash;
            EXPECT_EQ(form.stored(form.multiline_field), form.multiline_new);
            EXPECT_EQ(form.stored(form.second_field), "multi-line round two");
        }

        // Two sessions, two fields: both are kept.
        PageForm one = open(kTabOne, form);
        PageForm two = open(kTabTwo, form);
        one.set(form.first_field, form.first_values[0]);
        EXPECT_EQ(submit(kTabOne, form, one), NoticeKind::Success) << last_flash;
        two.set(form.second_field, form.second_values[0]);
        EXPECT_EQ(submit(kTabTwo, form, two), NoticeKind::Success) << last_flash;
        EXPECT_EQ(form.stored(form.first_field), form.first_values[0]);
        EXPECT_EQ(form.stored(form.second_field), form.second_values[0]);

        // Two sessions, one field: the first save stays and the second is told so.
        one = open(kTabOne, form);
        two = open(kTabTwo, form);
        one.set(form.first_field, form.first_values[1]);
        EXPECT_EQ(submit(kTabOne, form, one), NoticeKind::Success) << last_flash;
        two.set(form.first_field, form.first_values[2]);
        EXPECT_EQ(submit(kTabTwo, form, two), NoticeKind::Warning) << last_flash;
        EXPECT_EQ(form.stored(form.first_field), form.first_values[1]);

        // A refused save, another session's save, then the retry from the refilled form.
        one = open(kTabOne, form);
        two = open(kTabTwo, form);
        one.set(form.first_field, form.first_values[3]);
        for (const auto& [name, value] : form.always) one.set(name, value);
        one.set(form.refused_field, form.refused_value);
        const std::vector<std::string> before_refusal = snapshot();
        EXPECT_EQ(post(kTabOne, form.action, one.fields), NoticeKind::Error) << last_flash;
        expect_only(before_refusal, {});
        two.set(form.second_field, form.second_values[1]);
        EXPECT_EQ(submit(kTabTwo, form, two), NoticeKind::Success) << last_flash;
        const int restarts_before_retry = restarts;
        one = open(kTabOne, form);
        // As typed, the password excepted, which is never kept.
        if (form.refused_field.find("password") == std::string::npos) {
            EXPECT_EQ(one.value(form.refused_field), form.refused_value);
        }
        if (form.refused_field != form.first_field) {
            EXPECT_EQ(one.value(form.first_field), form.first_values[3]);
        }
        one.set(form.refused_field, testing::with_crlf_line_ends(form.fixed_value));
        const std::string first_saved = form.refused_field == form.first_field ? form.fixed_value : form.first_values[3];
        const std::vector<std::string> before_retry = snapshot();
        EXPECT_EQ(submit(kTabOne, form, one), NoticeKind::Success) << last_flash;
        EXPECT_EQ(form.stored(form.first_field), first_saved);
        EXPECT_EQ(form.stored(form.second_field), form.second_values[1]) << "the retry keeps the other session's save";
        if (std::ranges::find(fields, form.refused_field) != fields.end()) {
            EXPECT_EQ(form.stored(form.refused_field), form.fixed_value);
        }
        expect_only(before_retry, {form.first_field, form.refused_field});
        EXPECT_EQ(restarts, restarts_before_retry) << "the retry moves no port";

        // A script's post naming one field.
        const std::vector<std::string> before_script = snapshot();
        std::vector<std::pair<std::string, std::string>> script = {{form.first_field, form.first_values[4]}};
        if (const auto original = open(kTabOne, form).value("original_folder_name")) script.emplace_back("original_folder_name", *original);
        script.insert(script.end(), form.always.begin(), form.always.end());
        EXPECT_EQ(post(kTabTwo, form.action, script), NoticeKind::Success) << last_flash;
        EXPECT_EQ(form.stored(form.first_field), form.first_values[4]);
        expect_only(before_script, {form.first_field});
    }
}

// A row form names the row it was drawn from. Another session deletes that row, then makes one
// like it (of the same name); the first session's form, posted after each, is refused and writes
// nothing: neither the row made since nor anything else changes.
TEST_F(DrawnForms, EachFormOfARowGoneSinceItsPageWasDrawnIsRefusedAndWritesNothing) {
    const auto sql = [this](std::string script) {
        return [this, script] { ASSERT_TRUE(execute_sql(context.db_path, script)); };
    };
    const auto folder_post = [this](const std::string& action, std::vector<std::pair<std::string, std::string>> fields) {
        return [this, action, fields] { EXPECT_EQ(post(kTabTwo, action, fields), NoticeKind::Success) << last_flash; };
    };
    struct RowCase {
        std::string name, page, action, marker;
        std::vector<std::pair<std::string, std::string>> typed;  // what the first session types
        std::string setup_sql;
        std::function<void()> delete_meanwhile, make_again_meanwhile;
        std::string gone_flash, taken_flash;  // the refusal once the row is gone, and once made again
        std::string untouched_sql;            // "1" while the row made again is as it was made
    };
    const std::string watcher = "INSERT INTO traffic_watchers (label, family, direction, protocol, source_ip, target_port, "
                                "enabled, last_packets, last_bytes, total_packets, total_bytes, current_bps, created_at_unix, "
                                "updated_at_unix) VALUES ('Watch', 'ipv4', 'in', 'tcp', '', 443, 1, 0, 0, 0, 0, 0, 1, 1);";
    const std::string limit = "INSERT INTO speed_limits (interface_name, protocol, port, rate_value, rate_unit, enabled, "
                              "applied, last_status, created_at_unix, updated_at_unix) "
                              "VALUES ('lo', 'tcp', 443, 10, 'mbit', 1, 0, '', 1, 1);";
    const std::string forward = "INSERT INTO port_forward_rules (label, family, protocol, listen_port, target_host, "
                                "target_port, enabled, last_status, created_at_unix, updated_at_unix) "
                                "VALUES ('Forward', 'ipv4', 'tcp', 8080, '192.0.2.1', 80, 1, '', 1, 1);";
    const std::string source = "INSERT INTO source_ip_rules (label, family, destination_ip, source_ip, enabled, "
                               "last_status, created_at_unix, updated_at_unix) "
                               "VALUES ('Source', 'ipv4', '192.0.2.9', '192.0.2.10', 1, '', 1, 1);";
    const std::string target = "INSERT INTO backup_targets (label, protocol, endpoint, created_at_unix, updated_at_unix) "
                               "VALUES ('Store', 'ftp', 'ftp.example', 1, 1);";
    const std::string job = "INSERT INTO backup_jobs (label, source_paths_json, created_at_unix, updated_at_unix) "
                            "VALUES ('Nightly', '[\"/etc\"]', 1, 1);";
    const std::string monitor = "INSERT INTO checks (check_id, label, kind, enabled, public_visible, check_json, "
                                "created_at_unix, updated_at_unix) VALUES ('web', 'Web', 'icmp', 1, 1, "
                                "'{\"kind\":\"icmp\",\"id\":\"web\",\"target\":\"h\"}', 1, 1);";
    const std::string folder = "DELETE FROM monitor_folders; INSERT INTO monitor_folders (name, logo_url, logo_shape, created_at_unix, updated_at_unix) "
                               "VALUES ('EU', '/eu.png', 'rounded', 1, 1);";
    const auto id_row = [&](std::string name, std::string page, std::string action, std::string table, const std::string& insert) {
        return RowCase{name, page, action, "", {}, insert, sql("DELETE FROM " + table + ";"), sql(insert), "delete_gone",
                       "delete_gone", "SELECT COUNT(*) FROM " + table};
    };
    const std::vector<RowCase> cases = {
        {"folder delete", "/admin/folders?lang=en", "/admin/folders/delete", "value=\"EU\"", {}, folder,
         folder_post("/admin/folders/delete", {{"folder_name", "EU"}}), folder_post("/admin/folders/save", {{"folder_name", "EU"}}),
         "folder_delete_gone", "folder_delete_gone", "SELECT COUNT(*) FROM monitor_folders WHERE name = 'EU'"},
        {"folder edit", "/admin/folders?lang=en", "/admin/folders/save", "name=\"original_folder_name\" value=\"EU\"",
         {{"folder_logo_url", "/stale.png"}}, folder,
         folder_post("/admin/folders/delete", {{"folder_name", "EU"}}), folder_post("/admin/folders/save", {{"folder_name", "EU"}}),
         "folder_edit_gone", "folder_edit_gone", "SELECT COUNT(*) FROM monitor_folders WHERE name = 'EU' AND logo_url = ''"},
        {"monitor delete", "/admin/monitors?lang=en", "/admin/checks/delete", "value=\"web\"", {}, monitor,
         sql("DELETE FROM checks;"), sql(monitor), "delete_gone", "monitor_delete_gone", "SELECT COUNT(*) FROM checks"},
        id_row("traffic watcher", "/admin/enterprise?lang=en", "/admin/traffic-watchers/delete", "traffic_watchers", watcher),
        id_row("speed limit", "/admin/enterprise?lang=en", "/admin/speed-limits/delete", "speed_limits", limit),
        id_row("forward", "/admin/forwarding?lang=en", "/admin/forward-rules/delete", "port_forward_rules", forward),
        id_row("source address", "/admin/source-ip?lang=en", "/admin/source-ip/delete", "source_ip_rules", source),
        id_row("backup target", "/admin/backups?lang=en", "/admin/backups/target/delete", "backup_targets", target),
        id_row("backup job", "/admin/backups?lang=en", "/admin/backups/job/delete", "backup_jobs", job),
    };
    for (const RowCase& row : cases) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(execute_sql(context.db_path, row.setup_sql));
        FormCase form;
        form.page = row.page;
        form.action = row.action;
        form.marker = row.marker;
        PageForm stale = open(kTabOne, form);
        for (const auto& [name, value] : row.typed) stale.set(name, value);

        row.delete_meanwhile();
        EXPECT_EQ(post(kTabOne, row.action, stale.fields), NoticeKind::Error) << last_flash;
        EXPECT_EQ(last_flash, row.gone_flash);
        EXPECT_EQ(scalar(row.untouched_sql), "0") << "nothing is made again";

        row.make_again_meanwhile();
        EXPECT_EQ(post(kTabOne, row.action, stale.fields), NoticeKind::Error) << last_flash;
        EXPECT_EQ(last_flash, row.taken_flash);
        EXPECT_EQ(scalar(row.untouched_sql), "1") << "the row made since stays as it was made";
    }

    // A backup job picking a target deleted (and one like it made) since its page was drawn is not
    // stored pointing at nothing.
    ASSERT_TRUE(execute_sql(context.db_path, "DELETE FROM backup_jobs; DELETE FROM backup_targets;" + target));
    FormCase jobs;
    jobs.page = "/admin/backups?lang=en";
    jobs.action = "/admin/backups/job/save";
    PageForm job_form = open(kTabOne, jobs);
    job_form.set("label", "Nightly");
    job_form.set("source_paths", "/etc");
    job_form.set("target_ids", scalar("SELECT id FROM backup_targets"));
    ASSERT_TRUE(execute_sql(context.db_path, "DELETE FROM backup_targets;" + target));
    EXPECT_EQ(post(kTabOne, jobs.action, job_form.fields), NoticeKind::Error) << last_flash;
    EXPECT_EQ(last_flash, "backup_job_target_gone");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM backup_jobs"), "0");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM backup_job_targets"), "0");
    job_form.set("target_ids", scalar("SELECT id FROM backup_targets"));
    EXPECT_EQ(post(kTabOne, jobs.action, job_form.fields), NoticeKind::Success) << last_flash;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM backup_job_targets"), "1");
}

}  // namespace
}  // namespace castellavor
