// The settings and access posts in process: which fields a post changes, presets, and what a
// port change rewrites.
#include "handlers/panel_settings_handlers.hpp"

#include "handlers/admin_login.hpp"
#include "handlers/admin_sessions.hpp"
#include "handlers/flash_notices.hpp"
#include "http/drawn_values.hpp"
#include "support/program_stand_ins.hpp"
#include "util/base64.hpp"
#include "web/panel_fixture.hpp"
#include "storage/settings.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

namespace castellavor {
namespace {

using testing::make_request;

TEST(PanelSettingsForm, AppliesOnlyThePostedFields) {
    AppSettings settings = default_settings();
    settings.public_title = "Kept";
    settings.telegram_bot_token = "stored-token";
    settings.telegram_failure_threshold = 3;
    settings.telegram_socks5_port = 1080;
    settings.dark_mode_default = true;
    apply_panel_settings_form({{"public_subtitle", "  Sub  "}, {"telegram_bot_token", "  "}, {"notes", ""}}, settings);
    EXPECT_EQ(settings.public_title, "Kept");
    EXPECT_EQ(settings.public_subtitle, "Sub");
    EXPECT_EQ(settings.telegram_bot_token, "stored-token");
    EXPECT_EQ(settings.notes, "");
    EXPECT_TRUE(settings.dark_mode_default);

    struct Case {
        TextMap form;
        std::string primary;
        UiLanguage language;
        std::uint32_t threshold;
        std::uint16_t port;
    };
    const std::vector<Case> cases = {
        {{{"theme_preset", " ocean_night "}, {"primary_color", "#111111"}}, "#38bdf8", UiLanguage::Persian, 3, 1080},
        {{{"theme_preset", "neon"}, {"primary_color", " #111111 "}}, "#111111", UiLanguage::Persian, 3, 1080},
        {{{"default_language", "EN"}, {"telegram_failure_threshold", "+5"}}, "#22c55e", UiLanguage::English, 5, 1080},
        {{{"default_language", "en "}, {"telegram_failure_threshold", "0"}}, "#22c55e", UiLanguage::Persian, 3, 1080},
        {{{"default_language", "de"}, {"telegram_failure_threshold", "abc"}, {"telegram_socks5_port", "9050"}},
         "#22c55e", UiLanguage::Persian, 3, 9050},
        {{{"telegram_socks5_port", "70000"}, {"telegram_failure_threshold", " 5"}}, "#22c55e", UiLanguage::Persian, 3, 1080},
    };
    for (const Case& c : cases) {
        AppSettings changed = clone_settings(settings);
        changed.default_language = UiLanguage::English;
        if (!c.form.contains("default_language")) changed.default_language = UiLanguage::Persian;
        apply_panel_settings_form(c.form, changed);
        EXPECT_EQ(changed.primary_color, c.primary);
        EXPECT_EQ(changed.default_language, c.language);
        EXPECT_EQ(changed.telegram_failure_threshold, c.threshold);
        EXPECT_EQ(changed.telegram_socks5_port, c.port);
    }
    AppSettings zero = default_settings();
    zero.telegram_failure_threshold = 0;
    apply_panel_settings_form({{"dark_mode_default", " yes"}}, zero);
    EXPECT_EQ(zero.telegram_failure_threshold, 1u);
    EXPECT_FALSE(zero.dark_mode_default);
}

class SettingsPost : public testing::PanelTest {
protected:
    // The flash of a settings post.
    std::string post(TextMap form) {
        auto settings = load_settings(context.db_path);
        EXPECT_TRUE(settings) << settings.error();
        const HttpResponse answer = handle_save_panel_settings(context, *settings,
                                                               make_request("POST", "/admin/settings", std::move(form)));
        const std::string location = testing::header_of(answer, "Location");
        return percent_decode(location.substr(location.find("flash=") + 6));
    }
    std::string stored(const std::string& key) { return scalar("SELECT value FROM settings WHERE key = '" + key + "'"); }
};

// What the page reads back must be what it can use: a colour it can draw, an address to write to,
// chat IDs the alerts reach. Each refusal names its field and stores nothing.
TEST_F(SettingsPost, RefusesWhatTheNodeCouldNotUseAndStoresNothingThen) {
    struct Case {
        std::string key, value, flash;
    };
    const std::vector<Case> cases = {
        {"contact_email", "support", "contact_email_invalid"},
        {"contact_email", "@example.com", "contact_email_invalid"},
        {"contact_email", "a@b@c", "contact_email_invalid"},
        {"contact_email", "first last@example.com", "contact_email_invalid"},
        {"contact_email", " ops@example.com ", "settings_saved"},
        {"contact_email", "root@localhost", "settings_saved"},
        {"contact_email", "", "settings_saved"},
        {"primary_color", "zzz", "color_invalid:primary_color"},
        {"secondary_color", "#abc", "color_invalid:secondary_color"},
        {"background_color", "rgb(1,2,3)", "color_invalid:background_color"},
        {"primary_color", "#A3E635", "settings_saved"},
        {"primary_color", "22c55e", "settings_saved"},  // read as the page reads it
        {"telegram_admin_chat_id", "12 34", "telegram_chat_id_invalid:12 34"},
        {"telegram_admin_chat_id", "111\n@channel", "telegram_chat_id_invalid:@channel"},
        {"telegram_admin_chat_id", "111\n99999999999999999999", "telegram_chat_id_invalid:99999999999999999999"},
        {"telegram_admin_chat_id", " 111 \r\n-1001234567890; +42,7\n\n", "settings_saved"},
        {"telegram_admin_chat_id", "", "settings_saved"},
        // Keys the access form stores too go by the same rules there.
        {"admin_base_url", "javascript:alert(1)", "admin_base_url_invalid"},
        {"admin_base_url", "https://panel.example.org/admin", "current_password_wrong"},
        {"bind_addr", "garbage", "bind_addr_invalid"},
        {"bind_addr", "0.0.0.0:0", "bind_addr_invalid"},
        {"bind_addr", "[nowhere]:6060", "bind_addr_invalid"},
        {"bind_addr", "[::]:7070", "settings_saved"},
        {"bind_addr", "localhost:7070", "settings_saved"},
    };
    for (const Case& c : cases) {
        const std::string before = stored(c.key);
        EXPECT_EQ(post({{c.key, c.value}, {"public_title", "title of " + c.value}}), c.flash) << c.key << "=" << c.value;
        if (c.flash != "settings_saved") {
            EXPECT_EQ(stored(c.key), before) << c.value;
            EXPECT_NE(stored("public_title"), "title of " + c.value) << "a refused post stores nothing";
        }
    }
    // A new admin address needs the current password, as on the access form.
    EXPECT_EQ(post({{"admin_base_url", "https://panel.example.org/admin"},
                    {"current_password", std::string(testing::kAdminPassword)}}),
              "settings_saved");
    EXPECT_EQ(stored("admin_base_url"), "https://panel.example.org/admin");
    // Both bad colours are named at once.
    EXPECT_EQ(post({{"primary_color", "x"}, {"background_color", "y"}}), "color_invalid:primary_color,background_color");
    // A value stored before these checks does not hold up a save that leaves it alone.
    ASSERT_TRUE(execute_sql(context.db_path, "UPDATE settings SET value = 'zzz' WHERE key = 'primary_color';"));
    EXPECT_EQ(post({{"public_title", "Fine"}, {"primary_color", "zzz"}}), "settings_saved");
    EXPECT_EQ(stored("public_title"), "Fine");
}

// Two pages drawn at once: each keeps what the other saved, and a value changed on both is the
// first one's, named in a warning.
TEST_F(SettingsPost, APageDrawnBeforeAnotherSaveKeepsThatSave) {
    ASSERT_EQ(post({{"public_title", "Old"}, {"contact_phone", "1"}}), "settings_saved");
    const std::string drawn = "drawn_values=" + form_url_encode("public_title=Old&contact_phone=1");
    const TextMap first = parse_urlencoded_form(drawn + "&public_title=New&contact_phone=1");
    const TextMap second = parse_urlencoded_form(drawn + "&public_title=Old&contact_phone=2");
    EXPECT_EQ(post(first), "settings_saved");
    EXPECT_EQ(post(second), "settings_saved");
    EXPECT_EQ(stored("public_title"), "New");
    EXPECT_EQ(stored("contact_phone"), "2");
    const TextMap third = parse_urlencoded_form(drawn + "&public_title=Third&contact_phone=1");
    EXPECT_EQ(post(third), "kept_newer_values:public_title");
    EXPECT_EQ(stored("public_title"), "New");
}

// The preset select is sent with every save; left as it was drawn, it changes no colour.
TEST_F(SettingsPost, AnUnchangedPresetKeepsColoursChangedElsewhere) {
    ASSERT_EQ(post({{"primary_color", "#22C55E"}, {"secondary_color", "#16a34a"}, {"background_color", "#06110a"}}),
              "settings_saved");
    const std::string colours = "primary_color=%2322C55E&secondary_color=%2316a34a&background_color=%2306110a";
    const std::string drawn = "drawn_values=" + form_url_encode("theme_preset=green_night&" + percent_decode(colours));
    ASSERT_EQ(post({{"theme_preset", "ocean_night"}}), "settings_saved");  // another page's preset
    EXPECT_EQ(post(parse_urlencoded_form(drawn + "&theme_preset=green_night&" + colours + "&public_title=T")),
              "settings_saved");
    EXPECT_EQ(stored("primary_color"), "#38bdf8");
    EXPECT_EQ(stored("public_title"), "T");
    // Chosen on this page, the preset sets its colours, whatever case the drawn ones were in.
    ASSERT_EQ(post({{"primary_color", "#22C55E"}, {"secondary_color", "#16a34a"}, {"background_color", "#06110a"}}),
              "settings_saved");
    EXPECT_EQ(post(parse_urlencoded_form(drawn + "&theme_preset=amber_night&" + colours)), "settings_saved");
    EXPECT_EQ(stored("primary_color"), "#f59e0b");
}

// The notifications form's post as a tab drawn with the SOCKS5 proxy `host`:`port` sends it: the
// Telegram fields as drawn (the password blank), then `changes`.
TextMap telegram_post(const std::string& host, const std::string& port, const TextMap& changes) {
    const std::vector<std::pair<std::string, std::string>> drawn{
        {"telegram_admin_chat_id", ""}, {"telegram_failure_threshold", "3"}, {"telegram_socks5_host", host},
        {"telegram_socks5_port", port}, {"telegram_socks5_username", "alerts"}};
    TextMap post(drawn.begin(), drawn.end());
    post["telegram_socks5_password"] = "";
    for (const auto& [name, value] : changes) post[name] = value;
    post["drawn_values"] = encode_drawn_values(drawn);
    return post;
}

// The SOCKS5 password stays with the proxy host it was typed for: another port on that host keeps
// it, another host clears it and says so, and a tab drawn before another one moved the proxy never
// sends a password to a host it was not typed for.
TEST_F(SettingsPost, TheProxyPasswordStaysWithTheHostItWasTypedFor) {
    const auto proxy = [&] {
        return stored("telegram_socks5_host") + ":" + stored("telegram_socks5_port") + " " +
               stored("telegram_socks5_password");
    };
    ASSERT_EQ(post(telegram_post("", "1080", {{"telegram_socks5_host", "10.9.9.9"}, {"telegram_socks5_password", "first-pw"}})),
              "settings_saved");
    // One tab: the port alone, then the host.
    EXPECT_EQ(post(telegram_post("10.9.9.9", "1080", {{"telegram_socks5_port", "1081"}})), "settings_saved");
    EXPECT_EQ(proxy(), "10.9.9.9:1081 first-pw");
    EXPECT_EQ(post(telegram_post("10.9.9.9", "1081", {{"telegram_socks5_host", "10.8.8.8"}})),
              "settings_saved_proxy_password_cleared");
    EXPECT_EQ(proxy(), "10.8.8.8:1081 ");
    for (const UiLanguage language : {UiLanguage::English, UiLanguage::Persian}) {
        const auto notice = admin_notice_for_flash("settings_saved_proxy_password_cleared", language);
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->kind, NoticeKind::Warning);
        EXPECT_NE(notice->text.find("SOCKS5"), std::string::npos) << notice->text;
    }

