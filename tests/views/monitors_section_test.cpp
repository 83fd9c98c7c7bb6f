#include "views/monitors_section.hpp"

#include "views/admin_section_bodies.hpp"
#include "views/html.hpp"

#include "support/text_checks.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::contains;
using testing::count_of;

StoredCheck stored(const std::string& id, const std::string& kind, const std::string& json) {
    StoredCheck check;
    check.check_id = id;
    check.label = "Label " + id;
    check.kind = kind;
    check.enabled = true;
    check.check_json = json;
    return check;
}

std::string tcp_json(const std::string& id, int interval) {
    return R"({"kind":"tcp","id":")" + id + R"(","target":"h","port":80,"interval_secs":)" + std::to_string(interval) + "}";
}

CheckResult result(const std::string& id, CheckStatus status, const std::string& message) {
    CheckResult value;
    value.id = id;
    value.status = status;
    value.message = message;
    value.observed_at_unix = 1700000000;
    return value;
}

// The table row of one check id.
std::string row_of(const std::string& page, const std::string& id) {
    const std::size_t code = page.find("<code>" + id + "</code>");
    if (code == std::string::npos) return {};
    const std::size_t start = page.rfind("<tr>", code);
    return page.substr(start, page.find("</tr>", code) + 5 - start);
}

TEST(MonitorsSection, RowsShowIntervalStatusLatencyEndpointAndTime) {
    AdminPageModel model;
    model.checks = {stored("fast", "tcp", tcp_json("fast", 5)), stored("zero", "tcp", tcp_json("zero", 0)),
                    stored("slow", "tcp", tcp_json("slow", 300)), stored("bad", "tcp", "{not json")};
    CheckResult up = result("fast", CheckStatus::up, "connected");
    up.latency_ms = 42;
    up.endpoint = "203.0.113.7:443";
    model.latest_results = {up, result("slow", CheckStatus::degraded, "slow <reply>")};
    const std::string page = render_monitors_section(model, UiLanguage::English, "<form id=\"builderMarkup\"></form>");

    const std::string fast = row_of(page, "fast");
    EXPECT_TRUE(contains(fast, "<td class=\"whole-cell\">10s</td>")) << fast;
    EXPECT_TRUE(contains(fast, "<span class=\"status-chip up\">Up</span>"));
    EXPECT_TRUE(contains(fast, "<td class=\"whole-cell\"><bdi>42 ms</bdi></td>"));  // "ms 42" on a Persian page otherwise
    EXPECT_TRUE(
        contains(fast, "<td class=\"address-cell\"><bdi class=\"address\">203.0.113.7:443</bdi></td><td><time datetime=\"2023-11-14T22:13:20Z\" dir=\"ltr\"><span>2023-11-14</span> <span>22:13 UTC</span></time></td>"));
    EXPECT_TRUE(contains(row_of(page, "zero"), "<td class=\"whole-cell\">10s</td>"));
    const std::string slow = row_of(page, "slow");
    EXPECT_TRUE(contains(slow, "<td class=\"whole-cell\">300s</td>"));
    EXPECT_TRUE(contains(slow, "<span class=\"status-chip degraded\">Degraded</span>"));
    EXPECT_TRUE(contains(slow, "<td class=\"whole-cell\">-</td><td class=\"message-cell\"><bdi class=\"node-text\">slow &lt;reply&gt;</bdi></td>"
                               "<td class=\"address-cell\">-</td><td><time datetime=\"2023-11-14T22:13:20Z\" dir=\"ltr\"><span>2023-11-14</span> <span>22:13 UTC</span></time></td>"));
    const std::string bad = row_of(page, "bad");
    EXPECT_TRUE(contains(bad, "<td class=\"whole-cell\">60s</td>"));
    EXPECT_TRUE(contains(bad, "<span class=\"status-chip pending\">Pending</span>"));
    EXPECT_TRUE(contains(bad, "<td class=\"whole-cell\">-</td><td class=\"message-cell\">Waiting for the first sample</td>"
                              "<td class=\"address-cell\">-</td><td>-</td>"));
    // Nine cells a row, nine header cells.
    EXPECT_EQ(count_of(fast, "<td"), 9u);
    EXPECT_TRUE(contains(page, "<th>Monitor</th><th>Kind</th><th>Interval</th><th>Status</th><th>Latency</th>"
                               "<th>Message</th><th>Endpoint</th><th>Time</th><th>Actions</th>"));
    EXPECT_TRUE(contains(page, "<form id=\"builderMarkup\"></form>"));
}

