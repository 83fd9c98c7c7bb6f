// Monitor IDs against the real binary: a save never replaces another monitor (create with a taken
// ID, rename onto a taken ID), an edit keeps its ID unless the ID field changes and never brings
// back a monitor renamed or deleted meanwhile, a rename keeps the monitor's history, values that
// could never work are refused with a notice naming the field, writing nothing, and what the
// probes take is accepted.
#include "panel_forms_service.hpp"

#include "support/text_checks.hpp"
#include "storage/sql_runner.hpp"
#include "util/text.hpp"

#include <chrono>
#include <map>

namespace castellavor {
namespace {

using namespace std::chrono_literals;
using testing::NodeInstance;
using testing::contains;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Stored monitors, every one with what a replacement would lose: secrets, a folder, a label.
constexpr const char* kSeeds = R"sql(
DELETE FROM checks;
INSERT INTO checks (check_id, label, kind, enabled, public_visible, display_group, check_json, created_at_unix, updated_at_unix) VALUES
 ('google-https', 'Google HTTPS', 'https', 0, 1, 'Web', '{"kind":"https","id":"google-https","host":"www.google.com","headers":{"Authorization":"Bearer web-secret"}}', 11, 11),
 ('files', 'Files', 'ftp', 0, 1, '', '{"kind":"ftp","id":"files","target":"198.51.100.9","port":2121,"username":"ops","password":"ftp-secret"}', 12, 12),
 ('udp-echo', 'UDP echo', 'udp', 0, 1, '', '{"kind":"udp","id":"udp-echo","target":"127.0.0.1","port":7}', 13, 13),
 ('windows-desk', 'Windows desk', 'rdp', 0, 1, 'Office', '{"kind":"rdp","id":"windows-desk","target":"198.51.100.20"}', 14, 14),
 ('tun-link', 'TUN link', 'tunnel', 0, 1, '', '{"kind":"tunnel","id":"tun-link","protocol":"tun","interface":"cvtun5","tun_transport":"tcp","transport_port":7105,"local_outer":"127.0.0.1","inner_local_cidr":"10.205.0.1/30","ssh_password":"tun-secret"}', 15, 15),
 ('legacy-proxy', 'Legacy proxy', 'v2ray', 0, 1, '', '{"kind":"v2ray","id":"legacy-proxy","proxy_type":"socks5","local_entry_type":"socks5","proxy_host":"127.0.0.1","proxy_port":1090,"username":"u","password":"proxy-secret"}', 16, 16),
 ('Core_Router', 'Core router', 'icmp', 0, 1, '', '{"kind":"icmp","id":"Core_Router","target":"127.0.0.1"}', 17, 17);
)sql";

// Drives a running node through its web forms and then looks straight into its database. Each test
// starts from the same seven seeded rows and a signed-in session. It posts forms through save,
// which hands back the flash code from the redirect, and compares stored_rows pictures taken
// before and after, so an unwanted write shows even when the answer looks right. The page and
// history checks reuse the same session, so SetUp has to finish before any helper is called.
class MonitorIdentityService : public testing::PanelFormsService {
protected:
    // The order matters: the node is started first, its checks table is then refilled, and signing
    // in comes last. The ASSERT is fatal, and GoogleTest skips the test body after a fatal failure
    // in SetUp, so no test runs with an empty session.
    void SetUp() override {
        // Snapshots a test stores behind the service's back are read into the history soon.
        start_node({{"CASTELLAVOR_HISTORY_UPKEEP_IDLE_MS", "300"}});
        // The script begins with a DELETE, so whatever monitors the node started with are gone and
        // stored_rows sees exactly these seven until a test saves something. The first case of
        // NoSaveReplacesAnotherMonitor relies on the google-https row written here.
        node.sql(kSeeds);
        session = sign_in(username, password);
        ASSERT_FALSE(session.empty());
    }

    // Accepted and refused saves both answer with a 302, so the status says nothing about the
    // outcome; callers must compare the returned flash. A non-fatal EXPECT is used because
    // GoogleTest's ASSERT macros need a function returning void.
    std::string save(const Fields& fields) {
        const testing::PostAnswer answer = post("/admin/checks/save", fields, session);
        EXPECT_EQ(answer.status, 302) << answer.body;
        return flash_of(answer.location);
    }