    // Two tabs drawn with the proxy at 10.9.9.9; the second moves it to 10.7.7.7 with a password
    // of its own.
    ASSERT_EQ(post({{"telegram_socks5_host", "10.9.9.9"}, {"telegram_socks5_port", "1080"},
                    {"telegram_socks5_password", "first-pw"}}),
              "settings_saved");
    EXPECT_EQ(post(telegram_post("10.9.9.9", "1080", {{"telegram_socks5_host", "10.7.7.7"},
                                                      {"telegram_socks5_password", "second-pw"}})),
              "settings_saved");
    // The first types a password for the 10.9.9.9 it shows, and a port: the port goes in, the
    // password does not go to 10.7.7.7.
    EXPECT_EQ(post(telegram_post("10.9.9.9", "1080", {{"telegram_socks5_port", "2000"},
                                                      {"telegram_socks5_password", "typed-for-old-host"}})),
              "kept_newer_values:telegram_socks5_password");
    EXPECT_EQ(proxy(), "10.7.7.7:2000 second-pw");
    const auto kept = admin_notice_for_flash("kept_newer_values:telegram_socks5_password", UiLanguage::Persian);
    ASSERT_TRUE(kept);
    EXPECT_NE(kept->text.find("رمز عبور SOCKS5"), std::string::npos) << kept->text;
    // Left blank there, the password stays with the host it was given for.
    EXPECT_EQ(post(telegram_post("10.9.9.9", "1080", {{"telegram_failure_threshold", "5"}})), "settings_saved");
    EXPECT_EQ(proxy(), "10.7.7.7:2000 second-pw");
    // A script's post, drawn from nothing, means the proxy it names.
    EXPECT_EQ(post({{"telegram_socks5_password", "scripted-pw"}}), "settings_saved");
    EXPECT_EQ(proxy(), "10.7.7.7:2000 scripted-pw");
    EXPECT_EQ(post({{"telegram_socks5_host", "10.6.6.6"}}), "settings_saved_proxy_password_cleared");
    EXPECT_EQ(proxy(), "10.6.6.6:2000 ");