// A long endpoint may take lines, but only after its separators: never inside a group of an
// address or a host name's label. A label too long for any column is cut, its whole value the title.
TEST(MonitorsSection, LongEndpointsBreakOnlyAfterTheirSeparators) {
    struct Case {
        std::string endpoint;
        std::string markup;
    };
    const Case cases[] = {
        {"203.0.113.254:51820", "<bdi class=\"address\">203.0.113.254:51820</bdi>"},
        {"[2001:db8:85a3::8a2e:370:7334]:443",
         "<bdi class=\"address address--wraps\">[2001:<wbr>db8:<wbr>85a3::<wbr>8a2e:<wbr>370:<wbr>7334]:<wbr>443</bdi>"},
        {"edge-gateway-01.example.net",
         "<bdi class=\"address address--wraps\">edge-<wbr>gateway-<wbr>01.<wbr>example.<wbr>net</bdi>"},
        {"averyveryverylonglabelwithoutbreaks.example.net",
         "<bdi class=\"address address--wraps\" title=\"averyveryverylonglabelwithoutbreaks.example.net\">"
         "<span class=\"address__long\">averyveryverylonglabelwithoutbreaks.</span><wbr>example.<wbr>net</bdi>"},
        {"<b>&co.example.org", "<bdi class=\"address\">&lt;b&gt;&amp;co.example.org</bdi>"},
    };
    for (const Case& c : cases) {
        AdminPageModel model;
        model.checks = {stored("edge", "tcp", tcp_json("edge", 60))};
        CheckResult down = result("edge", CheckStatus::down, "tcp connect failed: Network is unreachable");
        down.endpoint = c.endpoint;
        model.latest_results = {down};
        const std::string row = row_of(render_monitors_section(model, UiLanguage::English, ""), "edge");
        EXPECT_TRUE(contains(row, "<td class=\"address-cell\">" + c.markup + "</td>")) << row;
    }
}

// A tunnel being taken down in the background: on the row of the monitor that replaced it, or
// on a row of its own once the monitor is deleted, until it is done; a failure shows its error.
TEST(MonitorsSection, ThePersianPageReadsTheProbesSentencesInPersianTheEnglishPageAsStored) {
    const std::string stored_message =
        "curl request failed: curl: (7) Failed to connect to 203.0.113.9 port 443 after 3 ms: Couldn't connect to server";
    AdminPageModel model;
    model.checks = {stored("web", "http", R"({"kind":"http","id":"web","interval_secs":30})")};
    model.latest_results = {result("web", CheckStatus::down, stored_message)};
    const std::string persian = row_of(render_monitors_section(model, UiLanguage::Persian, ""), "web");
    EXPECT_TRUE(contains(persian, "<td class=\"message-cell\"><bdi class=\"node-text\">درخواست curl انجام نشد: \u2068curl: (7) Failed to "
                                  "connect to 203.0.113.9 port 443 after 3 ms: Couldn&#39;t connect to server\u2069</bdi></td>"))
        << persian;
    const std::string english = row_of(render_monitors_section(model, UiLanguage::English, ""), "web");
    EXPECT_TRUE(contains(english, "<td class=\"message-cell\"><bdi class=\"node-text\">curl request failed: curl: (7) Failed to connect"))
        << english;
}

