// The network controls, source-IP and forwarding sections: cell values, empty tables, the
// interface choices and the forms' return paths.

#include "views/network_controls_section.hpp"
#include "views/routing_rule_sections.hpp"

#include "support/text_checks.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace castellavor {
namespace {

using testing::count_of;

// The cells of the first body row of the page's n-th table (0-based), isolating tags stripped.
std::vector<std::string> first_row_cells(const std::string& page, std::size_t table) {
    std::size_t at = 0;
    // Each search starts just past the tag found before (7 is the length of "<tbody>"), so table 1
    // takes two rounds and ends inside the second body. The page must hold that many tables.
    for (std::size_t i = 0; i <= table; ++i) at = page.find("<tbody>", at) + 7;
    const std::string row = page.substr(at, page.find("</tr>", at) - at);
    std::vector<std::string> cells;
    // The lazy group ends a cell at its own "</td>"; a greedy one would run on to the last cell of
    // the row and return a single match.
    const std::regex cell("<td[^>]*>(.*?)</td>");
    // The iterator refers to both the row and the regex without copying them, so both are named
    // locals that outlive the loop. Entities are left as they are, so callers compare escaped
    // text.
    for (auto it = std::sregex_iterator(row.begin(), row.end(), cell); it != std::sregex_iterator(); ++it)
        cells.push_back(std::regex_replace((*it)[1].str(), std::regex("<bdi[^>]*>|</bdi>"), ""));
    return cells;
}

// One watcher in an otherwise default model, so the same page also shows an empty speed limit
// table and a TCP limit form filled from defaults.
TEST(NetworkControlsSection, WatcherRowsAndDefaults) {
    AdminPageModel model;
    TrafficWatcher watcher;
    watcher.id = 7;
    // Markup as a label: the cell must hold it escaped, and the raw tag may appear nowhere on the
    // page.
    watcher.label = "<script>";
    watcher.family = "ipv4";
    watcher.direction = "input";
    watcher.protocol = "tcp";
    watcher.target_port = 443;
    // 1536 / 1024 gives the "1.5 KB" expected below. The speed is counted in bytes: 125000 * 8 =
    // 1000000 bits, shown as "1.0 Mbps".
    watcher.total_bytes = 1536;
    watcher.current_bps = 125000;
    watcher.last_status = "traffic watcher source IP must be an address, a network such as 198.51.100.0/24, or * for any";
    model.traffic_watchers = {watcher};
    const std::string page = render_network_controls_section(model, UiLanguage::English);
    auto cells = first_row_cells(page, 0);
    // A fatal check, because pop_back on an empty vector is undefined.
    ASSERT_EQ(cells.size(), 10u);
    cells.pop_back();  // the delete form
    EXPECT_EQ(cells, (std::vector<std::string>{"&lt;script&gt;", "ipv4", "input", "tcp", "*", "443", "1.5 KB",
                                               "1.0 Mbps", watcher.last_status}));
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    EXPECT_NE(page.find("name=\"watcher_id\" value=\"7\""), std::string::npos);
    // No speed limit: one row spanning seven columns.
    EXPECT_NE(page.find("<td colspan=\"7\" class=\"empty-cell\">No speed limit rule has been created yet.</td>"),
              std::string::npos);
    // No stored TCP limit: the model's defaults.
    EXPECT_NE(page.find("name=\"target_port\" min=\"1\" max=\"65535\" value=\"443\""), std::string::npos);
    EXPECT_NE(page.find("name=\"limit_per_ip\" min=\"1\" value=\"150\""), std::string::npos);
    EXPECT_NE(page.find("<option value=\"0\" selected>No</option>"), std::string::npos);
    EXPECT_NE(page.find("Last Apply Status: Not applied yet</p>"), std::string::npos);
    EXPECT_EQ(count_of(page, "name=\"return_to\" value=\"/admin/enterprise?lang=en\""), 5u);  // three forms, the apply button, one delete
}

// The reverse of the test above: no watcher, one speed limit, and the Persian page.
TEST(NetworkControlsSection, EmptyWatchersAndPersianLimits) {
    AdminPageModel model;
    SpeedLimitRule rule;
    rule.id = 3;
    rule.interface_name = "eth0";
    rule.protocol = "tcp";
    rule.port = 8443;
    rule.rate_value = 100;
    rule.rate_unit = "mbps";
    rule.applied = true;
    rule.last_status = "ok";
    model.speed_limits = {rule};
    const std::string page = render_network_controls_section(model, UiLanguage::Persian);
    // The empty row spans ten columns, the same width as a filled watcher row with its delete
    // cell.
    EXPECT_NE(page.find("<td colspan=\"10\" class=\"empty-cell\">هنوز ردیاب ترافیکی اضافه نشده است.</td>"),
              std::string::npos);
    // The empty watcher table still has a body with its one row, so the speed limits stay at index
    // 1.
    const auto cells = first_row_cells(page, 1);
    ASSERT_EQ(cells.size(), 7u);
    EXPECT_EQ(cells[3], "100 mbps");
    EXPECT_EQ(cells[4], "بله");
    EXPECT_NE(page.find("value=\"/admin/enterprise?lang=fa\""), std::string::npos);

    // The last apply of the connection limit, in the page's language; a failure in the program's words.
    model.tcp_conn_limit.target_port = 22;
    model.tcp_conn_limit.limit_per_ip = 5;
    for (const auto& [status, shown] : std::vector<std::pair<std::string, std::string>>{
             {"applied tcp conn limit of 5 per source ip on port 22", "فعال: حداکثر 5 اتصال از هر IP به پورت 22"},
             {"tcp conn limit chain cleared", "خاموش"},
             {"iptables: No chain/target/match by that name.",
              "انجام نشد: <bdi class=\"node-text\">پیام \u2068iptables\u2069: \u2068No chain/target/match by that name.\u2069</bdi>"}}) {
        model.tcp_conn_limit.last_status = status;
        // The closing "</p>" belongs to the searched text, so nothing may follow the status, such
        // as leftover English words.
        EXPECT_NE(render_network_controls_section(model, UiLanguage::Persian).find("وضعیت آخرین اعمال: " + shown + "</p>"),
                  std::string::npos)
            << status;
    }
}

// Blank fields get a word or a dash depending on the column: a blank interface reads "Any", a
// blank translate address reads "-".
TEST(SourceIpSection, CellsShowAllAnyAndDash) {
    AdminPageModel model;
    SourceIpRule rule;
    rule.id = 4;
    rule.label = "peer";
    rule.family = "ipv4";
    rule.protocol = "all";
    // Spaces alone count as blank, here and in the translate address below, so neither cell may
    // come out as bare spaces.
    rule.interface_name = "  ";
    rule.destination_ip = "198.51.100.20";
    rule.source_ip = "203.0.113.7";
    rule.translate_ip = " ";
    rule.last_status = "active";
    model.source_ip_rules = {rule};
    const std::string page = render_source_ip_section(model, UiLanguage::English);
    auto cells = first_row_cells(page, 0);
    ASSERT_EQ(cells.size(), 10u);
    cells.pop_back();
    EXPECT_EQ(cells, (std::vector<std::string>{"peer", "ipv4", "all", "All", "Any", "198.51.100.20", "203.0.113.7", "-",
                                               "active"}));
    EXPECT_NE(page.find("name=\"source_ip_id\" value=\"4\""), std::string::npos);

    // Trimming only decides whether the name is blank. A name with spaces around it is shown
    // exactly as stored.
    model.source_ip_rules[0].interface_name = " eth0 ";
    EXPECT_EQ(first_row_cells(render_source_ip_section(model, UiLanguage::English), 0)[4], " eth0 ");
    model.source_ip_rules.clear();
    EXPECT_NE(render_source_ip_section(model, UiLanguage::English)
                  .find("<td colspan=\"10\" class=\"empty-cell\">No source IP rule has been created yet.</td>"),
              std::string::npos);
}

TEST(InterfaceChoices, AnyInterfaceThenTheBuilderOptions) {
    AdminPageModel model;
    const std::string bare = render_port_forwarding_section(model, UiLanguage::English);
    EXPECT_NE(bare.find("<select aria-label=\"Interface\" name=\"interface_name\"><option value=\"\">Any interface</option></select>"),
              std::string::npos);
    // Three addresses on two interfaces. eth0 must be offered once, labelled by its IPv4 address
    // although its IPv6 one comes first, and must precede eth1, which the model lists first.
    model.public_addresses = {{"eth1", "10.0.0.2", "inet", false},
                              {"eth0", "2001:db8::1", "inet6", true},
                              {"eth0", "198.51.100.4", "inet", true}};
    const std::string page = render_source_ip_section(model, UiLanguage::Persian);
    // The whole select is compared as one string, so an extra option, a repeated interface or
    // another order fails. The field name differs from the forwarding form's, while the choices
    // are built alike.
    EXPECT_NE(page.find("<select aria-label=\"اینترفیس\" name=\"source_ip_interface\"><option value=\"\">همه اینترفیس\u200cها</option>"
                        "<option value=\"eth0\">eth0 - IPv4 / عمومی</option>"
                        "<option value=\"eth1\">eth1 - IPv4 / خصوصی</option></select>"),
              std::string::npos)
        << page;
}

TEST(PortForwardingSection, IcmpHidesPortsAndBlanksShowAny) {
    AdminPageModel model;
    PortForwardRule rule;
    rule.id = 9;
    rule.label = "ping";
    // Upper case on purpose: the ports must be hidden however the protocol is spelled, while the
    // cell keeps the stored spelling.
    rule.protocol = "ICMP";
    rule.family = "ipv4";
    // Both ports hold real numbers, so the two "-" cells can only come from the protocol and not
    // from missing values.
    rule.listen_port = 7;
    rule.target_host = "10.0.0.6";
    rule.target_port = 80;
    rule.last_status = "pending";
    model.port_forward_rules = {rule};
    const std::string page = render_port_forwarding_section(model, UiLanguage::English);
    auto cells = first_row_cells(page, 0);
    ASSERT_EQ(cells.size(), 10u);
    cells.pop_back();
    EXPECT_EQ(cells, (std::vector<std::string>{"ping", "ICMP", "ipv4", "Any", "Any", "-", "10.0.0.6", "-", "pending"}));
    EXPECT_NE(page.find("id=\"forwardProtocolSelect\""), std::string::npos);
    // Exact counts: tagging one more field, or dropping the attribute from one, fails here even if
    // the page still looks right.
    EXPECT_EQ(count_of(page, "data-forward-port-fields=\"1\""), 2u);
    EXPECT_EQ(count_of(page, "data-forward-fields=\"1\""), 6u);
    EXPECT_EQ(count_of(page, "name=\"return_to\" value=\"/admin/forwarding?lang=en\""), 3u);
    EXPECT_NE(page.find("action=\"/admin/controls/apply-forward-rules\""), std::string::npos);
}

}  // namespace
}  // namespace castellavor