    // One save that both keeps a value changed in another tab and moves the proxy to another host
    // says both.
    ASSERT_EQ(post({{"telegram_socks5_password", "sixth-pw"}, {"telegram_failure_threshold", "3"}}), "settings_saved");
    EXPECT_EQ(post(telegram_post("10.6.6.6", "2000", {{"telegram_failure_threshold", "7"}})), "settings_saved");
    const std::string both =
        post(telegram_post("10.6.6.6", "2000", {{"telegram_failure_threshold", "9"}, {"telegram_socks5_host", "10.5.5.5"}}));
    EXPECT_EQ(both, "kept_newer_values_secret_cleared:telegram_failure_threshold;telegram_socks5_password");
    EXPECT_EQ(proxy(), "10.5.5.5:2000 ");
    EXPECT_EQ(stored("telegram_failure_threshold"), "7");
    const auto english = admin_notice_for_flash(both, UiLanguage::English);
    ASSERT_TRUE(english);
    EXPECT_EQ(english->kind, NoticeKind::Warning);
    EXPECT_EQ(english->text,
              "Saved, except \u201cConsecutive Failure Threshold\u201d: it was changed elsewhere after this page was opened, and "
              "that change was kept. \u201cSOCKS5 Password\u201d was cleared, since it was given for another host; enter "
              "it again if the new host needs one.");
    const auto persian = admin_notice_for_flash(both, UiLanguage::Persian);
    ASSERT_TRUE(persian);
    EXPECT_NE(persian->text.find("\u00abرمز عبور SOCKS5\u00bb پاک شد"), std::string::npos) << persian->text;
}

// A PNG of one colour, as the page sends an upload.
std::string png_data_url(const testing::TempDir& dir, const std::string& colour) {
    const std::string path = dir.file(colour + ".png");
    const auto made = testing::run_checked(
        testing::kSystemPython,
        {"-c", "import sys\nfrom PIL import Image\nImage.new('RGBA', (40, 20), sys.argv[2]).save(sys.argv[1])\n", path,
         colour});
    EXPECT_TRUE(made.succeeded()) << made.stderr_bytes;
    return "data:image/png;base64," + encode_base64(testing::read_text_file(path));
}

// A new logo posted with a favicon that is refused, as an SVG the converter cannot read or one
// whose conversion takes too long: nothing is saved, the logo file included.
TEST_F(SettingsPost, ARefusedFaviconLeavesTheLogoAsItWas) {
    context.branding_dir = dir.file("branding");
    const std::string logo_path = dir.file("branding/logo.png");
    const testing::StandInDir stand_ins;
    // The system's converter, and one that stalls on a favicon.
    BrandingConverter converter;
    BrandingConverter stalling;
    stalling.python = stand_ins.add("python3", "#!/bin/sh\n[ \"$5\" = favicon ] && exec sleep 60\nexec " +
                                                   testing::kSystemPython + " \"$@\"\n");
    stalling.time_limit = std::chrono::seconds(2);
    const auto post_with = [&](TextMap form) {
        auto settings = load_settings(context.db_path);
        EXPECT_TRUE(settings) << settings.error();
        const HttpResponse answer =
            handle_save_panel_settings(context, *settings, make_request("POST", "/admin/settings", std::move(form)), converter);
        const std::string location = testing::header_of(answer, "Location");
        return percent_decode(location.substr(location.find("flash=") + 6));
    };
    ASSERT_EQ(post_with({{"logo_upload_data", png_data_url(dir, "red")}}), "settings_saved");
    const std::string red_logo = testing::read_text_file(logo_path);
    ASSERT_FALSE(red_logo.empty());
    EXPECT_EQ(stored("logo_url"), logo_path);

    const std::string svg = "data:image/svg+xml;base64," +
                            encode_base64("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"8\"/>");
    const std::string blue = png_data_url(dir, "blue");
    for (const auto& [favicon, flash] : std::vector<std::pair<std::string, std::string>>{
             {svg, "image_unreadable:mark.svg"}, {blue, "image_conversion_too_long:mark.svg"}}) {
        if (favicon == blue) converter = stalling;
        EXPECT_EQ(post_with({{"public_title", "Not saved"},
                             {"logo_upload_data", blue},
                             {"logo_upload_name", "blue.png"},
                             {"favicon_upload_data", favicon},
                             {"favicon_upload_name", "mark.svg"}}),
                  flash);
        EXPECT_EQ(testing::read_text_file(logo_path), red_logo) << flash;
        EXPECT_FALSE(std::filesystem::exists(dir.file("branding/favicon.ico"))) << flash;
        EXPECT_NE(stored("public_title"), "Not saved");
        EXPECT_EQ(stored("favicon_url"), "");
    }
    // Nothing waits beside the branding files either.
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(context.branding_dir))
        files.push_back(entry.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"logo.png"});
}