    // Whether the monitors page opened with `query` (language and flash) shows `text`.
    bool monitors_page_shows(const std::string& query, const std::string& text) {
        // The query is appended as it stands, so callers must percent-encode it themselves: the
        // colon between a flash code and its detail is written %3A.
        const auto [status, page] = get("/admin/monitors?" + query, session);
        EXPECT_EQ(status, 200) << query;
        return contains(page, text);
    }

    // Every row as stored, by check id.
    std::map<std::string, nlohmann::json> stored_rows() {
        // Reads all columns, so comparing two of these maps also catches a changed timestamp,
        // label or secret, not just a changed ID. Rows sharing a check_id would collapse into one
        // entry here.
        std::map<std::string, nlohmann::json> rows;
        for (const nlohmann::json& row : node.rows("SELECT * FROM checks;"))
            rows[row["check_id"].get<std::string>()] = row;
        return rows;
    }

    // Filled by SetUp and sent with each request the helpers make.
    std::string session;
};

// One form post with the exact flash it must produce. A refusal for a taken ID carries that ID
// after the colon, so the expected text also pins which ID the server worked out when the form
// left it blank.
struct IdentityCase {
    std::string name;
    Fields fields;
    std::string flash;
    // No seeded ID is empty, so "" means that all rows are compared.
    std::string changed_id;  // the one row the save may change ("" for none)
};

// Covers both ways to collide, creating and renaming, and then two edits that must go through, so
// that a server refusing everything would fail too.
TEST_F(MonitorIdentityService, NoSaveReplacesAnotherMonitor) {
    // The cases run in order against one database with no reset between them. Where no usable ID
    // is typed, it comes from the label: "Google HTTPS" gives google-https and "Legacy proxy"
    // gives legacy-proxy, both already seeded.
    const IdentityCase cases[] = {
        {"create over the default monitor's slug",
         {{"label", "Google HTTPS"}, {"kind", "https"}, {"simple_host", "example.test"}},
         "check_id_taken:google-https", ""},
        {"create with a typed id of another kind", {{"label", "Ping"}, {"check_id", "files"}, {"kind", "icmp"}, {"target", "127.0.0.1"}},
         "check_id_taken:files", ""},
        {"rename onto another monitor's id",
         {{"label", "UDP echo"}, {"check_id", "udp-echo"}, {"original_check_id", "windows-desk"}, {"kind", "rdp"},
          {"target", "198.51.100.20"}},
         "check_id_taken:udp-echo", ""},
        {"rename onto a TUN monitor's id",
         {{"label", "Files"}, {"check_id", "tun-link"}, {"original_check_id", "files"}, {"kind", "ftp"}, {"target", "h.test"}},
         "check_id_taken:tun-link", ""},
        {"rename onto a taken id from a blank id field: the label's slug",
         {{"label", "Legacy proxy"}, {"check_id", " "}, {"original_check_id", "udp-echo"}, {"kind", "udp"},
          {"target", "127.0.0.1"}},
         "check_id_taken:legacy-proxy", ""},
        {"label edit keeps the id",
         {{"label", "Windows desk upstairs"}, {"check_id", "windows-desk"}, {"original_check_id", "windows-desk"},
          {"kind", "rdp"}, {"target", "198.51.100.20"}},
         "check_saved", "windows-desk"},
        {"untouched edit of an id that is no slug",
         {{"label", "Core router"}, {"check_id", "Core_Router"}, {"original_check_id", "Core_Router"}, {"kind", "icmp"},
          {"target", "127.0.0.1"}},
         "check_saved", "Core_Router"},
    };
    for (const IdentityCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each case, so an accepted edit is part of the starting picture of the
        // case after it.
        const auto before = stored_rows();
        EXPECT_EQ(save(c.fields), c.flash);
        const auto after = stored_rows();
        // Equal sizes together with the presence of each earlier ID below mean that no row was
        // added, dropped or renamed.
        ASSERT_EQ(after.size(), before.size());
        for (const auto& [id, row] : before) {
            ASSERT_TRUE(after.contains(id)) << id;
            // The edited row is left out because a successful save may change its contents; its
            // expected values are checked after the loop.
            if (id != c.changed_id) {
                EXPECT_EQ(after.at(id), row) << id;
            }
        }
    }
    const auto rows = stored_rows();
    EXPECT_EQ(rows.at("windows-desk")["label"], "Windows desk upstairs");
    // The edit form sent no folder, so "Office" surviving shows that the save kept a stored value
    // it was not given.
    EXPECT_EQ(rows.at("windows-desk")["display_group"], "Office");
    // The seed was written without a space after the colon, so this spaced text can only come from
    // the save having rewritten the JSON, with the ID's capitals and underscore intact.
    EXPECT_TRUE(contains(rows.at("Core_Router")["check_json"].get<std::string>(), "\"id\": \"Core_Router\""));

    // The notice names the ID in both languages.
    EXPECT_TRUE(monitors_page_shows("lang=en&flash=check_id_taken%3Agoogle-https",
                                    "A monitor with the ID \u201cgoogle-https\u201d already exists."));
    EXPECT_TRUE(monitors_page_shows("lang=fa&flash=check_id_taken%3Agoogle-https",
                                    "مانیتوری با شناسه\u200cی \u00abgoogle-https\u00bb از قبل وجود دارد."));
}

TEST_F(MonitorIdentityService, ARenameKeepsTheHistoryPoints) {
    // Two snapshots with the desk's results, one of them also holding a result left under the new
    // ID by a monitor deleted long ago: that one must not become the desk's.
    const std::string desk_up = R"({"id":"windows-desk","kind":"rdp","status":"up","message":"ok","observed_at_unix":1000,"duration_ms":5,"latency_ms":4,"ip_version":"any","endpoint":"198.51.100.20:3389","details":{}})";
    const std::string desk_down = R"({"id":"windows-desk","kind":"rdp","status":"down","message":"refused","observed_at_unix":1060,"duration_ms":5,"latency_ms":null,"ip_version":"any","endpoint":null,"details":{}})";
    // Shares the time 1060 with desk_down but says "up", so mixing it into the desk's history
    // after the rename would alter the points compared below.
    const std::string stale = R"({"id":"desk-rdp","kind":"icmp","status":"up","message":"ok","observed_at_unix":1060,"duration_ms":1,"latency_ms":1,"ip_version":"any","endpoint":null,"details":{}})";
    const std::string other = R"({"id":"files","kind":"ftp","status":"up","message":"ok","observed_at_unix":1000,"duration_ms":1,"latency_ms":1,"ip_version":"any","endpoint":null,"details":{}})";
    // The first snapshot holds the files result and the desk's "up"; the second holds the desk's
    // "down" and the stale desk-rdp result.
    node.sql("INSERT INTO snapshots (created_at_unix, overall_status, system_json, results_json, summary_json) VALUES "
             "(1000, 'up', '{}', " + sql_quote("[" + other + "," + desk_up + "]") + ", '{}'), "
             "(1060, 'down', '{}', " + sql_quote("[" + desk_down + "," + stale + "]") + ", '{}');");
    // Asks again while the answer is 503, for up to two minutes at 200 ms steps; any other status
    // ends the wait and must then be 200. The window from 990 to 2000 takes in both snapshots, at
    // 1000 and 1060. Parsing is told not to throw, so a malformed body gives a discarded JSON
    // value instead of an exception.
    const auto history = [&](const std::string& id) {
        std::pair<int, std::string> answer;
        EXPECT_TRUE(testing::wait_until(
            [&] {
                answer = get("/admin/monitors/history.json?check_id=" + id + "&from_unix=990&to_unix=2000", session);
                return answer.first != 503;
            },
            std::chrono::minutes(2), std::chrono::milliseconds(200)));
        EXPECT_EQ(answer.first, 200) << answer.second;
        return nlohmann::json::parse(answer.second, nullptr, false);
    };
    // Picks the two inserted snapshots by their times, so one stored at another time during the
    // test does not disturb the comparison, and orders them so that both reads line up.
    const std::string stored_results =
        "SELECT results_json FROM snapshots WHERE created_at_unix IN (1000, 1060) ORDER BY id;";
    const nlohmann::json stored_before = node.rows(stored_results);
    const nlohmann::json before = history("windows-desk");
    // Must hold before the rename: if the history were empty here, the equality check afterwards
    // would pass without proving anything.
    ASSERT_EQ(before["points"].size(), 2u) << before.dump();

    // original_check_id names the stored monitor and check_id the ID it should get; the two
    // differing is what makes this a rename.
    EXPECT_EQ(save({{"label", "Desk"}, {"check_id", "desk-rdp"}, {"original_check_id", "windows-desk"}, {"kind", "rdp"},
                    {"target", "198.51.100.20"}}),
              "check_saved");
    const nlohmann::json after = history("desk-rdp");
    EXPECT_EQ(after["points"], before["points"]);
    EXPECT_EQ(after["summary"], before["summary"]);
    // The old ID still answers with status 200, which the lambda checks, but has no points left
    // under it.
    EXPECT_EQ(history("windows-desk")["points"].size(), 0u);
    // No stored snapshot is rewritten: the other monitor's result stays where it was.
    EXPECT_EQ(node.rows(stored_results), stored_before);
    const auto rows = stored_rows();
    EXPECT_FALSE(rows.contains("windows-desk"));
    EXPECT_EQ(rows.at("desk-rdp")["display_group"], "Office");
    // 14 is the creation time seeded for windows-desk, so the monitor kept its original time
    // instead of getting a new one with the new ID.
    EXPECT_EQ(rows.at("desk-rdp")["created_at_unix"], 14);
}

// The expected flash is a code, a colon and the name of the form field at fault. For
// monitor_json_invalid the part after the colon is the parser's message instead.
struct RefusedCase {
    Fields fields;
    std::string flash;
};

TEST_F(MonitorIdentityService, InputThatCannotWorkIsRefusedNamingTheField) {
    // Puts the three identity fields first and the case's own fields after them. The loop below
    // prints the first and last field of a failing case, so this order keeps its message readable.
    const auto edit_desk = [](Fields more) {
        Fields fields{{"label", "Windows desk"}, {"check_id", "windows-desk"}, {"original_check_id", "windows-desk"}};
        fields.insert(fields.end(), more.begin(), more.end());
        return fields;
    };
    // Several values sit just past a limit. Port 65536 is one above the largest 16-bit number, and
    // 604801 seconds is one above seven days. 18446744073709551615 is the largest unsigned 64-bit
    // number, and the 23-digit interval does not fit in 64 bits at all, yet gets the same notice.
    // "sixteen-bytes-xx" is one byte longer than a Linux interface name may be. The target with a
    // NUL gives its length, 11, because the string would otherwise end after 127.0.0.1. The JSON
    // columns count characters: 63 is the last digit of 70000, and 45 is the closing brace.
    const RefusedCase cases[] = {
        {{{"label", "Port"}, {"kind", "tcp"}, {"target", "127.0.0.1"}, {"port", "70000"}}, "monitor_port_invalid:port"},
        {{{"label", "Port"}, {"kind", "tcp"}, {"target", "127.0.0.1"}, {"simple_port", "0"}}, "monitor_port_invalid:simple_port"},
        {{{"label", "Port"}, {"kind", "udp"}, {"target", "127.0.0.1"}, {"port", "53a"}}, "monitor_port_invalid:port"},
        {{{"label", "Web"}, {"kind", "http"}, {"host", "127.0.0.1:28081"}}, "monitor_host_has_url_parts:host"},
        {{{"label", "Web"}, {"kind", "http"}, {"simple_host", "http://127.0.0.1:28081/health"}},
         "monitor_host_has_url_parts:host"},
        {{{"label", "Web"}, {"kind", "https"}, {"host", "example.test"}, {"port", "65536"}}, "monitor_port_invalid:port"},
        {{{"label", "Ping"}, {"kind", "icmp"}, {"target", "bad host name"}}, "monitor_host_invalid:target"},
        {{{"label", "Ping"}, {"kind", "icmp"}, {"target", std::string("127.0.0.1\0x", 11)}}, "monitor_text_has_control:target"},
        {{{"label", "Ping"}, {"kind", "icmp"}, {"target", std::string(2 * 1024 * 1024, 'a')}}, "monitor_text_too_long:target"},
        {{{"label", "Ping"}, {"kind", "icmp"}, {"target", "-oProxyCommand=x"}}, "monitor_host_invalid:target"},
        {{{"label", "Tunnel"}, {"kind", "tunnel"}, {"interface", "-evil"}, {"outer_remote", "192.0.2.1"}},
         "monitor_interface_invalid:interface"},
        {{{"label", "Tunnel"}, {"kind", "tunnel"}, {"interface", "sixteen-bytes-xx"}, {"outer_remote", "192.0.2.1"}},
         "monitor_interface_invalid:interface"},
        {{{"label", "Tunnel"}, {"kind", "tunnel"}, {"tunnel_protocol", "ssh"}, {"interface", "gre4"},
          {"outer_remote", "192.0.2.1"}},
         "monitor_interface_invalid:interface"},
        {{{"label", "Proxy"}, {"kind", "v2ray"}, {"proxy_type", "socks5"}, {"local_entry_type", "socks5"},
          {"proxy_host", "127.0.0.1"}, {"proxy_port", "99999"}},
         "monitor_port_invalid:proxy_port"},
        {{{"label", "Json"}, {"check_json", R"({"kind":"tcp","id":"json-tcp","target":"127.0.0.1","port":0})"}},
         "monitor_port_invalid:port"},
        {{{"label", "Json"}, {"check_json", R"({"kind":"tcp","id":"json-tcp","target":"127.0.0.1","port":70000})"}},
         "monitor_json_invalid:invalid value: integer `70000`, expected u16 at line 1 column 63"},
        {{{"label", "Json"}, {"check_json", R"({"kind":"tcp","target":"127.0.0.1","port":80})"}},
         "monitor_json_invalid:missing field `id` at line 1 column 45"},
        // An edit is refused the same way and leaves the stored monitor as it was.
        {edit_desk({{"kind", "rdp"}, {"target", "198.51.100.20"}, {"port", "0"}}), "monitor_port_invalid:port"},
        {edit_desk({{"kind", "rdp"}, {"target", "two words"}}), "monitor_host_invalid:target"},
        // Intervals and time-outs nothing would run with, however they are written.
        {edit_desk({{"kind", "rdp"}, {"target", "198.51.100.20"}, {"interval_secs", "604801"}}),
         "monitor_interval_too_long:interval_secs"},
        {edit_desk({{"kind", "rdp"}, {"target", "198.51.100.20"}, {"interval_secs", "18446744073709551615"}}),
         "monitor_interval_too_long:interval_secs"},
        {edit_desk({{"kind", "rdp"}, {"target", "198.51.100.20"}, {"interval_secs", "99999999999999999999999"}}),
         "monitor_interval_too_long:interval_secs"},
        {{{"label", "Ping"}, {"kind", "icmp"}, {"target", "127.0.0.1"}, {"timeout_ms", "18446744073709551615"}},
         "monitor_timeout_too_long:timeout_ms"},
        // The notice names the builder's own field.
        {{{"label", "Resolver"}, {"kind", "dns"}, {"dns_server", "a b"}, {"record_name", "example.test"}},
         "monitor_host_invalid:dns_server"},
        {{{"label", "Web"}, {"kind", "http"}, {"host", "[::1]:80"}}, "monitor_host_has_url_parts:host"},
        {{{"label", "Ping"}, {"kind", "icmp"}, {"target", "bad name.ایران"}}, "monitor_host_invalid:target"},
    };
    // One picture serves the whole loop, since no refused case may change anything; a write by any
    // of them makes the comparison fail from that case on.
    const auto before = stored_rows();
    for (const RefusedCase& c : cases) {
        // The printed value is cut to 40 characters because one case carries a two-megabyte
        // target. Each case needs at least one field for this message to be valid.
        EXPECT_EQ(save(c.fields), c.flash) << c.fields[0].second << " " << c.fields.back().second.substr(0, 40);
        EXPECT_EQ(stored_rows(), before);
    }
    // A TCP monitor with a blank port probes the port its placeholder shows.
    EXPECT_EQ(save({{"label", "Blank port"}, {"kind", "tcp"}, {"target", "127.0.0.1"}, {"simple_port", ""}}), "check_saved");
    EXPECT_TRUE(contains(stored_rows().at("blank-port")["check_json"].get<std::string>(), "\"port\": 80"));
    const auto [page_status, page] = get("/admin/monitors?lang=en", session);
    EXPECT_EQ(page_status, 200);
    // Looks for the default in the page's own script text, so this and the stored port above must
    // both stay at 80.
    EXPECT_TRUE(contains(page, "tcp: \"80\"")) << "the builder's placeholder for a TCP port";

    // The notices name the field by its label in the page's language.
    EXPECT_TRUE(monitors_page_shows("lang=fa&flash=monitor_port_invalid%3Aport",
                                    "فیلد \u00abپورت\u00bb باید پورتی از ۱ تا ۶۵۵۳۵ باشد. چیزی ذخیره نشد."));
    // 604800 is 7 × 24 × 3600, the same limit that the 604801 case above goes past by one.
    EXPECT_TRUE(monitors_page_shows("lang=en&flash=monitor_interval_too_long%3Ainterval_secs",
                                    "The field \u201cMonitor Interval\u201d takes at most 604800 seconds (7 days)."));
}

// What the probes' programs take is saved as typed: international names (probed by their ASCII
// form), link-local addresses with their zone, a bracketed IPv6 web host, long header values, the
// longest interval and time-out.
TEST_F(MonitorIdentityService, InputTheProbesTakeIsAccepted) {
    // 7 characters of prefix and 12288 of filler make 12295. The whole value is searched for in
    // the stored JSON, so a shortened token would fail.
    const std::string token = "Bearer " + std::string(12 * 1024, 't');
    // No case types an ID, so each expected one is the slug of its label, such as "IDN ping"
    // giving idn-ping. The weekly case sits exactly on the longest interval, 604800, where the
    // refusal test uses 604801.
    const struct {
        Fields fields;
        // stored_member is text that must appear in the saved check_json, including the space the
        // server writes after a colon.
        std::string id, stored_member;
    } cases[] = {
        {{{"label", "IDN ping"}, {"kind", "icmp"}, {"target", "مثال.ایران"}}, "idn-ping", "\"target\": \"مثال.ایران\""},
        {{{"label", "IDN web"}, {"kind", "https"}, {"simple_host", "bücher.example"}}, "idn-web",
         "\"host\": \"bücher.example\""},
        {{{"label", "Zone"}, {"kind", "tcp"}, {"target", "fe80::1%lo"}, {"port", "22"}}, "zone", "\"target\": \"fe80::1%lo\""},
        {{{"label", "Loopback web"}, {"kind", "http"}, {"host", "[::1]"}, {"port", "8080"}}, "loopback-web",
         "\"host\": \"[::1]\""},
        {{{"label", "Token"}, {"kind", "https"}, {"host", "api.example.test"}, {"headers", "Authorization: " + token}},
         "token", token},
        {{{"label", "Weekly"}, {"kind", "icmp"}, {"target", "127.0.0.1"}, {"interval_secs", "604800"},
          {"timeout_ms", "600000"}},
         "weekly", "\"interval_secs\": 604800"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(save(c.fields), "check_saved");
        const auto rows = stored_rows();
        // Fatal on purpose: the at() call below would throw if the save had not created the row.
        ASSERT_TRUE(rows.contains(c.id));
        EXPECT_TRUE(contains(rows.at(c.id)["check_json"].get<std::string>(), c.stored_member));
    }
}

// An edit saved in a tab opened before the monitor was renamed or deleted in another tab is
// refused, names why in both languages, and writes nothing; so is one whose ID a new monitor
// took since: the edit names the row it was drawn from.
TEST_F(MonitorIdentityService, AnEditOfAMonitorRenamedOrDeletedElsewhereIsRefused) {
    // Read before anything changes, because it stands for the row an already open tab was drawn
    // from. After the steps below, the ID "files" belongs to a different row. The number is dumped
    // to text so that it can be sent as a form field.
    const std::string files_row = node.rows("SELECT id FROM checks WHERE check_id = 'files';")[0]["id"].dump();
    ASSERT_EQ(save({{"label", "Desk"}, {"check_id", "desk-rdp"}, {"original_check_id", "windows-desk"}, {"kind", "rdp"},
                    {"target", "198.51.100.20"}}),
              "check_saved");
    // Has to come before the next save: while the first monitor still holds the ID "files",
    // creating another one with it would be refused as taken.
    ASSERT_EQ(save({{"label", "Files"}, {"check_id", "files-old"}, {"original_check_id", "files"}, {"kind", "ftp"},
                    {"target", "198.51.100.9"}, {"port", "2121"}}),
              "check_saved");
    // The new monitor has its own port and password, so a stale edit landing on it would be
    // visible in the row.
    ASSERT_EQ(save({{"label", "New files"}, {"kind", "ftp"}, {"check_id", "files"}, {"target", "198.51.100.30"},
                    {"port", "2200"}, {"password", "new-secret"}}),
              "check_saved");
    const testing::PostAnswer deleted = post("/admin/checks/delete", {{"check_id", "udp-echo"}}, session);
    ASSERT_EQ(flash_of(deleted.location), "check_deleted");
    // Taken after the renames, the creation and the deletion, so it is the state that the stale
    // edits must leave alone.
    const auto before = stored_rows();
    // The first three edits name an ID that no longer exists, and the second also asks for a free
    // new ID, which must not turn it into a create. The last two name "files", which exists again,
    // so the ID alone would match; original_row_id is what tells the old row from the new one,
    // whether the ID is kept or changed to files-moved.
    const Fields stale_edits[] = {
        {{"label", "Windows desk upstairs"}, {"check_id", "windows-desk"}, {"original_check_id", "windows-desk"},
         {"kind", "rdp"}, {"target", "198.51.100.20"}},
        {{"label", "Windows desk"}, {"check_id", "desk-old"}, {"original_check_id", "windows-desk"}, {"kind", "rdp"},
         {"target", "198.51.100.20"}},
        {{"label", "UDP echo"}, {"check_id", "udp-echo"}, {"original_check_id", "udp-echo"}, {"kind", "udp"},
         {"target", "127.0.0.1"}, {"port", "7"}},
        // The tab drawn before "files" was renamed away saves its port over the new "files".
        {{"label", "Files"}, {"check_id", "files"}, {"original_check_id", "files"}, {"original_row_id", files_row},
         {"kind", "ftp"}, {"target", "198.51.100.30"}, {"port", "2121"}},
        {{"label", "Files"}, {"check_id", "files-moved"}, {"original_check_id", "files"}, {"original_row_id", files_row},
         {"kind", "ftp"}, {"target", "198.51.100.30"}},
    };
    for (const Fields& fields : stale_edits) {
        // The message prints the second field, so check_id has to stay in that place in each list
        // above.
        EXPECT_EQ(save(fields), "monitor_edit_gone") << fields[1].second;
        EXPECT_EQ(stored_rows(), before);
    }
    // Checks the picture taken before the loop. As the rows were equal to it after each edit, the
    // new monitor's password is still stored.
    EXPECT_TRUE(contains(before.at("files")["check_json"].get<std::string>(), "new-secret"));
    EXPECT_TRUE(monitors_page_shows("lang=en&flash=monitor_edit_gone", "The monitor you were editing no longer exists"));
    EXPECT_TRUE(monitors_page_shows("lang=fa&flash=monitor_edit_gone", "مانیتوری که ویرایش می\u200cکردید دیگر وجود ندارد"));
}

}  // namespace
}  // namespace castellavor
