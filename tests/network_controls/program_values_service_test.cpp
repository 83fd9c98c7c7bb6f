// Every form field whose value reaches a program, through the real service in one namespace: a
// value the program would read otherwise than the page shows it (a leading zero, a blank of
// another script, a bare IPv6 host, a number out of range) is refused at save, or goes to the
// kernel or into the URL exactly as the row shows it; rows an earlier version stored with such
// values are left out with their reason and can still be deleted.

#include "handlers/flash_notices.hpp"
#include "network_controls/network_lab.hpp"
#include "network_controls/port_forwarding.hpp"
#include "network_controls/speed_limits.hpp"
#include "probes/real_peers.hpp"
#include "views/html.hpp"
#include "support/node_instance.hpp"
#include "util/url_coding.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::NetworkNamespace;
using testing::NodeInstance;

// Kept without brackets on purpose: the saves below must accept the bare form, and brackets belong
// only where a port follows the address, as in a URL.
constexpr const char* kHost = "fd88::1";  // the namespace's own IPv6 address: FTP and SOCKS5 listen there

// Holds the namespace, the node running in it and the helpers that post forms and read back rows
// and kernel rules. Posts need cookie_, which stays empty until the test has started the node and
// logged in, so submit() comes after both; the row and rule helpers work without a session.
class ProgramValues : public ::testing::Test {
protected:
    // The decoded flash of a post with the session.
    std::string submit(const std::string& path, const std::vector<std::string>& fields) {
        // The empty --data makes curl send a POST even when there are no fields, as for the proxy
        // test at the end. --data-urlencode encodes what follows the first "=", so blanks and
        // non-ASCII letters in a value reach the form intact. The order of fields is kept, which
        // with() relies on.
        std::vector<std::string> args{"-b", cookie_, "--data", ""};
        for (const std::string& field : fields) args.insert(args.end(), {"--data-urlencode", field});
        const testing::HttpAnswer answer = node_.fetch(path, args);
        // Refused and accepted posts both answer with a redirect, so the status says nothing about
        // the outcome; only the flash in the Location does. The check is not fatal, so one bad
        // answer does not hide the cases after it.
        EXPECT_EQ(answer.status, 302) << path << "\n" << answer.body;
        const std::string location = answer.header("Location");
        const std::size_t flash = location.find("flash=");
        // A redirect with no flash gives an empty string, which matches none of the results
        // compared below and so shows up as a failed comparison.
        if (flash == std::string::npos) return "";
        const std::size_t end = location.find('&', flash);
        // The 6 is the length of "flash=". In "/a?flash=ok&x=1" the flash starts at 3 and the "&"
        // is at 11, so 11 - 3 - 6 = 2 characters, "ok", are taken. With no "&" after it, the rest
        // of the string is the value.
        return percent_decode(location.substr(flash + 6, end == std::string::npos ? end : end - flash - 6));
    }

    std::string status_of(const std::string& table, std::int64_t id) const {
        const auto found = node_.rows("SELECT last_status FROM " + table + " WHERE id = " + std::to_string(id) + ";");
        // A row that is gone gives a text no expected status equals, so the failure prints "(no
        // row)" instead of the test reading past an empty result.
        return found.empty() ? "(no row)" : found[0]["last_status"].get<std::string>();
    }
    std::int64_t id_of(const std::string& table, const std::string& where) const {
        const auto found = node_.rows("SELECT id FROM " + table + " WHERE " + where + ";");
        // The condition must pick exactly one row. With none the failure is recorded and 0
        // returned, so the test goes on; with several the first is used after the failure is
        // recorded.
        EXPECT_EQ(found.size(), 1u) << table << " " << where;
        return found.empty() ? 0 : found[0]["id"].get<std::int64_t>();
    }
    std::size_t rules_tagged(const std::string& save_tool, const std::string& table, const std::string& tag) const {
        // The blank after the tag ends the id: "vtwatch-1 " does not match a rule tagged
        // "vtwatch-12". The saved rule has a blank there because its target follows the comment.
        return testing::count_containing(testing::saved_rules(ns_, save_tool, table), tag + " ");
    }
    // The new row's id, read in the insert's own sqlite3 run.
    std::string insert(const std::string& statement) const {
        // The select is appended to the statement, so the statement must end with its own
        // semicolon. The id comes back as text because callers splice it into rule tags and form
        // fields; they use std::stoll where a number is needed.
        return std::to_string(node_.rows(statement + " SELECT last_insert_rowid() AS id;")[0]["id"].get<std::int64_t>());
    }
    // The rule lines of a table that hold every one of `parts`.
    std::size_t rules_holding(const std::string& save_tool, const std::string& table,
                              const std::vector<std::string>& parts) const {
        std::size_t count = 0;
        // All parts must be in the same line, in whatever order, so an address from one rule and a
        // port from another never add up to a match. Callers end a part with a blank to close its
        // number: "--dport 443 " does not match port 4430.
        for (const std::string& rule : testing::saved_rules(ns_, save_tool, table))
            count += std::ranges::all_of(parts, [&](const std::string& part) { return rule.find(part) != std::string::npos; });
        return count;
    }