class AccessPost : public testing::PanelTest {
protected:
    HttpResponse post(TextMap form, std::string token = "") {
        auto settings = load_settings(context.db_path);
        EXPECT_TRUE(settings) << settings.error();
        TextMap cookies;
        if (!token.empty()) cookies.emplace(std::string(kAdminSessionCookie), token);
        HttpRequest request = make_request("POST", "/admin/access", std::move(form), cookies);
        request.client_address = client_address;
        return handle_save_admin_access(context, *settings, request, UiLanguage::English, [this] {
            ++restarts;
            return std::optional<std::string>();
        });
    }
    int restarts = 0;
    std::string client_address = "192.0.2.10";
};

TEST_F(AccessPost, APortChangeRewritesTheAddressesOfTheOldPortAndRestarts) {
    auto settings = load_settings(context.db_path);
    ASSERT_TRUE(settings);
    settings->bind_addr = "0.0.0.0:6060";
    settings->public_base_url = "http://203.0.113.5:6060/";
    settings->admin_base_url = "http://203.0.113.5:6060/admin";
    ASSERT_TRUE(save_settings(context.db_path, *settings));

    const HttpResponse same = post({{"admin_username", "admin"}, {"listen_port", "6060"}});
    EXPECT_EQ(testing::header_of(same, "Location"), "/admin/panel-settings?flash=access_saved");
    for (const std::string ignored : {"0", "70000"}) {
        post({{"admin_username", "admin"}, {"listen_port", ignored}});
        EXPECT_EQ(scalar("SELECT value FROM settings WHERE key = 'bind_addr'"), "0.0.0.0:6060");
    }
    EXPECT_EQ(restarts, 0);

    const HttpResponse moved = post({{"admin_username", "admin"}, {"listen_port", "7070"}});
    EXPECT_EQ(moved.status, 200);
    EXPECT_EQ(restarts, 1);
    EXPECT_NE(moved.body.find("http://203.0.113.5:7070/admin?lang=en&amp;flash=access_saved"), std::string::npos);
    EXPECT_EQ(scalar("SELECT value FROM settings WHERE key = 'bind_addr'"), "0.0.0.0:7070");
    EXPECT_EQ(scalar("SELECT value FROM settings WHERE key = 'public_base_url'"), "http://203.0.113.5:7070/");
    EXPECT_EQ(scalar("SELECT value FROM settings WHERE key = 'admin_base_url'"), "http://203.0.113.5:7070/admin");
}

