// The monitors and folders pages over monitors stored in a real database: every kind renders,
// and no stored credential reaches the page.
#include "panel_fixture.hpp"
#include "pages/admin_page_model.hpp"
#include "storage/checks_table.hpp"
#include "views/admin_page.hpp"

#include "support/text_checks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::contains;

using testing::PanelTest;

struct StoredMonitor {
    std::string id;
    std::string kind;
    std::string kind_label;
    std::string json;
};

// One monitor of each kind, the credential-bearing ones holding every kind of stored secret.
const std::vector<StoredMonitor> kMonitors = {
    {"m-icmp", "icmp", "ICMP", R"({"kind":"icmp","id":"m-icmp","target":"198.51.100.1"})"},
    {"m-tcp", "tcp", "TCP", R"({"kind":"tcp","id":"m-tcp","target":"198.51.100.1","port":443})"},
    {"m-udp", "udp", "UDP", R"({"kind":"udp","id":"m-udp","target":"198.51.100.1","port":53})"},
    {"m-ssh", "ssh", "SSH", R"({"kind":"ssh","id":"m-ssh","target":"198.51.100.1"})"},
    {"m-sftp", "sftp", "SFTP", R"({"kind":"sftp","id":"m-sftp","target":"198.51.100.1"})"},
    {"m-http", "http", "HTTP",
     R"({"kind":"http","id":"m-http","host":"example.com","headers":{"Authorization":"Basic hdr-secret-a"}})"},
    {"m-https", "https", "HTTPS",
     R"({"kind":"https","id":"m-https","host":"example.com","headers":{"X-Api-Key":"hdr-secret-b"}})"},
    {"m-dns", "dns", "DNS", R"({"kind":"dns","id":"m-dns","server":"1.1.1.1","record_name":"example.com"})"},
    {"m-rdp", "rdp", "RDP", R"({"kind":"rdp","id":"m-rdp","target":"198.51.100.1"})"},
    {"m-ftp", "ftp", "FTP",
     R"({"kind":"ftp","id":"m-ftp","target":"198.51.100.1","username":"demo","password":"ftp-secret-d"})"},
    {"m-tunnel", "tunnel", "Tunnel",
     R"({"kind":"tunnel","id":"m-tunnel","protocol":"wireguard","interface":"wg7","outer_remote":"198.51.100.2",)"
     R"("tunnel_key":"tkey-secret-e","wireguard_private_key":"wgpriv-secret-f",)"
     R"("wireguard_preshared_key":"wgpsk-secret-g","ssh_username":"root","ssh_password":"sshpw-secret-h",)"
     R"("ssh_private_key":"-----BEGIN OPENSSH PRIVATE KEY-----\nsshkey-secret-i\n-----END OPENSSH PRIVATE KEY-----"})"},
    {"m-v2ray", "v2ray", "V2Ray",
     R"({"kind":"v2ray","id":"m-v2ray","proxy_type":"vless","local_entry_type":"socks5","proxy_host":"127.0.0.1",)"
     R"("proxy_port":1080,"username":"u","password":"proxypw-secret-j",)"
     R"("profile_import":"vless://uuid-secret-k@edge.example.com:443?type=tcp#edge",)"
     R"("test_url":"https://probeuser:url-secret-l@probe.example.com/generate_204"})"},
    // Unreadable: its raw text must not reach the page at all.
    {"m-broken", "ftp", "FTP", R"({"kind":"ftp","id":"m-broken","password":"raw-secret-m")"},
};

const std::vector<std::string> kSecrets = {"hdr-secret-a",   "hdr-secret-b",    "ftp-secret-d",  "tkey-secret-e",
                                           "wgpriv-secret-f", "wgpsk-secret-g",  "sshpw-secret-h", "sshkey-secret-i",
                                           "proxypw-secret-j", "uuid-secret-k",  "url-secret-l",  "raw-secret-m",
                                           "probeuser"};

class MonitorsPage : public PanelTest {
protected:
    void SetUp() override {
        PanelTest::SetUp();
        settings = load_settings(context.db_path).value();
        options.release_marker_timeout_secs = 2;
        options.host_address_tools = {{"/nonexistent/ip"}, {"/nonexistent/hostname"}};
        for (const StoredMonitor& monitor : kMonitors) {
            StoredCheck check;
            check.check_id = monitor.id;
            check.label = "Label " + monitor.id;
            check.kind = monitor.kind;
            check.enabled = true;
            check.public_visible = true;
            check.display_group = monitor.kind == "tunnel" ? "Tunnels" : "";
            check.check_json = monitor.json;
            check.created_at_unix = 10;
            check.updated_at_unix = 20;
            ASSERT_TRUE(upsert_check(context.db_path, check));
        }
    }

    std::string page(AdminSection section, UiLanguage language) {
        const Result<AdminPageModel> model = load_admin_page_model(context, settings, section, options);
        EXPECT_TRUE(model) << model.error();
        if (!model) return {};
        return render_admin_page(*model, language, std::nullopt, "", section);
    }

    AppSettings settings;
    AdminPageModelOptions options;
};

TEST_F(MonitorsPage, NoStoredSecretReachesTheMonitorsOrFoldersPage) {
    // The stored rows do hold them.
    for (const std::string& secret : kSecrets)
        EXPECT_EQ(scalar("SELECT count(*) FROM checks WHERE check_json LIKE '%" + secret + "%';"), "1") << secret;
    for (const UiLanguage language : {UiLanguage::English, UiLanguage::Persian}) {
        for (const AdminSection section : {AdminSection::Monitors, AdminSection::Folders}) {
            const std::string html = page(section, language);
            ASSERT_TRUE(contains(html, "<code>m-tunnel</code>"));
            for (const std::string& secret : kSecrets) EXPECT_FALSE(contains(html, secret)) << secret;
        }
    }
}

TEST_F(MonitorsPage, EveryKindIsListedWithItsEditDataAndTheBuilder) {
    const std::string html = page(AdminSection::Monitors, UiLanguage::English);
    EXPECT_TRUE(contains(html, "id=\"monitorBuilder\""));
    for (const StoredMonitor& monitor : kMonitors) {
        const std::size_t code = html.find("<code>" + monitor.id + "</code>");
        ASSERT_NE(code, std::string::npos) << monitor.id;
        const std::size_t start = html.rfind("<tr>", code);
        const std::string row = html.substr(start, html.find("</tr>", code) - start);
        EXPECT_TRUE(contains(row, "<td class=\"whole-cell\">" + monitor.kind_label + "</td>")) << row;
        EXPECT_TRUE(contains(row, "<span class=\"status-chip pending\">Pending</span>"));
        if (monitor.id == "m-broken") {
            EXPECT_TRUE(contains(row, "data-edit-check=\"\""));
        } else {
            EXPECT_TRUE(contains(row, "data-edit-check=\"{&quot;kind&quot;:&quot;" + monitor.kind +
                                          "&quot;,&quot;id&quot;:&quot;" + monitor.id + "&quot;"))
                << row;
        }
        EXPECT_EQ(contains(row, "data-open-tunnel-diagnostics"), monitor.kind == "tunnel");
    }
    // Masked members come as null, and the URL keeps its host without the user information.
    EXPECT_TRUE(contains(html, "&quot;password&quot;:null"));
    EXPECT_TRUE(contains(html, "&quot;wireguard_private_key&quot;:null"));
    EXPECT_TRUE(contains(html, "&quot;Authorization&quot;:&quot;&quot;"));
    EXPECT_TRUE(contains(html, "&quot;test_url&quot;:&quot;https://probe.example.com/generate_204&quot;"));
    EXPECT_TRUE(contains(html, "<div class=\"table-secondary\">Folder: <bdi>Tunnels</bdi></div>"));
}

TEST_F(MonitorsPage, FoldersPageCountsAndAssignsTheStoredMonitors) {
    const std::string html = page(AdminSection::Folders, UiLanguage::English);
    EXPECT_TRUE(contains(html, "<div class=\"table-primary\"><bdi>Tunnels</bdi></div></td><td>1</td>"));
    EXPECT_TRUE(contains(html, "<select name=\"folder_for_m-tunnel\" aria-label=\"Folder of \u2068Label m-tunnel\u2069\"><option "
                               "value=\"\" >No folder</option><option value=\"Tunnels\" selected>Tunnels</option></select>"));
    EXPECT_TRUE(contains(html, "<select name=\"folder_for_m-icmp\" aria-label=\"Folder of \u2068Label m-icmp\u2069\"><option "
                               "value=\"\" selected>No folder</option>"));
}

}  // namespace
}  // namespace castellavor