TEST(MonitorsSection, TunnelRemovalsShowUntilTheyAreDone) {
    AdminPageModel model;
    model.checks = {stored("renamed", "tunnel", R"({"kind":"tunnel","id":"renamed","protocol":"tun"})")};
    model.latest_results = {result("renamed", CheckStatus::up, "tunnel up")};
    model.tunnel_removals = {{"old-id", "renamed", "Renamed", 5, std::nullopt, true},
                             {"gone", "gone", "Gone <tun>", 6, std::nullopt, true},
                             {"broken", "broken", "Broken", 7, std::string("failed to remove tunnel interface x: busy"), false}};
    const std::string page = render_monitors_section(model, UiLanguage::English, "");
    const std::string renamed = row_of(page, "renamed");
    EXPECT_TRUE(contains(renamed, "<span class=\"status-chip pending\">Removing tunnel</span>")) << renamed;
    EXPECT_TRUE(contains(renamed, "Its previous tunnel is being taken down in the background."));
    EXPECT_FALSE(contains(renamed, "tunnel up"));
    const std::string gone = row_of(page, "gone");
    EXPECT_TRUE(contains(gone, "<bdi>Gone &lt;tun&gt;</bdi>")) << gone;
    EXPECT_TRUE(contains(gone, "The tunnel of this deleted monitor is being taken down in the background."));
    EXPECT_FALSE(contains(gone, "/admin/checks/delete"));
    EXPECT_EQ(count_of(gone, "<td"), 9u);
    const std::string broken = row_of(page, "broken");
    EXPECT_TRUE(contains(broken, "<span class=\"status-chip down\">Tunnel removal failed</span>")) << broken;
    EXPECT_TRUE(contains(broken, "<bdi class=\"node-text\">failed to remove tunnel interface x: busy</bdi>"));
    EXPECT_FALSE(contains(page, "No monitors have been created yet."));

    model.checks.clear();
    const std::string persian = render_monitors_section(model, UiLanguage::Persian, "");
    EXPECT_TRUE(contains(persian, "در حال برچیدن تونل"));
    EXPECT_FALSE(contains(persian, "هنوز مانیتوری ثبت نشده است."));
    // The teardown's error in Persian, the system's word kept as it came.
    EXPECT_TRUE(contains(persian, "<bdi class=\"node-text\">اینترفیس تونل \u2068x\u2069 برداشته نشد: \u2068busy\u2069</bdi>"))
        << persian;
}

TEST(MonitorsSection, LaterResultOfOneIdWinsAndStrangersAreNotShown) {
    AdminPageModel model;
    model.checks = {stored("a", "tcp", tcp_json("a", 60))};
    model.latest_results = {result("a", CheckStatus::down, "first"), result("unknown-id", CheckStatus::up, "stranger"),
                            result("a", CheckStatus::up, "second")};
    const std::string page = render_monitors_section(model, UiLanguage::English, "");
    EXPECT_TRUE(contains(row_of(page, "a"), "<bdi class=\"node-text\">second</bdi>"));
    EXPECT_FALSE(contains(page, "first"));
    EXPECT_FALSE(contains(page, "stranger"));
    EXPECT_FALSE(contains(page, "unknown-id"));
}

TEST(MonitorsSection, DiagnosticsButtonOnlyForTunnelsInAnyCase) {
    AdminPageModel model;
    const std::string tunnel = R"({"kind":"tunnel","id":"X","protocol":"gre","outer_remote":"198.51.100.2"})";
    model.checks = {stored("t1", "Tunnel", tunnel), stored("t2", "TUNNEL", tunnel), stored("t3", "tunnel", tunnel),
                    stored("v", "v2ray", R"({"kind":"v2ray","id":"v","proxy_type":"socks5"})")};
    const std::string page = render_monitors_section(model, UiLanguage::English, "");
    for (const char* id : {"t1", "t2", "t3"}) {
        const std::string row = row_of(page, id);
        EXPECT_TRUE(contains(row, "<button type=\"button\" class=\"ghost ghost--icon\" data-open-tunnel-diagnostics=\"1\" "
                                  "data-check-id=\"" + std::string(id) + "\" data-check-label=\"Label " + id +
                                      "\" title=\"Live tunnel ping and speed test\" aria-label=\"Live tunnel ping and "
                                      "speed test\"><svg viewBox=\"0 0 24 24\" fill=\"none\" aria-hidden=\"true\">"))
            << row;
    }
    EXPECT_FALSE(contains(row_of(page, "v"), "data-open-tunnel-diagnostics"));
    EXPECT_TRUE(contains(row_of(page, "t1"), "<td class=\"whole-cell\">Tunnel</td>"));
    EXPECT_TRUE(contains(row_of(page, "v"), "<td class=\"whole-cell\">V2Ray</td>"));
}

TEST(MonitorsSection, FolderLineOnlyForANonBlankGroupKeptAsStored) {
    AdminPageModel model;
    model.checks = {stored("blank", "tcp", tcp_json("blank", 60)), stored("word", "tcp", tcp_json("word", 60))};
    model.checks[0].display_group = "   ";
    model.checks[1].display_group = " Europe & Co ";
    const std::string page = render_monitors_section(model, UiLanguage::English, "");
    EXPECT_FALSE(contains(row_of(page, "blank"), "Folder:"));
    EXPECT_TRUE(contains(row_of(page, "word"), "<div class=\"table-secondary\">Folder: <bdi> Europe &amp; Co </bdi></div>"));
    const std::string persian = render_monitors_section(model, UiLanguage::Persian, "");
    EXPECT_TRUE(contains(row_of(persian, "word"), "پوشه: <bdi> Europe &amp; Co </bdi>"));
}