// The admin address is set on the access form too, before a port change moves what reached the old
// port; the origin check and the restart page go by it, so it must be an http(s) address, and a
// new one needs the current password.
TEST_F(AccessPost, TheAdminAddressIsSetHereAndMovesWithThePort) {
    auto settings = load_settings(context.db_path);
    ASSERT_TRUE(settings);
    settings->bind_addr = "0.0.0.0:6060";
    settings->admin_base_url = "http://203.0.113.5:6060/admin";
    ASSERT_TRUE(save_settings(context.db_path, *settings));
    const auto stored = [&] { return scalar("SELECT value FROM settings WHERE key = 'admin_base_url'"); };

    struct Case {
        std::string posted;
        std::string flash;
        std::string stored;
    };
    const std::string current(testing::kAdminPassword);
    for (const Case& c : std::vector<Case>{
             {"not an address", "admin_base_url_invalid", "http://203.0.113.5:6060/admin"},
             {"ftp://panel.example.org/admin", "admin_base_url_invalid", "http://203.0.113.5:6060/admin"},
             {"javascript:alert(1)", "admin_base_url_invalid", "http://203.0.113.5:6060/admin"},
             {"https://", "admin_base_url_invalid", "http://203.0.113.5:6060/admin"},
             {" https://panel.example.org:8443/admin ", "access_saved", "https://panel.example.org:8443/admin"},
             {"HTTP://[2001:db8::5]:6060/admin", "access_saved", "HTTP://[2001:db8::5]:6060/admin"},
             {"", "access_saved", ""},
         }) {
        const HttpResponse answer = post({{"admin_username", "admin"}, {"listen_port", "6060"},
                                          {"admin_base_url", c.posted}, {"current_password", current}});
        EXPECT_EQ(testing::header_of(answer, "Location"), "/admin/panel-settings?flash=" + c.flash) << c.posted;
        EXPECT_EQ(stored(), c.stored) << c.posted;
    }
    // Without the current password, a new address is refused.
    for (const std::string typed : {"", "not it"})
        EXPECT_EQ(testing::header_of(post({{"admin_username", "admin"}, {"admin_base_url", "https://elsewhere.example/admin"},
                                           {"current_password", typed}}),
                                     "Location"),
                  "/admin/panel-settings?flash=current_password_wrong");
    EXPECT_EQ(stored(), "");
    // An unreadable address already stored does not block the rest of the form; a form without the
    // field keeps the stored one.
    ASSERT_TRUE(execute_sql(context.db_path, "UPDATE settings SET value = 'panel' WHERE key = 'admin_base_url';"));
    EXPECT_EQ(testing::header_of(post({{"admin_username", "admin"}, {"admin_base_url", "panel"}}), "Location"),
              "/admin/panel-settings?flash=access_saved");
    EXPECT_EQ(testing::header_of(post({{"admin_username", "admin"}, {"listen_port", "6060"}}), "Location"),
              "/admin/panel-settings?flash=access_saved");
    EXPECT_EQ(stored(), "panel");
    EXPECT_EQ(restarts, 0);

    // Typed with the old port and posted with a new one, it moves with the panel; behind a proxy it stays.
    const HttpResponse moved = post({{"admin_username", "admin"}, {"listen_port", "7070"},
                                     {"admin_base_url", "http://203.0.113.9:6060/admin"}, {"current_password", current}});
    EXPECT_EQ(moved.status, 200);
    EXPECT_EQ(stored(), "http://203.0.113.9:7070/admin");
    EXPECT_NE(moved.body.find("http://203.0.113.9:7070/admin?lang=en"), std::string::npos);
    post({{"admin_username", "admin"}, {"listen_port", "8080"}, {"admin_base_url", "https://panel.example.org/admin"},
          {"current_password", current}});
    EXPECT_EQ(stored(), "https://panel.example.org/admin");
    EXPECT_EQ(restarts, 2);
}

