// The notifications, sockets and panel-settings bodies.
#include "views/notifications_section.hpp"
#include "views/panel_settings_section.hpp"
#include "views/sockets_section.hpp"

#include "storage/settings.hpp"

#include "support/text_checks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace castellavor {
namespace {

using testing::contains;

// Counts the places where part begins, moving on by one character after each hit, so overlapping
// matches count too: "aa" is found twice in "aaa". The markup fragments counted in these tests
// cannot overlap themselves.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
    return found;
}

// Starts from the default settings, so each test overrides only the values it looks for.
AdminPageModel model_with_settings() {
    AdminPageModel model;
    model.settings = default_settings();
    return model;
}

TEST(NotificationsSection, NeverShowsTheStoredSecrets) {
    AdminPageModel model = model_with_settings();
    // The token and the password are distinctive strings that nothing else on the page would
    // contain, so finding either one proves that a stored secret was written out.
    model.settings.telegram_bot_token = "999:TOKEN-IN-STORE";
    model.settings.telegram_socks5_password = "PASS-IN-STORE";
    // An unescaped quote would end the value attribute early, so the page must turn it into
    // &quot;.
    model.settings.telegram_socks5_host = "proxy\"host";
    model.settings.telegram_failure_threshold = 7;
    model.settings.telegram_socks5_port = 9050;
    const std::string page = render_notifications_section(model, UiLanguage::English, "/admin/notifications?lang=en");
    EXPECT_FALSE(contains(page, "TOKEN-IN-STORE"));
    EXPECT_FALSE(contains(page, "PASS-IN-STORE"));
    EXPECT_TRUE(contains(page, "value=\"proxy&quot;host\""));
    EXPECT_TRUE(contains(page, "name=\"telegram_failure_threshold\" min=\"1\" value=\"7\""));
    EXPECT_TRUE(contains(page, "max=\"65535\" value=\"9050\""));
    // Each of the four hidden fields must carry the address passed to the renderer. The whole tag
    // is compared, so a changed attribute order lowers the count.
    EXPECT_EQ(count(page, "<input type=\"hidden\" name=\"return_to\" value=\"/admin/notifications?lang=en\">"), 4u);
    for (const std::string action : {"/admin/notifications/test-bot", "/admin/notifications/test-socks",
                                     "/admin/notifications/test"})
        EXPECT_TRUE(contains(page, "action=\"" + action + "\"")) << action;
}

TEST(SocketsSection, RowsByTheirFlags) {
    AdminPageModel model = model_with_settings();
    // No sockets are set yet, so the table holds one placeholder cell that spans its six columns.
    const std::string empty = render_sockets_section(model, UiLanguage::English, "/admin/sockets?lang=en");
    EXPECT_TRUE(contains(empty, "<td class=\"empty-cell\" colspan=\"6\">No socket entry is available right now.</td>"));

    // The rows are filled by position, and the last four values are all flags, so swapping those
    // members would compile and change the meaning. With only the last one set the row is
    // protected. The first three together give sshd three control forms, the second alone gives
    // sleep one, and none leaves the udp row without a form.
    model.socket_inventory = {
        {"tcp", "LISTEN", "0.0.0.0:6060", "0.0.0.0:*", "castellavor_node", "10", "castellavor-node.service", 6060,
         false, false, false, true},
        {"tcp", "LISTEN", "0.0.0.0:22", "0.0.0.0:*", "sshd", "812", "ssh.service", 22, true, true, true, false},
        {"tcp", "LISTEN", "127.0.0.1:9", "0.0.0.0:*", "sleep", "900", "", 9, false, true, false, false},
        {"udp", "UNCONN", "0.0.0.0:5", "0.0.0.0:*", "", "", "", 5, false, false, false, false},
    };
    const std::string page = render_sockets_section(model, UiLanguage::Persian, "/admin/sockets?lang=fa");
    EXPECT_EQ(count(page, "<tr class=\"socket-row socket-row--protected\">"), 1u);
    EXPECT_TRUE(contains(page, "<span class=\"pill socket-guard-pill\">Vantorel</span>"));
    EXPECT_EQ(count(page, "action=\"/admin/socket-control\""), 4u);  // three for sshd, one for sleep
    EXPECT_TRUE(contains(page, "<button type=\"submit\" class=\"ghost\">ری\u200cاستارت</button>"));
    EXPECT_TRUE(contains(page, "فرآیند مستقیم / بدون systemd"));
    EXPECT_TRUE(contains(page, "برای این ردیف فقط مشاهده در دسترس است."));
    // An empty field is shown as a dash; the udp row has no process, pid or service.
    EXPECT_TRUE(contains(page, "<div class=\"table-primary\"><bdi>-</bdi></div>"));
}

TEST(PanelSettingsSection, PresetPickerAndAccessForm) {
    EXPECT_EQ(active_theme_preset("#22C55E", "#16A34A", "#06110A"), "green_night");
    // Letter case is ignored in the comparison, as the line above shows, but spaces are not
    // trimmed: one leading space is enough to turn a known preset into custom.
    EXPECT_EQ(active_theme_preset(" #22c55e", "#16a34a", "#06110a"), "custom");
    // Two of the three colours still belong to the green preset. One differing colour makes the
    // choice custom, and then no palette card may be marked active.
    const std::string custom = render_theme_preset_picker("#000000", "#16a34a", "#06110a", UiLanguage::English);
    EXPECT_TRUE(contains(custom, "<option value=\"custom\" selected>Custom</option>"));
    EXPECT_FALSE(contains(custom, "is-active"));

    AdminPageModel model = model_with_settings();
    model.admin_username = "ad\"min";
    model.settings.primary_color = "#38BDF8";
    model.settings.secondary_color = "#0ea5e9";
    model.settings.background_color = "#07111b";
    // The port is the text after the last colon, so the colons inside [::] do no harm, and a text
    // without a colon is read whole. An empty port and 70000, which is above 65535, both fall back
    // to 6060.
    for (const auto& [bind, port] : std::vector<std::pair<std::string, std::string>>{
             {"[::]:8443", "8443"}, {"0.0.0.0:", "6060"}, {"0.0.0.0:70000", "6060"}, {"7000", "7000"}}) {
        model.settings.bind_addr = bind;
        const std::string page = render_panel_settings_section(model, UiLanguage::English, "");
        EXPECT_TRUE(contains(page, "name=\"listen_port\" value=\"" + port + "\"")) << bind;
    }
    const std::string page = render_panel_settings_section(model, UiLanguage::Persian, "server { }");
    EXPECT_TRUE(contains(page, "value=\"ad&quot;min\""));
    EXPECT_TRUE(contains(page, "data-background=\"#07111b\" selected>آبی اقیانوسی</option>"));
    // Exactly one card is active although the primary colour was stored in capitals.
    EXPECT_EQ(count(page, "palette-card is-active"), 1u);
    EXPECT_TRUE(contains(page, "<pre class=\"code-block\">server { }</pre>"));
    EXPECT_EQ(count(page, "value=\"/admin/panel-settings?lang=fa\""), 2u);
    // The field for a new password must not come prefilled.
    EXPECT_FALSE(contains(page, "name=\"new_password\" value"));
}

}  // namespace
}  // namespace castellavor