TEST(MonitorsSection, EditButtonCarriesMaskedDataAndEscapedQuotes) {
    AdminPageModel model;
    StoredCheck ftp = stored("f", "ftp",
                             R"({"kind":"ftp","id":"f","target":"h \"q\" 'a'","username":"demo","password":"ftp-pw-9"})");
    ftp.label = "He said \"hi\" & 'bye'";
    ftp.public_visible = false;
    ftp.db_id = 7;
    ftp.updated_at_unix = 1234;
    model.checks = {ftp};
    const std::string page = render_monitors_section(model, UiLanguage::English, "");
    const std::string row = row_of(page, "f");
    EXPECT_FALSE(contains(page, "ftp-pw-9"));
    const std::regex edit("data-edit-check=\"([^\"]*)\" data-edit-label=\"([^\"]*)\" data-edit-enabled=\"1\" "
                          "data-edit-public=\"0\" data-edit-row=\"7\" data-edit-stamp=\"" + check_row_stamp(ftp) +
                          "\">Edit</button>");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(row, match, edit)) << row;
    EXPECT_EQ(match[2].str(), escape_html(ftp.label));
    // The script reads the attribute back to the masked definition.
    std::string json = match[1].str();
    for (const auto& [entity, text] : {std::pair{"&quot;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"},
                                       {"&amp;", "&"}}) {
        for (std::size_t at = json.find(entity); at != std::string::npos; at = json.find(entity, at + 1))
            json.replace(at, std::string(entity).size(), text);
    }
    const nlohmann::json value = nlohmann::json::parse(json);
    EXPECT_TRUE(value["password"].is_null());
    EXPECT_EQ(value["target"], "h \"q\" 'a'");
    EXPECT_EQ(value["username"], "demo");
}

TEST(MonitorsSection, UnreadableDefinitionPutsNothingRawIntoThePage) {
    AdminPageModel model;
    model.checks = {stored("broken", "ftp", R"({"kind":"ftp","id":"broken","password":"raw-secret-1")")};
    const std::string page = render_monitors_section(model, UiLanguage::English, "");
    EXPECT_FALSE(contains(page, "raw-secret-1"));
    EXPECT_FALSE(contains(page, "&quot;kind&quot;"));
    const std::string row = row_of(page, "broken");
    EXPECT_TRUE(contains(row, "data-edit-check=\"\" data-edit-label=\"Label broken\""));
    EXPECT_TRUE(contains(row, "<td class=\"whole-cell\">60s</td>"));
    EXPECT_TRUE(contains(row, "data-open-analytics=\"1\" data-check-id=\"broken\""));
}

TEST(MonitorsSection, DeleteFormPostsTheIdWithTheMonitorsReturnPath) {
    AdminPageModel model;
    model.checks = {stored("d-1", "icmp", R"({"kind":"icmp","id":"d-1","target":"h"})")};
    model.checks[0].db_id = 3;  // the row it names, which a monitor taking the ID later never has
    const std::string english = render_monitors_section(model, UiLanguage::English, "");
    EXPECT_TRUE(contains(english, "<form method=\"post\" action=\"/admin/checks/delete\" onsubmit=\"return "
                                  "confirm('Delete this item?');\"><input type=\"hidden\" name=\"return_to\" "
                                  "value=\"/admin/monitors?lang=en\"><input type=\"hidden\" name=\"check_id\" "
                                  "value=\"d-1\"><input type=\"hidden\" name=\"row_id\" value=\"3\"><button "
                                  "type=\"submit\" class=\"ghost ghost--danger\">Delete</button></form>"));
    const std::string persian = render_monitors_section(model, UiLanguage::Persian, "");
    EXPECT_TRUE(contains(persian, "confirm('حذف شود؟')"));
    EXPECT_TRUE(contains(persian, "value=\"/admin/monitors?lang=fa\""));
    EXPECT_TRUE(contains(persian, ">ویرایش</button>"));
    EXPECT_TRUE(contains(persian, ">تحلیل</button>"));
}