TEST_F(AccessPost, ANewPasswordKeepsOnlyThePostingSession) {
    ASSERT_TRUE(insert_admin_session(context.db_path, "mine", 1, 4102444800, 1));
    ASSERT_TRUE(insert_admin_session(context.db_path, "theirs", 1, 4102444800, 1));
    const std::string current(testing::kAdminPassword);
    const HttpResponse mismatch = post({{"admin_username", "admin"}, {"current_password", current},
                                        {"new_password", "a long one"}, {"confirm_password", "b long one"}},
                                       "mine");
    EXPECT_EQ(testing::header_of(mismatch, "Location"),
              "/admin/panel-settings?flash=new+password+and+confirmation+do+not+match");
    EXPECT_EQ(scalar("SELECT COUNT(*) AS n FROM admin_sessions"), "2");

    post({{"admin_username", "admin"}, {"current_password", current}, {"new_password", "n3w secret"},
          {"confirm_password", "n3w secret"}},
         "mine");
    EXPECT_EQ(admin_session_is_active(context.db_path, "mine", 2), true);
    EXPECT_EQ(admin_session_is_active(context.db_path, "theirs", 2), false);
}

// A password change needs the current password and a new one of at least 8 characters; a refused
// post changes neither the password, the name, the port nor anyone's session.
TEST_F(AccessPost, APasswordChangeNeedsTheCurrentPasswordAndEightCharacters) {
    ASSERT_TRUE(insert_admin_session(context.db_path, "mine", 1, 4102444800, 1));
    ASSERT_TRUE(insert_admin_session(context.db_path, "theirs", 1, 4102444800, 1));
    const std::string stored_hash = scalar("SELECT password_hash FROM admin_users");
    const std::string current(testing::kAdminPassword);
    struct Case {
        std::optional<std::string> current_password;
        std::string new_password;
        std::string flash;
    };
    const std::vector<Case> refused = {
        {std::nullopt, "n3w secret", "current_password_wrong"},
        {"", "n3w secret", "current_password_wrong"},
        {"c0rrect horse", "n3w secret", "current_password_wrong"},  // without its trailing blank
        {current, "seven77", "password_too_short"},
        {current, "       a", "password_too_short"},  // blanks at the ends do not count
        {current, "\u0631\u0645\u0632\u06f1\u06f2\u06f3\u06f4", "password_too_short"},  // 7 characters, 14 bytes
    };
    for (const Case& tried : refused) {
        TextMap form{{"admin_username", "renamed"}, {"listen_port", "7070"}, {"new_password", tried.new_password},
                     {"confirm_password", tried.new_password}};
        if (tried.current_password) form.emplace("current_password", *tried.current_password);
        const HttpResponse answer = post(std::move(form), "mine");
        EXPECT_EQ(testing::header_of(answer, "Location"), "/admin/panel-settings?flash=" + tried.flash)
            << tried.new_password;
        EXPECT_EQ(scalar("SELECT password_hash FROM admin_users"), stored_hash);
        EXPECT_EQ(scalar("SELECT username FROM admin_users"), "admin");
        EXPECT_EQ(admin_session_is_active(context.db_path, "theirs", 2), true);
    }
    EXPECT_EQ(restarts, 0);

    const std::string eight = "\u0631\u0645\u0632\u06f1\u06f2\u06f3\u06f4\u06f5";
    const HttpResponse changed = post({{"admin_username", "admin"}, {"current_password", current},
                                       {"new_password", eight}, {"confirm_password", eight}},
                                      "mine");
    EXPECT_EQ(testing::header_of(changed, "Location"), "/admin/panel-settings?flash=access_saved");
    const std::string new_hash = scalar("SELECT password_hash FROM admin_users");
    EXPECT_EQ(verify_admin_password(new_hash, eight).value_or(PasswordCheck::Mismatch), PasswordCheck::Match);
}