    NetworkNamespace ns_;
    // Declared after ns_ because it takes its address: members are built in this order and
    // destroyed in reverse, so the namespace outlives the node that uses it.
    NodeInstance node_{&ns_};
    std::string cookie_;
};

// Runs in an order the steps depend on. The old rows and their kernel state are put in before the
// node starts, so that start-up has to deal with them; then they are deleted, which leaves empty
// tables and rule sets as the baseline for the refusals; only then are good values saved, so
// whatever is found in the kernel afterwards comes from them. The two old backup targets stay
// throughout, since the backup run near the end uses them.
TEST_F(ProgramValues, EveryFieldThatReachesAProgramIsRefusedOrReachesItAsShown) {
    // Comes before the inserts, which need the tables, and before the login, which needs the
    // password.
    const std::string password = node_.init()["password"];
    testing::must_run(ns_, "ip", {"link", "add", "cvval0", "type", "veth", "peer", "name", "cvval1"});
    testing::must_run(ns_, "ip", {"addr", "add", "10.77.0.1/24", "dev", "cvval0"});
    // nodad skips duplicate address detection. Without it the address would be tentative for a
    // moment, and the servers started below could fail to bind to it.
    testing::must_run(ns_, "ip", {"addr", "add", std::string(kHost) + "/64", "dev", "cvval0", "nodad"});
    // Both ends are brought up, as a veth end has no carrier while its peer is down.
    for (const char* link : {"cvval0", "cvval1"}) testing::must_run(ns_, "ip", {"link", "set", link, "up"});
    // U+3000 is three bytes in UTF-8, so the name is 5 bytes long, well inside the kernel's limit
    // of 15, and none of those bytes is an ASCII blank.
    const std::string odd_link = "e\u3000x";  // a name the kernel takes and the node now refuses
    testing::must_run(ns_, "ip", {"link", "add", odd_link, "type", "veth", "peer", "name", "cvodd1"});
    // The password holds a blank, so the login only works if it is percent-encoded on its way into
    // a URL and decoded again once.
    testing::FtpServer ftp({{"writer", "ftp pass", "elradfmw"}}, "", &ns_, kHost);
    testing::TempDir proxy_log, backed_up;
    testing::write_text_file(backed_up.file("site.conf"), "listen 80;\n");
    const uint16_t proxy_port = testing::free_tcp_port();
    testing::BackgroundProcess proxy(
        "ip", ns_.wrap(testing::kSystemPython, {testing::test_source_dir() + "/support/fake_proxy.py", "socks5",
                                                std::to_string(proxy_port), proxy_log.file("log"), "--listen", kHost}));
    // Fatal, unlike most checks here: with no listener the last check of the test could only time
    // out. The port is probed from inside the namespace, where the proxy listens.
    ASSERT_TRUE(testing::wait_for_tcp_port(kHost, proxy_port, std::chrono::seconds(60), &ns_)) << proxy.output();

    // Rows an earlier version stored, with what it put into the kernel for them.
    const std::string old_watcher = insert(
        "INSERT INTO traffic_watchers (label, family, direction, protocol, source_ip, target_port, enabled, last_packets,"
        " last_bytes, total_packets, total_bytes, current_bps, created_at_unix, updated_at_unix) VALUES ('old', 'ipv4',"
        " 'input', 'tcp', '10.61.1.0/010', 8080, 1, 0, 0, 0, 0, 0, 1, 0);");
    // The chain has to exist before a rule can be appended to it, and the node that would
    // otherwise have it made is not running yet.
    testing::must_run(ns_, "iptables", {"-N", "CASTELLAVOR_STATS_IN"});
    // Carries the same source text and port as the row, and the row's id in its comment. That tag
    // is what the check after start-up looks for, since the tool saves the source in its own
    // reading: 010 as octal is 8, so the saved rule shows /8.
    testing::must_run(ns_, "iptables", {"-A", "CASTELLAVOR_STATS_IN", "-s", "10.61.1.0/010", "-p", "tcp", "--dport",
                                        "8080", "-m", "comment", "--comment", "vtwatch-" + old_watcher, "-j", "RETURN"});
    const std::string old_forward = insert(
        "INSERT INTO port_forward_rules (label, family, protocol, interface_name, source_ip, listen_port, target_host,"
        " target_port, enabled, last_status, created_at_unix, updated_at_unix) VALUES ('old', 'ipv4', 'tcp',"
        " 'e\u00a0x', '', 8080, '192.0.2.50', 80, 1, 'applied', 1, 0);");
    // Repeats the row's values by hand so that the commands built from it install the rule that
    // belongs to the row, tagged with its id. The two must stay in step if either is changed.
    PortForwardRule installed;
    installed.id = std::stoll(old_forward);
    installed.family = "ipv4";
    installed.protocol = "tcp";
    installed.interface_name = "e\u00a0x";
    installed.listen_port = 8080;
    installed.target_host = "192.0.2.50";
    installed.target_port = 80;
    // Each command names its table at index 1 and its chain at index 3. The chain is made first,
    // and that result is dropped because -N fails for a chain that already exists, such as one an
    // earlier command in this loop needed. A real problem still stops at must_run.
    for (const ArgList& command : build_forward_rule_commands(false, installed)) {
        (void)ns_.run("iptables", {"-t", command.at(1), "-N", command.at(3)});
        testing::must_run(ns_, "iptables", command);
    }
    const std::string old_limit = insert(
        "INSERT INTO speed_limits (interface_name, protocol, port, rate_value, rate_unit, enabled, applied, last_status,"
        " tc_slot, created_at_unix, updated_at_unix) VALUES ('" + odd_link + "', 'tcp', 8443, 4, 'mbps', 1, 1, 'applied', 7, 1, 0);");
    // Slot 7 is the tc_slot stored in the row above, so the class made here is the one that row
    // stands for.
    const std::string old_class = speed_limit_handles(7).value().class_id;
    // The class names "1:" as its parent, so the qdisc with that handle has to be in place first.
    testing::must_run(ns_, "tc", {"qdisc", "replace", "dev", odd_link, "root", "handle", "1:", "htb", "default", "999"});
    testing::must_run(ns_, "tc", {"class", "replace", "dev", odd_link, "parent", "1:", "classid", old_class, "htb",
                                  "rate", "4mbit", "ceil", "4mbit"});
    const std::string old_target = insert(
        "INSERT INTO backup_targets (label, protocol, endpoint, port, username, password, remote_path, s3_bucket,"
        " s3_region, s3_endpoint, s3_access_key, s3_secret_key, enabled, last_status, created_at_unix, updated_at_unix)"
        " VALUES ('typed with its port', 'ftp', '[" + std::string(kHost) + "]:" + std::to_string(ftp.port()) +
        "', 0, 'writer', 'ftp pass', '/old', '', '', '', '', '', 1, 'pending', 1, 0);");
    // Its login and a path typed into the endpoint, as that version's URL carried them.
    const std::string old_path_target = insert(
        "INSERT INTO backup_targets (label, protocol, endpoint, port, username, password, remote_path, s3_bucket,"
        " s3_region, s3_endpoint, s3_access_key, s3_secret_key, enabled, last_status, created_at_unix, updated_at_unix)"
        " VALUES ('typed with a path', 'ftp', 'writer:ftp%20pass@[" + std::string(kHost) + "]:" +
        std::to_string(ftp.port()) + "/sub', 0, '', '', 'pre', '', '', '', '', '', 1, 'pending', 1, 0);");
    // The old endpoint ends in "/sub" and its remote path is "pre" with no leading slash, so the
    // two join to "/sub/pre". The folders have names of their own so that each copy can be traced
    // to its target.
    std::filesystem::create_directories(ftp.root() + "/sub/pre");
    std::filesystem::create_directories(ftp.root() + "/old");
    std::filesystem::create_directories(ftp.root() + "/new");

    // Started only now, so that the rows and rules above are already there at start-up. Names
    // under .test are reserved and never resolve publicly, so the alert sent at the end cannot
    // reach the real service.
    node_.start({{"CASTELLAVOR_TELEGRAM_BASE_URL", "https://api.telegram.test"}});
    // From here on submit() has a session; every post below depends on it.
    cookie_ = node_.admin_session_cookie(password);

    // At start-up each earlier row is left out with its reason and what it held goes; each is deleted.
    const std::string watcher_refusal =
        "traffic watcher source IP must be an address, a network such as 198.51.100.0/24, or * for any";
    // The status is the same sentence a save with this value gets, so the text is shared with the
    // table of refused posts.
    EXPECT_EQ(status_of("traffic_watchers", std::stoll(old_watcher)), watcher_refusal);
    // The rule was put in by must_run, so its absence now can only mean that it was removed after
    // that, not that it was never there.
    EXPECT_EQ(rules_tagged("iptables-save", "filter", "vtwatch-" + old_watcher), 0u);
    EXPECT_EQ(status_of("port_forward_rules", std::stoll(old_forward)), "forward rule 'old' has an invalid interface name");
    // The tag is used rather than the interface name, so the check does not depend on how the tool
    // prints the odd name.
    EXPECT_EQ(rules_tagged("iptables-save", "nat", "vtfwd-" + old_forward), 0u);
    EXPECT_EQ(status_of("speed_limits", std::stoll(old_limit)), "speed limit interface name is not a valid interface name");
    // tc prints nothing for a class that is not there, so empty output means it is gone while the
    // link itself still exists; a missing link would make the command fail.
    EXPECT_EQ(testing::must_run(ns_, "tc", {"class", "show", "dev", odd_link, "classid", old_class}), "");
    // A delete names the row by id alone, so a value that can no longer be saved does not stand in
    // its way.
    EXPECT_EQ(submit("/admin/traffic-watchers/delete", {"watcher_id=" + old_watcher}), "watcher_deleted");
    EXPECT_EQ(submit("/admin/forward-rules/delete", {"rule_id=" + old_forward}), "forward_rule_deleted");
    EXPECT_EQ(submit("/admin/speed-limits/delete", {"rule_id=" + old_limit}), "speed_limit_deleted");
    // Empty tables matter beyond the deletes: the checks after the refused posts expect the same,
    // and the watchers saved later are read by position.
    for (const char* table : {"traffic_watchers", "port_forward_rules", "speed_limits"})
        EXPECT_TRUE(node_.rows(std::string("SELECT id FROM ") + table + ";").empty()) << table;

    // Refused at save, whatever the form.
    const std::vector<std::string> watcher{"label=w", "family=ipv4", "direction=input", "protocol=tcp", "target_port=8080"};
    // These base lists leave out the fields that some cases add, such as the interface or the
    // source, so the appended value is the only one sent for them.
    const std::vector<std::string> forward{"label=web", "protocol=tcp", "family=ipv4", "listen_port=8080",
                                           "target_host=192.0.2.50", "target_port=80"};
    const std::vector<std::string> limit{"interface_name=cvval0", "protocol=tcp", "port=8443", "rate_value=2",
                                         "rate_unit=mbps"};
    const std::vector<std::string> source{"source_ip_label=peer", "source_ip_family=ipv4", "source_ip_enabled=1",
                                          "source_ip_destination_ip=198.51.100.20", "source_ip_source_ip=192.0.2.9"};
    const std::vector<std::string> ftp_target{"label=t", "protocol=ftp", "endpoint=files.example"};
    const std::vector<std::string> s3_target{"label=t", "protocol=s3", "s3_bucket=bk"};
    const std::vector<std::string> tunnel{"label=t", "kind=tunnel", "tunnel_protocol=gre", "interface=gre7",
                                          "outer_remote=192.0.2.9"};
    // Takes the list by value, so each case changes its own copy and the base stays good for the
    // next. Calls nest to change several fields: the inner with() sets the family, the outer one
    // the address that must be judged by it.
    const auto with = [](std::vector<std::string> fields, const std::string& changed) {
        fields.push_back(changed);  // the later value of a field is the one read
        return fields;
    };
    const std::string endpoint_refusal =
        "backup target endpoint must be a host name or an IP address, with the port in its own field";
    // One post per entry. The flash is written as the full message or the code, whichever the
    // handler produces, and turned into what the redirect carries only when it is compared.
    const struct {
        std::string path;
        std::vector<std::string> fields;
        std::string flash;
    } refused[] = {
        // Prefix lengths the firewall tool would read as octal (/8, /52) or hex.
        {"/admin/traffic-watchers/save", with(watcher, "source_ip=10.61.1.0/010"), watcher_refusal},
        {"/admin/traffic-watchers/save", with(with(watcher, "family=ipv6"), "source_ip=fd61:1::/064"), watcher_refusal},
        {"/admin/traffic-watchers/save", with(watcher, "source_ip=10.61.1.0/0x10"), watcher_refusal},
        {"/admin/traffic-watchers/save", with(watcher, "target_port=70000"), "traffic watcher port must be from 1 to 65535"},
        // Interface names with a blank of another script, a C1 control or a line separator.
        {"/admin/forward-rules/save", with(forward, "interface_name=e\u00a0x"), "forward rule 'web' has an invalid interface name"},
        {"/admin/forward-rules/save", with(forward, "interface_name=e\u3000x"), "forward rule 'web' has an invalid interface name"},
        {"/admin/forward-rules/save", with(forward, "interface_name=e\u2009x"), "forward rule 'web' has an invalid interface name"},
        {"/admin/forward-rules/save", with(forward, "interface_name=e\u0085x"), "forward rule 'web' has an invalid interface name"},
        {"/admin/forward-rules/save", with(forward, "interface_name=e\u2028x"), "forward rule 'web' has an invalid interface name"},
        // Names whose UTF-8 holds the byte 0xA0, which the kernel reads as a blank.
        {"/admin/forward-rules/save", with(forward, "interface_name=x\u0660"), "forward rule 'web' has an invalid interface name"},
        {"/admin/speed-limits/save", with(limit, "interface_name=a\u2020b"), "speed limit interface name is not a valid interface name"},
        {"/admin/source-ip/save", with(source, "source_ip_interface=a\u2020b"), "source ip rule 'peer' has an invalid interface name"},
        {"/admin/checks/save", with(tunnel, "interface=x\u0660"), "monitor_interface_invalid:interface"},
        {"/admin/forward-rules/save", with(forward, "target_host=010.77.0.2"), "forward rule 'web' needs a literal target IP address"},
        // A source no connection comes from; an IPv6 forward's target that stands for an IPv4 host.
        {"/admin/forward-rules/save", with(forward, "source_ip=0.0.0.0"),
         "forward rule 'web' cannot take connections from the unspecified address 0.0.0.0: no connection comes from it; "
         "leave the source empty for any source"},
        {"/admin/forward-rules/save", with(with(forward, "family=ipv6"), "target_host=::ffff:192.0.2.50"),
         "forward rule 'web' cannot forward to the IPv4-mapped address ::ffff:192.0.2.50: it stands for the IPv4 host "
         "192.0.2.50, which an IPv6 forward never reaches"},
        {"/admin/forward-rules/save", with(forward, "listen_port=99999"), "forward rule 'web' needs a listen port for tcp forwarding"},
        {"/admin/speed-limits/save", with(limit, "interface_name=" + odd_link), "speed limit interface name is not a valid interface name"},
        {"/admin/speed-limits/save", with(limit, "interface_name=e\u00a0x"), "speed limit interface name is not a valid interface name"},
        {"/admin/speed-limits/save", with(limit, "port=70000"), "speed limit port must be from 1 to 65535"},
        {"/admin/controls/tcp-limit", {"enabled=1", "target_port=70000", "limit_per_ip=5"}, "tcp conn limit port must be from 1 to 65535"},
        {"/admin/source-ip/save", with(source, "source_ip_interface=e\u00a0x"), "source ip rule 'peer' has an invalid interface name"},
        {"/admin/source-ip/save", with(source, "source_ip_destination_ip=010.1.1.1"), "source ip rule 'peer' has an invalid destination ip"},
        // Backup targets: hosts curl could not or would otherwise read, ports out of range.
        {"/admin/backups/target/save", with(ftp_target, "endpoint=bad host!"), endpoint_refusal},
        {"/admin/backups/target/save", with(ftp_target, "endpoint=010.1.1.1"), endpoint_refusal},
        {"/admin/backups/target/save", with(ftp_target, "endpoint=files.example:70000"), endpoint_refusal},
        {"/admin/backups/target/save", with(ftp_target, "port=70000"), "backup target port must be a whole number from 1 to 65535"},
        {"/admin/backups/target/save", with(ftp_target, "port=abc"), "backup target port must be a whole number from 1 to 65535"},
        {"/admin/backups/target/save", with(s3_target, "s3_bucket=b!k/x"),
         "s3 bucket must be a bucket name (letters, digits, \".\", \"-\" and \"_\") or an access point ARN, before any "
         "\"/\" and key prefix"},
        {"/admin/backups/target/save", with(s3_target, "s3_endpoint=https://fd88::1:9000"),
         "s3 endpoint must be an http:// or https:// address of a host name or an IP address (IPv6 in brackets)"},
        // Monitors: status codes, hosts read as numbers, prefix lengths, GRE keys, interfaces.
        {"/admin/checks/save", {"label=w", "kind=http", "host=example.test", "expected_status=200,abc"},
         "monitor_status_code_invalid:expected_status"},
        {"/admin/checks/save", {"label=w", "kind=http", "host=example.test", "expected_status=abc"},
         "monitor_status_code_invalid:expected_status"},
        {"/admin/checks/save", {"label=w", "kind=https", "host=example.test", "expected_status=2000"},
         "monitor_status_code_invalid:expected_status"},
        {"/admin/checks/save", {"label=p", "kind=icmp", "target=010.1.1.1"}, "monitor_host_reads_as_number:target"},
        {"/admin/checks/save", {"label=p", "kind=tcp", "target=0177.1", "port=22"}, "monitor_host_reads_as_number:target"},
        {"/admin/checks/save", with(tunnel, "inner_local_cidr=10.0.0.1/030"), "monitor_network_invalid:inner_local_cidr"},
        {"/admin/checks/save", with(tunnel, "tunnel_key=010"), "monitor_tunnel_key_invalid:tunnel_key"},
        {"/admin/checks/save", with(tunnel, "interface=e\u00a0x"), "monitor_interface_invalid:interface"},
        // The alerts' SOCKS5 proxy.
        {"/admin/settings", {"telegram_socks5_host=bad host!"}, "telegram_socks5_host_invalid"},
        {"/admin/settings", {"telegram_socks5_host=010.1.1.1"}, "telegram_socks5_host_invalid"},
        {"/admin/settings", {"telegram_socks5_port=70000"}, "telegram_socks5_port_invalid"},
    };
    // These tables are compared with a copy of themselves because they can hold rows of their own
    // before the posts, so emptiness would be the wrong test. The copies must be taken before the
    // loop runs.
    const nlohmann::json tcp_row = node_.rows("SELECT * FROM tcp_conn_limit;");
    const nlohmann::json settings = node_.rows("SELECT * FROM settings ORDER BY key;");
    const nlohmann::json checks = node_.rows("SELECT id FROM checks ORDER BY id;");
    // The failure text shows the last field, which for entries made by with() is the value under
    // test. In the few entries written out in full it can be another one, such as the port after a
    // bad target.
    for (const auto& c : refused) EXPECT_EQ(submit(c.path, c.fields), flash_code_for(c.flash)) << c.path << " " << c.fields.back();
    for (const char* table : {"traffic_watchers", "port_forward_rules", "speed_limits", "source_ip_rules"})
        EXPECT_TRUE(node_.rows(std::string("SELECT id FROM ") + table + ";").empty()) << table;
    EXPECT_EQ(node_.rows("SELECT id FROM checks ORDER BY id;"), checks);
    // The two are the old rows put in at the start; one more would mean a refused target was
    // stored.
    EXPECT_EQ(node_.rows("SELECT id FROM backup_targets;").size(), 2u);
    EXPECT_EQ(node_.rows("SELECT * FROM tcp_conn_limit;"), tcp_row);
    EXPECT_EQ(node_.rows("SELECT * FROM settings ORDER BY key;"), settings);
    // "vt" is the common start of the watcher and forward tags, so one search covers both tables.
    // It can expect none at all because the old rules were already shown to be gone.
    for (const char* table : {"filter", "nat"})
        EXPECT_EQ(testing::count_containing(testing::saved_rules(ns_, "iptables-save", table), "vt"), 0u) << table;
    EXPECT_EQ(testing::count_containing(testing::saved_rules(ns_, "ip6tables-save", "filter"), "vtwatch-"), 0u);
    // Most refused limits name cvval0, the good interface of the base list, so a class on it would
    // mean a limit was applied before its other values were checked.
    EXPECT_EQ(testing::must_run(ns_, "tc", {"class", "show", "dev", "cvval0"}), "");

    // Taken, and in the kernel as the row shows them: a network as its first address, numbers in
    // plain decimal.
    EXPECT_EQ(submit("/admin/traffic-watchers/save", with(watcher, "source_ip=10.61.1.5/10")), "watcher_saved");
    // Tests two rewrites at once: the address is lower-cased with its host bits cleared, and the
    // port loses its leading zero. 08081 could not be an octal number, so 8081 is the only reading
    // the row can show.
    EXPECT_EQ(submit("/admin/traffic-watchers/save", with(with(with(watcher, "family=ipv6"), "source_ip=FD61:1::9/64"),
                                                           "target_port=08081")),
              "watcher_saved");
    const auto watchers = node_.rows("SELECT id, source_ip, target_port FROM traffic_watchers ORDER BY id;");
    // Fatal because the next lines index both rows. Ordering by id puts the IPv4 watcher, saved
    // first, at 0.
    ASSERT_EQ(watchers.size(), 2u);
    // A /10 keeps the first octet and the top two bits of the second. The second octet typed is
    // 61, or 00111101, whose top two bits are 00, so it becomes 0 and the rest is cleared.
    EXPECT_EQ(watchers[0]["source_ip"], "10.0.0.0/10");
    EXPECT_EQ(watchers[1]["source_ip"], "fd61:1::/64");
    EXPECT_EQ(watchers[1]["target_port"], 8081);
    EXPECT_EQ(rules_holding("iptables-save", "filter", {"-s 10.0.0.0/10 ", "--dport 8080 ", "vtwatch-"}), 1u);
    // The IPv6 watcher must be in the IPv6 rule set, which is listed by a tool of its own.
    EXPECT_EQ(rules_holding("ip6tables-save", "filter", {"-s fd61:1::/64 ", "--dport 8081 ", "vtwatch-"}), 1u);
    EXPECT_EQ(submit("/admin/controls/tcp-limit", {"enabled=1", "target_port=0443", "limit_per_ip=05"}),
              "tcp_conn_limit_applied");
    // 0443 read as octal would be 4 * 64 + 4 * 8 + 3 = 291, so finding 443 shows that the number
    // was read as decimal before it went to the tool.
    EXPECT_EQ(rules_holding("iptables-save", "filter", {"--dport 443 ", "--connlimit-above 5 "}), 1u);
    EXPECT_EQ(submit("/admin/forward-rules/save", with(with(forward, "listen_port=08080"), "interface_name=cvval0")),
              "forward_rule_saved");
    const std::int64_t forward_id = id_of("port_forward_rules", "label = 'web'");
    // The status names the port without the zero it was typed with, the same number the kernel
    // rule below is searched for.
    EXPECT_EQ(status_of("port_forward_rules", forward_id), "applied ipv4 tcp:8080 -> 192.0.2.50:80 [iface cvval0]");
    EXPECT_EQ(rules_holding("iptables-save", "nat", {"-i cvval0 ", "--dport 8080 ", "vtfwd-"}), 1u);
    EXPECT_EQ(submit("/admin/forward-rules/delete", {"rule_id=" + std::to_string(forward_id)}), "forward_rule_deleted");
    // Looks for this row's own tag, so it covers the normal delete of a live rule, where the old
    // forward's rule had already gone at start-up.
    EXPECT_EQ(rules_tagged("iptables-save", "nat", "vtfwd-" + std::to_string(forward_id)), 0u);

    // A bare IPv6 endpoint goes into curl's URL in brackets, as do the earlier rows' typed ones
    // (one with its login and a path, which keep working), and the section shows them as the URL
    // names them.
    EXPECT_EQ(submit("/admin/backups/target/save", {"label=bare v6", "protocol=ftp", std::string("endpoint=") + kHost,
                                                    "port=" + std::to_string(ftp.port()), "username=writer",
                                                    "password=ftp pass", "remote_path=/new"}),
              "backup target saved");
    const std::int64_t bare_target = id_of("backup_targets", "label = 'bare v6'");
    // The row keeps the address bare and the port in its own column; the brackets are added only
    // when a URL is built from them.
    EXPECT_EQ(node_.rows("SELECT endpoint, port FROM backup_targets WHERE id = " + std::to_string(bare_target) + ";")[0],
              (nlohmann::json{{"endpoint", kHost}, {"port", ftp.port()}}));
    // Here the repeated target_ids all count, unlike the repeated fields in with(), where the
    // later one replaces the earlier: one job uploads to all three targets.
    EXPECT_EQ(submit("/admin/backups/job/save", {"label=site", "source_paths=" + backed_up.path(),
                                                 "target_ids=" + std::to_string(bare_target), "target_ids=" + old_target,
                                                 "target_ids=" + old_path_target,
                                                 "compression_format=zip", "schedule_kind=day", "schedule_value=1"}),
              "backup job saved");
    // The records and folders are read right after this with no waiting, so it relies on the post
    // answering only once the uploads are done.
    EXPECT_EQ(submit("/admin/backups/job/run", {"job_id=" + std::to_string(id_of("backup_jobs", "label = 'site'"))}),
              "backup_run_uploaded")
        << node_.service_output();
    // Has no login in it. A locator that kept the one typed into the old endpoint would have it
    // before the bracket and fail the prefix test.
    const std::string url = "ftp://[" + std::string(kHost) + "]:" + std::to_string(ftp.port());
    // Each record may match any of the three folders, so this loop checks only the form of the
    // locators. That each target got its copy is shown by the folder counts after it.
    for (const auto& record : node_.rows("SELECT remote_locator FROM backup_records;")) {
        const std::string locator = record["remote_locator"];
        EXPECT_TRUE(locator.starts_with(url + "/new/") || locator.starts_with(url + "/old/") ||
                    locator.starts_with(url + "/sub/pre/"))
            << locator;
    }
    for (const char* folder : {"/new", "/old", "/sub/pre"}) {
        const auto copies = std::distance(std::filesystem::directory_iterator(ftp.root() + folder),
                                          std::filesystem::directory_iterator());
        // Exactly one: none means the target was skipped or its path was joined differently, and
        // two means that copies meant for separate targets landed together.
        EXPECT_EQ(copies, 1) << folder;
    }
    // The language is fixed in the query so the page does not depend on a default.
    const std::string section = node_.fetch("/admin/backups?lang=en", {"-b", cookie_}).body;
    // The expected text goes through the view's own helper, so it matches the markup the page puts
    // around an address and not just its characters.
    EXPECT_NE(section.find(isolated_address_html("[fd88::1]:" + std::to_string(ftp.port()) + "/new")), std::string::npos);
    EXPECT_NE(section.find(isolated_address_html("[fd88::1]:" + std::to_string(ftp.port()) + "/sub/pre")), std::string::npos);
    EXPECT_EQ(section.find("ftp%20pass"), std::string::npos) << "a login in the endpoint is never shown";

    // The SOCKS5 proxy at a bare IPv6 address is reached there.
    EXPECT_EQ(submit("/admin/settings", {"telegram_bot_token=123:abc", std::string("telegram_socks5_host=") + kHost,
                                         "telegram_socks5_port=" + std::to_string(proxy_port)}),
              "settings_saved");
    (void)submit("/admin/notifications/test-socks", {});
    // The proxy's log is the evidence, not the answer to the test post, whose result is dropped:
    // the alert itself need not get through. Polling allows for a connection that is logged after
    // the post has returned.
    EXPECT_TRUE(NodeInstance::wait_until([&] { return !testing::read_text_file(proxy_log.file("log")).empty(); },
                                         std::chrono::seconds(60)))
        << "curl never reached the proxy at [" << kHost << "]:" << proxy_port;
}

}  // namespace
}  // namespace castellavor