TEST(MonitorsSection, NoMonitorsStillHasTheBuilderAndBothHiddenDialogs) {
    const AdminPageModel model;
    for (const UiLanguage language : {UiLanguage::English, UiLanguage::Persian}) {
        const std::string page = render_monitors_section(model, language, "<form id=\"monitorBuilder\"></form>");
        EXPECT_TRUE(page.starts_with("<section class=\"page-grid page-grid--admin\">"));
        EXPECT_TRUE(contains(page, "<form id=\"monitorBuilder\"></form>"));
        EXPECT_TRUE(contains(page, "<td class=\"empty-cell\" colspan=\"9\">" +
                                       std::string(language == UiLanguage::English
                                                       ? "No monitors have been created yet."
                                                       : "هنوز مانیتوری ثبت نشده است.") +
                                       "</td>"));
        EXPECT_TRUE(contains(page, "<div id=\"monitorAnalyticsModal\" class=\"dialog-shell\" hidden>"));
        EXPECT_TRUE(contains(page, "<div id=\"tunnelDiagnosticsModal\" class=\"dialog-shell\" hidden>"));
        EXPECT_EQ(count_of(page, "class=\"monitor-guide__step\""), 3u);
    }
}

TEST(MonitorsSection, DialogsCarryTheScriptHooks) {
    const std::string page = render_monitors_section(AdminPageModel{}, UiLanguage::English, "");
    for (const char* hook :
         {"data-range-preset=\"6h\">6H<", "data-range-preset=\"24h\">24H<", "data-range-preset=\"7d\">7D<",
          "data-range-preset=\"30d\">30D<", "data-range-preset=\"all\">All<", "id=\"analyticsFrom\"", "id=\"analyticsTo\"",
          "data-zoom-range=\"in\">Zoom In<", "data-zoom-range=\"out\">Zoom Out<", "id=\"analyticsApply\">Apply<",
          "id=\"analyticsExportCsv\">CSV<", "id=\"analyticsExportPdf\">PDF<", "id=\"analyticsExportXlsx\">XLSX<",
          "<div class=\"analytics-stat-grid\" id=\"analyticsStats\"></div>",
          "<svg id=\"analyticsChart\" viewBox=\"0 0 960 320\" role=\"img\" aria-label=\"monitor analytics chart\"></svg>",
          "id=\"analyticsChartEmpty\" class=\"empty-state\" hidden>No data has been captured for this range yet.<",
          "<th>Duration</th>", "<tbody id=\"analyticsRows\"></tbody>", "id=\"tunnelDiagRun\">Run Test Again<",
          "id=\"tunnelDiagMeta\"", "<div class=\"tunnel-speedometer\" id=\"tunnelDiagUploadGauge\">",
          "<div class=\"tunnel-speedometer\" id=\"tunnelDiagDownloadGauge\">",
          "<div class=\"tunnel-speedometer tunnel-speedometer--ping\" id=\"tunnelDiagPingGauge\">",
          "<strong id=\"tunnelDiagPingText\">-</strong><span>ms</span>", "<pre class=\"code-block small\" "
                                                                        "id=\"tunnelDiagUploadRaw\">-</pre>",
          "data-close-analytics=\"1\">Close<", "data-close-tunnel-diagnostics=\"1\">Close<"})
        EXPECT_TRUE(contains(page, hook)) << hook;
    const std::size_t upload = page.find("tunnel-meter-card--upload");
    const std::size_t download = page.find("tunnel-meter-card--download");
    const std::size_t ping = page.find("tunnel-meter-card--ping");
    EXPECT_TRUE(upload < download && download < ping);
}

TEST(MonitorsSection, SectionBodyDispatchDrawsTheBuilderFromTheModelAddresses) {
    AdminPageModel model;
    model.public_addresses = {{"eth0", "203.0.113.5", "inet", true}};
    const AdminSectionView view{model, UiLanguage::English, AdminSection::Monitors, "/admin/monitors?lang=en", "", ""};
    const std::string body = render_admin_section_body(view);
    EXPECT_TRUE(contains(body, "id=\"monitorBuilder\""));
    EXPECT_TRUE(contains(body, "<input type=\"hidden\" name=\"return_to\" value=\"/admin/monitors?lang=en\">"));
    EXPECT_TRUE(contains(body, "<option value=\"203.0.113.5\" data-interface=\"eth0\">"));
    EXPECT_TRUE(contains(body, "<option value=\"eth0\">eth0 - IPv4 / public</option>"));
}

}  // namespace
}  // namespace castellavor