// A new user name needs the current password, as a new password does; the port alone, or the
// same name with blanks around it, does not.
TEST_F(AccessPost, AUserNameChangeNeedsTheCurrentPassword) {
    for (const std::optional<std::string>& typed :
         std::vector<std::optional<std::string>>{std::nullopt, "", "c0rrect horse", "not it at all"}) {
        TextMap form{{"admin_username", "renamed"}};
        if (typed) form.emplace("current_password", *typed);
        EXPECT_EQ(testing::header_of(post(std::move(form)), "Location"), "/admin/panel-settings?flash=current_password_wrong");
        EXPECT_EQ(scalar("SELECT username FROM admin_users"), "admin");
    }
    EXPECT_EQ(testing::header_of(post({{"admin_username", " admin "}}), "Location"),
              "/admin/panel-settings?flash=access_saved");
    EXPECT_EQ(testing::header_of(post({{"admin_username", "renamed"}, {"current_password", std::string(testing::kAdminPassword)}}),
                                 "Location"),
              "/admin/panel-settings?flash=access_saved");
    EXPECT_EQ(scalar("SELECT username FROM admin_users"), "renamed");
}

// Wrong current passwords are failed logins of the client's address: past the free ones the
// address must wait, on this form (even with the right password) and at the login, while another
// address is not slowed.
TEST_F(AccessPost, WrongCurrentPasswordsCountTowardTheLoginThrottle) {
    const std::string current(testing::kAdminPassword);
    for (int wrong = 0; wrong < 5; ++wrong)
        EXPECT_EQ(testing::header_of(post({{"admin_username", "renamed"}, {"current_password", "guess " + std::to_string(wrong)}}),
                                     "Location"),
                  "/admin/panel-settings?flash=current_password_wrong");
    // Told how many seconds are left of the 30 s the address waits.
    const std::string waiting =
        testing::header_of(post({{"admin_username", "renamed"}, {"current_password", current}}), "Location");
    EXPECT_TRUE(waiting.starts_with("/admin/panel-settings?flash=password_retry_later%3A")) << waiting;
    EXPECT_EQ(scalar("SELECT username FROM admin_users"), "admin");

    HttpRequest login = make_request("POST", "/admin/login", {{"username", "admin"}, {"password", current}});
    login.client_address = client_address;
    auto settings = load_settings(context.db_path);
    ASSERT_TRUE(settings);
    EXPECT_EQ(handle_admin_login(context, *settings, UiLanguage::English, login).status, 429);

    client_address = "192.0.2.11";
    EXPECT_EQ(testing::header_of(post({{"admin_username", "renamed"}, {"current_password", current}}), "Location"),
              "/admin/panel-settings?flash=access_saved");
    EXPECT_EQ(scalar("SELECT username FROM admin_users"), "renamed");
}

// A page drawn before another one moved the port or renamed the account sends those values back
// unchanged: they stay as the other page saved them, and no restart moves the port back.
TEST_F(AccessPost, APageDrawnBeforeAPortChangeLeavesThePortWhereItIs) {
    auto settings = load_settings(context.db_path);
    ASSERT_TRUE(settings);
    settings->bind_addr = "0.0.0.0:6060";
    ASSERT_TRUE(save_settings(context.db_path, *settings));
    const std::string drawn = form_url_encode("admin_username=admin&listen_port=6060");

    const HttpResponse moved = post(parse_urlencoded_form("drawn_values=" + drawn + "&admin_username=admin&listen_port=7070"));
    EXPECT_EQ(moved.status, 200);
    EXPECT_EQ(restarts, 1);
    TextMap rename = parse_urlencoded_form("drawn_values=" + drawn + "&admin_username=ops&listen_port=6060");
    rename.emplace("current_password", std::string(testing::kAdminPassword));
    const HttpResponse renamed = post(std::move(rename));
    EXPECT_EQ(testing::header_of(renamed, "Location"), "/admin/panel-settings?flash=access_saved");
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(scalar("SELECT value FROM settings WHERE key = 'bind_addr'"), "0.0.0.0:7070");
    EXPECT_EQ(scalar("SELECT username FROM admin_users"), "ops");

    // Changed on both pages: the first change stays, and the warning names it. Nothing changes, so
    // no current password is asked for.
    const HttpResponse both = post(parse_urlencoded_form("drawn_values=" + drawn + "&admin_username=root&listen_port=8080"));
    EXPECT_EQ(testing::header_of(both, "Location"), "/admin/panel-settings?flash=kept_newer_values%3Ausername%2Clisten_port");
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(scalar("SELECT value FROM settings WHERE key = 'bind_addr'"), "0.0.0.0:7070");
    EXPECT_EQ(scalar("SELECT username FROM admin_users"), "ops");
}

}  // namespace
}  // namespace castellavor
