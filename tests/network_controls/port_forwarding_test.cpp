#include "network_controls/control_rows.hpp"
#include "network_controls/network_lab.hpp"
#include "network_controls/port_forwarding.hpp"
#include "network_controls/recording_runner.hpp"
#include "network_controls/traffic_watchers.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <tuple>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::ControlRows;
using testing::NetworkNamespace;
using testing::RecordingRunner;
using Lines = std::vector<std::string>;

PortForwardRule forward(std::string family, std::string protocol, std::uint16_t listen, std::string target,
                        std::uint16_t target_port, std::string interface = "", std::string source = "") {
    PortForwardRule rule;
    rule.id = 7;
    rule.label = "web";
    rule.family = std::move(family);
    rule.protocol = std::move(protocol);
    rule.listen_port = listen;
    rule.target_host = std::move(target);
    rule.target_port = target_port;
    rule.interface_name = std::move(interface);
    rule.source_ip = std::move(source);
    rule.enabled = true;
    return rule;
}

TEST(PortForwardRules, ValidationTextsInCheckOrder) {
    const struct {
        PortForwardRule rule;
        const char* outcome;
    } cases[] = {
        {forward("ipv4", "tcp", 8080, "  ", 80), "forward rule 'web' needs a target IP"},
        {forward("ipv4", "tcp", 8080, "10.0.0.5", 80, "", "10.0.0.0/8"), "forward rule 'web' has an invalid source IP filter"},
        {forward("ipv4", "tcp", 8080, "10.0.0.5", 80, "", "2001:db8::9"),
         "forward rule 'web' source IP filter does not match the selected family"},
        {forward("ipv6", "tcp", 8080, "2001:db8::5", 80, "", "203.0.113.9"),
         "forward rule 'web' source IP filter does not match the selected family"},
        {forward("ipv4", "sctp", 8080, "10.0.0.5", 80), "forward rule 'web' uses unsupported protocol 'sctp'"},
        {forward("ipv4", " SCTP ", 8080, "10.0.0.5", 80), "forward rule 'web' uses unsupported protocol ' SCTP '"},
        {forward("any", "tcp", 8080, "10.0.0.5", 80, "", "203.0.113.9"), "forward rule 'web' needs family ipv4 or ipv6"},
        {forward("ipv4", "tcp", 8080, "backend.example", 80), "forward rule 'web' needs a literal target IP address"},
        {forward("ipv4", "tcp", 8080, "[2001:db8::5]", 80), "forward rule 'web' needs a literal target IP address"},
        {forward("ipv4", "tcp", 8080, "2001:db8::5", 80), "forward rule 'web' target IP does not match the selected family"},
        {forward("ipv4", "tcp", 28090, "127.0.0.1", 28081),
         "forward rule 'web' cannot forward to the loopback address 127.0.0.1: connections from other hosts never "
         "reach it; use an address of this host that the service listens on"},
        {forward("ipv4", "udp", 53, "127.8.9.10", 53),
         "forward rule 'web' cannot forward to the loopback address 127.8.9.10: connections from other hosts never "
         "reach it; use an address of this host that the service listens on"},
        {forward("ipv6", "tcp", 8080, "::1", 80),
         "forward rule 'web' cannot forward to the loopback address ::1: connections from other hosts never reach it; "
         "use an address of this host that the service listens on"},
        // An IPv6 forward sends IPv6, which no IPv4 host takes, whatever the address inside.
        {forward("ipv6", "tcp", 8080, "::ffff:127.0.0.1", 80),
         "forward rule 'web' cannot forward to the IPv4-mapped address ::ffff:127.0.0.1: it stands for the IPv4 host "
         "127.0.0.1, which an IPv6 forward never reaches"},
        {forward("ipv6", "tcp", 8080, "::ffff:10.81.2.2", 80),
         "forward rule 'web' cannot forward to the IPv4-mapped address ::ffff:10.81.2.2: it stands for the IPv4 host "
         "10.81.2.2, which an IPv6 forward never reaches"},
        {forward("ipv6", "tcp", 8080, "::10.81.2.2", 80), "applied ipv6 tcp:8080 -> ::10.81.2.2:80"},
        // A forward carries each connection to one host.
        {forward("ipv4", "tcp", 8080, "0.0.0.0", 80),
         "forward rule 'web' cannot forward to the unspecified address 0.0.0.0: it names no host"},
        {forward("ipv6", "tcp", 8080, "::", 80), "forward rule 'web' cannot forward to the unspecified address ::: it names no host"},
        {forward("ipv4", "udp", 8080, "255.255.255.255", 80),
         "forward rule 'web' cannot forward to the broadcast address 255.255.255.255: a forward carries each connection "
         "to one host"},
        {forward("ipv4", "udp", 5353, "224.0.0.251", 5353),
         "forward rule 'web' cannot forward to the multicast address 224.0.0.251: a forward carries each connection to "
         "one host"},
        {forward("ipv4", "icmp", 0, "239.1.2.3", 0),
         "forward rule 'web' cannot forward to the multicast address 239.1.2.3: a forward carries each connection to "
         "one host"},
        {forward("ipv6", "udp", 8080, "ff02::fb", 80),
         "forward rule 'web' cannot forward to the multicast address ff02::fb: a forward carries each connection to "
         "one host"},
        {forward("ipv6", "udp", 8080, "::ffff:255.255.255.255", 80),
         "forward rule 'web' cannot forward to the IPv4-mapped address ::ffff:255.255.255.255: it stands for the IPv4 "
         "host 255.255.255.255, which an IPv6 forward never reaches"},
        {forward("ipv4", "tcp", 8080, "223.255.255.255", 80), "applied ipv4 tcp:8080 -> 223.255.255.255:80"},
        // 0.0.0.0/8 stays reserved (hosts and routers on the way drop it, whatever this kernel
        // routes); 240.0.0.0/4 is forwarded, and a link-local target on the link a connection
        // arrives by.
        {forward("ipv4", "tcp", 8080, "0.0.0.1", 80),
         "forward rule 'web' cannot forward to the address 0.0.0.1 of 0.0.0.0/8: that network is reserved, and most "
         "hosts and routers drop what is sent to it"},
        {forward("ipv4", "icmp", 0, "0.255.255.255", 0),
         "forward rule 'web' cannot forward to the address 0.255.255.255 of 0.0.0.0/8: that network is reserved, and "
         "most hosts and routers drop what is sent to it"},
        {forward("ipv4", "tcp", 8080, "1.0.0.1", 80), "applied ipv4 tcp:8080 -> 1.0.0.1:80"},
        {forward("ipv4", "tcp", 8080, "240.0.0.1", 80), "applied ipv4 tcp:8080 -> 240.0.0.1:80"},
        {forward("ipv6", "tcp", 8080, "fe80::1", 80), "applied ipv6 tcp:8080 -> fe80::1:80"},
        {forward("ipv4", "UDP", 0, "10.0.0.5", 80), "forward rule 'web' needs a listen port for udp forwarding"},
        {forward("ipv4", "tcp", 8080, "10.0.0.5", 0), "forward rule 'web' needs a target port for tcp forwarding"},
        {forward("ipv4", "tcp", 8080, "10.0.0.5", 80, "eth 1"), "forward rule 'web' has an invalid interface name"},
        {forward("ipv4", "tcp", 8080, "10.0.0.5", 80, "-o"), "forward rule 'web' has an invalid interface name"},
        // Blanks of other scripts and characters that show as nothing: the row would show another name.
        {forward("ipv4", "tcp", 8080, "10.0.0.5", 80, "e\u00a0x"), "forward rule 'web' has an invalid interface name"},
        {forward("ipv4", "tcp", 8080, "10.0.0.5", 80, "e\u3000x"), "forward rule 'web' has an invalid interface name"},
        {forward("ipv4", "tcp", 8080, "10.0.0.5", 80, "e\u2009x"), "forward rule 'web' has an invalid interface name"},
        {forward("ipv4", "tcp", 8080, "10.0.0.5", 80, "e\u0085x"), "forward rule 'web' has an invalid interface name"},
        {forward("ipv4", "tcp", 8080, "10.0.0.5", 80, "e\u2028x"), "forward rule 'web' has an invalid interface name"},
        {forward("ipv4", "tcp", 8080, "10.0.0.5", 80, "e\u200bx"), "forward rule 'web' has an invalid interface name"},
        // Bytes the kernel reads as a blank: 0xA0 in the UTF-8 of a dagger and of an Arabic-Indic zero.
        {forward("ipv4", "tcp", 8080, "10.0.0.5", 80, "a\u2020b"), "forward rule 'web' has an invalid interface name"},
        {forward("ipv4", "tcp", 8080, "10.0.0.5", 80, "x\u0660"), "forward rule 'web' has an invalid interface name"},
        {forward("ipv4", "tcp", 8080, "10.0.0.5", 80, "\u062c0"), "applied ipv4 tcp:8080 -> 10.0.0.5:80 [iface \u062c0]"},
        {forward("ipv4", "tcp", 8080, "010.0.0.5", 80), "forward rule 'web' needs a literal target IP address"},
        {forward(" IPv4 ", " TCP ", 8080, " 10.0.0.5 ", 80, "", "*"), "applied ipv4 tcp:8080 -> 10.0.0.5:80"},
        {forward("ipv4", "tcp", 8080, "10.0.0.5", 80, "eth1", "203.0.113.9"),
         "applied ipv4 tcp:8080 -> 10.0.0.5:80 [iface eth1, source 203.0.113.9]"},
        {forward("ipv6", "udp", 53, "2001:db8::5", 5353, "", "2001:db8::1"),
         "applied ipv6 udp:53 -> 2001:db8::5:5353 [source 2001:db8::1]"},
        {forward("ipv6", "icmp", 0, "2001:db8::5", 0, "eth1"), "applied ipv6 host forward to 2001:db8::5 [iface eth1]"},
        // A source filter no connection ever comes from would take nothing.
        {forward("ipv4", "tcp", 8080, "10.0.0.5", 80, "", "0.0.0.0"),
         "forward rule 'web' cannot take connections from the unspecified address 0.0.0.0: no connection comes from "
         "it; leave the source empty for any source"},
        {forward("ipv6", "tcp", 8080, "2001:db8::5", 80, "", "::"),
         "forward rule 'web' cannot take connections from the unspecified address ::: no connection comes from it; "
         "leave the source empty for any source"},
        {forward("ipv4", "udp", 53, "10.0.0.5", 53, "", "127.0.0.1"),
         "forward rule 'web' cannot take connections from the loopback address 127.0.0.1: the kernel drops what other "
         "hosts send from it, and no answer to it comes back from another host"},
        {forward("ipv6", "tcp", 8080, "2001:db8::5", 80, "", "::1"),
         "forward rule 'web' cannot take connections from the loopback address ::1: the kernel drops what other hosts "
         "send from it, and no answer to it comes back from another host"},
        {forward("ipv4", "udp", 53, "10.0.0.5", 53, "", "255.255.255.255"),
         "forward rule 'web' cannot take connections from the broadcast address 255.255.255.255: the kernel drops what "
         "comes from it"},
        {forward("ipv4", "icmp", 0, "10.0.0.5", 0, "", "224.0.0.1"),
         "forward rule 'web' cannot take connections from the multicast address 224.0.0.1: the kernel drops what comes "
         "from it"},
        {forward("ipv6", "udp", 53, "2001:db8::5", 53, "", "ff02::1"),
         "forward rule 'web' cannot take connections from the multicast address ff02::1: the kernel drops what comes "
         "from it"},
        {forward("ipv6", "tcp", 8080, "2001:db8::5", 80, "", "::ffff:127.0.0.1"),
         "forward rule 'web' cannot take connections from the IPv4-mapped address ::ffff:127.0.0.1: it stands for the "
         "IPv4 host 127.0.0.1, whose connections arrive as IPv4 and never reach an IPv6 forward"},
        {forward("ipv6", "tcp", 8080, "2001:db8::5", 80, "", "::ffff:192.0.2.1"),
         "forward rule 'web' cannot take connections from the IPv4-mapped address ::ffff:192.0.2.1: it stands for the "
         "IPv4 host 192.0.2.1, whose connections arrive as IPv4 and never reach an IPv6 forward"},
        // The target is judged first; 0.0.0.0/8 sources reach the kernel's forwarding like any other.
        {forward("ipv4", "tcp", 8080, "0.0.0.0", 80, "", "0.0.0.0"),
         "forward rule 'web' cannot forward to the unspecified address 0.0.0.0: it names no host"},
        {forward("ipv4", "tcp", 8080, "10.0.0.5", 80, "", "0.0.0.9"), "applied ipv4 tcp:8080 -> 10.0.0.5:80 [source 0.0.0.9]"},
    };
    for (const auto& c : cases) {
        auto outcome = validate_forward_rule(c.rule);
        EXPECT_EQ(outcome ? *outcome : outcome.error(), c.outcome);
    }
    // The broadcast address of a network of the host, as the kernel lists them, is refused too.
    const std::vector<std::string> broadcasts{"192.0.2.255", "10.88.1.255"};
    EXPECT_EQ(validate_forward_rule(forward("ipv4", "udp", 9, "192.0.2.255", 9), broadcasts).error(),
              "forward rule 'web' cannot forward to the broadcast address 192.0.2.255: it is the broadcast address of a "
              "network of this host");
    EXPECT_EQ(validate_forward_rule(forward("ipv4", "udp", 9, "192.0.2.254", 9), broadcasts).value(),
              "applied ipv4 udp:9 -> 192.0.2.254:9");
}

TEST(PortForwardRules, FiveCommandsPerRow) {
    const std::string tag = "-m comment --comment vtfwd-7";
    // Addressed to this host, never to loopback: such a connection cannot leave the host.
    const std::string here4 = "! -d 127.0.0.0/8 -m addrtype --dst-type LOCAL ";
    const std::string here6 = "! -d ::1 -m addrtype --dst-type LOCAL ";
    const auto joined = [](const std::vector<ArgList>& lists) {
        Lines lines;
        for (const auto& args : lists) {
            std::string line;
            for (const auto& arg : args) line += (line.empty() ? "" : " ") + arg;
            lines.push_back(line);
        }
        return lines;
    };
    // Connections addressed to this host are taken; only those the forward took are masqueraded
    // (never over loopback) and let through.
    EXPECT_EQ(joined(build_forward_rule_commands(false, forward("ipv4", "tcp", 8080, "10.0.0.5", 80))),
              (Lines{"-t nat -A CASTELLAVOR_FWD_PRE -p tcp --dport 8080 " + here4 + tag + " -j DNAT --to-destination 10.0.0.5:80",
                     "-t nat -A CASTELLAVOR_FWD_OUT -p tcp --dport 8080 " + here4 + tag + " -j DNAT --to-destination 10.0.0.5:80",
                     "-t nat -A CASTELLAVOR_FWD_POST -p tcp -d 10.0.0.5 --dport 80 -m conntrack --ctstate DNAT"
                     " --ctorigdstport 8080 ! -o lo " + tag + " -j MASQUERADE",
                     "-t filter -A CASTELLAVOR_FWD_ALLOW -m conntrack --ctstate NEW,ESTABLISHED,RELATED -p tcp -d 10.0.0.5"
                     " --dport 80 -m conntrack --ctstate DNAT --ctorigdstport 8080 " + tag + " -j ACCEPT",
                     "-t filter -A CASTELLAVOR_FWD_ALLOW -m conntrack --ctstate ESTABLISHED,RELATED -p tcp -s 10.0.0.5"
                     " --sport 80 -m conntrack --ctstate DNAT --ctorigdstport 8080 " + tag + " -j ACCEPT"}));
    EXPECT_EQ(joined(build_forward_rule_commands(true, forward("ipv6", "udp", 53, "2001:db8::5", 5353, "eth1", "2001:db8::1"))),
              (Lines{"-t nat -A CASTELLAVOR_FWD_PRE -p udp --dport 53 -i eth1 -s 2001:db8::1 " + here6 + tag +
                         " -j DNAT --to-destination [2001:db8::5]:5353",
                     "-t nat -A CASTELLAVOR_FWD_OUT -p udp --dport 53 -s 2001:db8::1 " + here6 + tag +
                         " -j DNAT --to-destination [2001:db8::5]:5353",
                     "-t nat -A CASTELLAVOR_FWD_POST -p udp -d 2001:db8::5 --dport 5353 -s 2001:db8::1 -m conntrack"
                     " --ctstate DNAT --ctorigdstport 53 ! -o lo " + tag + " -j MASQUERADE",
                     "-t filter -A CASTELLAVOR_FWD_ALLOW -m conntrack --ctstate NEW,ESTABLISHED,RELATED -p udp -d 2001:db8::5"
                     " --dport 5353 -i eth1 -s 2001:db8::1 -m conntrack --ctstate DNAT --ctorigdstport 53 " + tag + " -j ACCEPT",
                     "-t filter -A CASTELLAVOR_FWD_ALLOW -m conntrack --ctstate ESTABLISHED,RELATED -p udp -s 2001:db8::5"
                     " --sport 5353 -m conntrack --ctstate DNAT --ctorigdstport 53 " + tag + " -j ACCEPT"}));
    EXPECT_EQ(joined(build_forward_rule_commands(true, forward("ipv6", "ICMP", 0, "2001:db8::5", 0))),
              (Lines{"-t nat -A CASTELLAVOR_FWD_PRE -p ipv6-icmp " + here6 + tag + " -j DNAT --to-destination 2001:db8::5",
                     "-t nat -A CASTELLAVOR_FWD_OUT -p ipv6-icmp " + here6 + tag + " -j DNAT --to-destination 2001:db8::5",
                     "-t nat -A CASTELLAVOR_FWD_POST -p ipv6-icmp -d 2001:db8::5 -m conntrack --ctstate DNAT ! -o lo " + tag +
                         " -j MASQUERADE",
                     "-t filter -A CASTELLAVOR_FWD_ALLOW -m conntrack --ctstate NEW,ESTABLISHED,RELATED -p ipv6-icmp"
                     " -d 2001:db8::5 -m conntrack --ctstate DNAT " + tag + " -j ACCEPT",
                     "-t filter -A CASTELLAVOR_FWD_ALLOW -m conntrack --ctstate ESTABLISHED,RELATED -p ipv6-icmp"
                     " -s 2001:db8::5 -m conntrack --ctstate DNAT " + tag + " -j ACCEPT"}));
}

// The bytes a fetch from the namespace receives from the host and port; -1 when nothing answers.
int bytes_fetched(const NetworkNamespace& ns, const std::string& host, std::uint16_t port) {
    const auto outcome = ns.run(testing::kSystemPython, {testing::net_peer_script(), "fetch", host, std::to_string(port)});
    return outcome.succeeded() ? nlohmann::json::parse(outcome.stdout_bytes)["bytes"].get<int>() : -1;
}

// The whole table's run, its report clean.
void expect_applied(const std::string& db, const ProcessRunner& runner = real_process_runner()) {
    auto report = apply_port_forward_rules(db, runner);
    ASSERT_TRUE(report) << report.error();
    EXPECT_TRUE(report->clean()) << (report->failures.empty() ? "" : report->failures.front());
}

TEST(PortForwardRules, WholeTableRunWithRecordedCommands) {
    ControlRows rows;
    RecordingRunner empty;
    expect_applied(rows.db(), empty.runner());
    EXPECT_EQ(empty.lines().size(), 1u + 2u * (4 * 2 + 1 + 8))
        << "the host's broadcast addresses, then per tool: four create-and-check pairs, and one restore that "
           "declares the four chains of two tables";
    EXPECT_EQ(testing::count_containing(empty.lines(), "sysctl"), 0u);

    const auto off = rows.forward("off", "ipv4", "sctp", 1, "nowhere", 1, "", "", false);
    const auto web = rows.forward("web", "ipv4", "tcp", 8080, "10.0.0.5", 80);
    RecordingRunner record;
    expect_applied(rows.db(), record.runner());
    EXPECT_EQ(testing::count_containing(record.lines(), "vtfwd-" + std::to_string(web)), 5u);
    EXPECT_EQ(testing::count_containing(record.lines(), "sysctl -w net.ipv4.ip_forward=1"), 1u);
    EXPECT_EQ(testing::count_containing(record.lines(), "forwarding=1"), 0u);
    const auto statuses = [&] { return rows.rows("SELECT id, enabled, last_status FROM port_forward_rules ORDER BY id;"); };
    const nlohmann::json applied = {{"id", web}, {"enabled", 1}, {"last_status", "applied ipv4 tcp:8080 -> 10.0.0.5:80"}};
    EXPECT_EQ(statuses(), nlohmann::json::array({{{"id", off}, {"enabled", 0}, {"last_status", "disabled"}}, applied}));

    // An invalid enabled row is left out with its error in its row; the valid one still goes in.
    const auto bad = rows.forward("bad", "ipv6", "tcp", 8081, "10.0.0.6", 80);
    RecordingRunner skipping;
    auto report = apply_port_forward_rules(rows.db(), skipping.runner());
    ASSERT_TRUE(report);
    const std::string mismatch = "forward rule 'bad' target IP does not match the selected family";
    EXPECT_EQ(report->skipped, (std::map<std::int64_t, std::string>{{bad, mismatch}}));
    EXPECT_EQ(testing::count_containing(skipping.lines(), "vtfwd-" + std::to_string(web)), 5u);
    EXPECT_EQ(testing::count_containing(skipping.lines(), "vtfwd-" + std::to_string(bad)), 0u);
    EXPECT_EQ(statuses()[2], (nlohmann::json{{"id", bad}, {"enabled", 1}, {"last_status", mismatch}}));
    rows.sql("DELETE FROM port_forward_rules WHERE label = 'bad';");

    // A failing ip6tables fails IPv6 alone: IPv4 is rebuilt, switched on and recorded.
    RecordingRunner no_ipv6;
    no_ipv6.missing("ip6tables");
    report = apply_port_forward_rules(rows.db(), no_ipv6.runner());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->failures,
              std::vector<std::string>{"failed to execute ip6tables: No such file or directory (os error 2)"});
    EXPECT_TRUE(report->skipped.empty());
    EXPECT_EQ(testing::count_containing(no_ipv6.lines(), "iptables-restore < -A"), 5u);
    EXPECT_EQ(testing::count_containing(no_ipv6.lines(), "sysctl -w net.ipv4.ip_forward=1"), 1u);
    EXPECT_EQ(statuses()[1], applied);

    // A row the tool refuses is named by the line of its rule: the refill runs again without it, the
    // others go in whole by the second restore, and nothing is flushed or added one by one.
    const auto refused = rows.forward("refused", "ipv4", "udp", 53, "10.0.0.7", 53);
    RecordingRunner by_line;
    by_line.fail("iptables-restore < -A CASTELLAVOR_FWD_POST -p udp",
                 "iptables-restore v1.8.9 (nf_tables): \nline 7: RULE_APPEND failed (Invalid argument): rule in chain "
                 "CASTELLAVOR_FWD_POST");
    report = apply_port_forward_rules(rows.db(), by_line.runner());
    ASSERT_TRUE(report);
    const std::string why = "iptables refused the rule: RULE_APPEND failed (Invalid argument): rule in chain "
                            "CASTELLAVOR_FWD_POST";
    EXPECT_EQ(report->skipped, (std::map<std::int64_t, std::string>{{refused, why}}));
    EXPECT_EQ(testing::count_containing(by_line.lines(), "iptables-restore --noflush"), 2u);
    EXPECT_EQ(testing::count_containing(by_line.lines(), "vtfwd-" + std::to_string(refused)), 5u) << "the first restore";
    EXPECT_EQ(testing::count_containing(by_line.lines(), "vtfwd-" + std::to_string(web)), 2u * 5u) << "both restores";
    for (const char* one_by_one : {" -F ", "iptables -t nat -A", "iptables -t filter -A"})
        EXPECT_EQ(testing::count_containing(by_line.lines(), one_by_one), 0u) << one_by_one;
    EXPECT_EQ(statuses()[2]["last_status"], why);

    // A tool that names only the COMMIT of the table the kernel refused (the legacy one does) has
    // the rows tried half by half in scratch chains nothing jumps to, which are removed again.
    RecordingRunner recorded;
    const ProcessRunner record_all = recorded.runner();
    const ProcessRunner by_table = [&](const ProcessRequest& request) -> Result<ProcessOutcome> {
        auto outcome = record_all(request);
        const std::string& script = request.stdin_text ? *request.stdin_text : std::string();
        if (request.program == "iptables-restore" && script.find("--to-destination 10.0.0.7:53") != std::string::npos) {
            outcome->exit_code = 1;
            outcome->stderr_bytes = "iptables-restore: line 11 failed";
        }
        return outcome;
    };
    report = apply_port_forward_rules(rows.db(), by_table);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->skipped, (std::map<std::int64_t, std::string>{{refused, "iptables refused the rule"}}));
    const Lines lines = recorded.lines();
    EXPECT_EQ(testing::count_containing(lines, "iptables-restore < :CASTELLAVOR_TRIAL_0 - [0:0]"), 4u)
        << "both rows, then each alone, then the removal";
    EXPECT_EQ(testing::count_containing(lines, "iptables-restore < -X CASTELLAVOR_TRIAL_3"), 1u);
    EXPECT_EQ(testing::count_containing(lines, "iptables-restore < -A CASTELLAVOR_FWD_PRE -p tcp --dport 8080"), 2u)
        << "the refused refill and the one that went in";
    EXPECT_EQ(statuses()[1], applied);
}

// client <-> forwarder <-> target: the client reaches the target only through the forward rule.
TEST(PortForwardRules, RealForwardCarriesTcpOverBothFamilies) {
    NetworkNamespace client, forwarder, target;
    testing::join_namespaces(client, "vc0", {"192.0.2.1/24", "2001:db8:1::1/64"}, forwarder, "vf0",
                             {"192.0.2.2/24", "2001:db8:1::2/64"});
    testing::join_namespaces(forwarder, "vf1", {"198.51.100.1/24", "2001:db8:2::1/64"}, target, "vt0",
                             {"198.51.100.2/24", "2001:db8:2::2/64"});
    const std::uint16_t listen = 8080, served = 8000;
    auto server = testing::start_listener(target, {"text", std::to_string(served), "hello from the target"}, served);

    ControlRows rows;
    const auto v4 = rows.forward("web4", "ipv4", "tcp", listen, "198.51.100.2", served, "vf0");
    const auto v6 = rows.forward("web6", " IPv6 ", "tcp", listen, "2001:db8:2::2", served, "", "2001:db8:1::1");
    const auto reply = [&](const std::string& host) { return bytes_fetched(client, host, listen); };
    EXPECT_EQ(reply("192.0.2.2"), -1) << "nothing listens on the forwarder itself";

    for (int round = 0; round < 2; ++round)
        testing::run_in_namespace(forwarder, [&] { expect_applied(rows.db()); });
    const int hello = static_cast<int>(std::string("hello from the target").size());
    EXPECT_EQ(reply("192.0.2.2"), hello);
    EXPECT_EQ(reply("2001:db8:1::2"), hello);

    for (const auto& [save, id] : {std::pair{"iptables-save", v4}, std::pair{"ip6tables-save", v6}}) {
        const std::string tag = "vtfwd-" + std::to_string(id);
        EXPECT_EQ(testing::count_containing(testing::saved_rules(forwarder, save, "nat"), tag), 3u) << save;
        EXPECT_EQ(testing::count_containing(testing::saved_rules(forwarder, save, "filter"), tag), 2u) << save;
        EXPECT_EQ(testing::count_containing(testing::saved_rules(forwarder, save, "nat"), "-j CASTELLAVOR_FWD_"), 3u);
    }
    EXPECT_EQ(testing::must_run(forwarder, "sysctl", {"-n", "net.ipv4.ip_forward"}), "1\n");
    EXPECT_EQ(testing::must_run(forwarder, "sysctl", {"-n", "net.ipv6.conf.all.forwarding"}), "1\n");
    EXPECT_EQ(rows.rows("SELECT last_status FROM port_forward_rules ORDER BY id;"),
              nlohmann::json::parse(R"([{"last_status":"applied ipv4 tcp:8080 -> 198.51.100.2:8000 [iface vf0]"},)"
                                    R"({"last_status":"applied ipv6 tcp:8080 -> 2001:db8:2::2:8000 [source 2001:db8:1::1]"}])"));

    // Disabling a row takes its rules away at the next run.
    rows.sql("UPDATE port_forward_rules SET enabled = 0 WHERE id = " + std::to_string(v4) + ";");
    testing::run_in_namespace(forwarder, [&] { expect_applied(rows.db()); });
    EXPECT_EQ(reply("192.0.2.2"), -1);
    EXPECT_EQ(reply("2001:db8:1::2"), hello);
}

// The text a UDP service on the host and port answers from inside the namespace; the error when
// none does.
std::string udp_answer(const NetworkNamespace& ns, const std::string& host, std::uint16_t port) {
    const nlohmann::json asked = nlohmann::json::parse(testing::run_peer(ns, {"ask", host, std::to_string(port)}));
    return asked.contains("answer") ? asked["answer"].get<std::string>() : "error: " + asked["error"].get<std::string>();
}

// The host's own services stay as they were: a stored forward to a loopback-only service is left
// out with its reason (the kernel drops what other hosts send to a loopback address), the service
// answers directly; a forward to the host's own address carries connections from another host and
// from the host itself, and the target's port still answers directly, unmasqueraded. A service
// listening on loopback at a forward's listen port keeps answering the host itself, over TCP and
// UDP in both families, whether the forwards on that port go to the host or to another one.
TEST(PortForwardRules, ALoopbackTargetIsLeftOutAndTheHostsOwnServicesKeepAnswering) {
    NetworkNamespace client, forwarder;
    testing::join_namespaces(client, "vc0", {"192.0.2.1/24", "2001:db8:1::1/64"}, forwarder, "vf0",
                             {"192.0.2.2/24", "2001:db8:1::2/64"});
    auto local_only = testing::start_listener(forwarder, {"loopback-text", "28081", "loopback service"}, 28081);
    auto on_listen_port = testing::start_listener(forwarder, {"loopback-text", "28091", "on the listen port"}, 28091);
    auto everywhere = testing::start_listener(forwarder, {"text", "28082", "own service"}, 28082);
    auto elsewhere = testing::start_listener(client, {"text", "28082", "another host"}, 28082);

    ControlRows rows;
    const auto loopback = rows.forward("local", "ipv4", "tcp", 28090, "127.0.0.1", 28081);
    const auto own = rows.forward("own", "ipv4", "tcp", 28091, "192.0.2.2", 28082);
    rows.forward("v6", "ipv6", "tcp", 28091, "2001:db8:1::1", 28082);
    rows.forward("udp", "ipv4", "udp", 28091, "192.0.2.1", 28082);
    rows.forward("udp6", "ipv6", "udp", 28091, "2001:db8:1::1", 28082);
    const int loopback_answer = static_cast<int>(std::string("loopback service").size());
    const int own_answer = static_cast<int>(std::string("own service").size());
    const int listen_port_answer = static_cast<int>(std::string("on the listen port").size());

    testing::run_in_namespace(forwarder, [&] {
        auto report = apply_port_forward_rules(rows.db());
        ASSERT_TRUE(report) << report.error();
        EXPECT_EQ(report->skipped, (std::map<std::int64_t, std::string>{
                                       {loopback, "forward rule 'local' cannot forward to the loopback address "
                                                  "127.0.0.1: connections from other hosts never reach it; use an "
                                                  "address of this host that the service listens on"}}));
    });
    EXPECT_EQ(bytes_fetched(forwarder, "127.0.0.1", 28081), loopback_answer) << "the loopback service answers directly";
    EXPECT_EQ(bytes_fetched(client, "192.0.2.2", 28090), -1);
    EXPECT_EQ(bytes_fetched(client, "192.0.2.2", 28091), own_answer) << "through the forward, from another host";
    EXPECT_EQ(bytes_fetched(forwarder, "192.0.2.2", 28091), own_answer) << "through the forward, from the host itself";
    EXPECT_EQ(bytes_fetched(forwarder, "2001:db8:1::2", 28091), static_cast<int>(std::string("another host").size()));
    EXPECT_EQ(bytes_fetched(forwarder, "127.0.0.1", 28082), own_answer) << "the target answers directly";
    EXPECT_EQ(bytes_fetched(forwarder, "192.0.2.2", 28082), own_answer) << "at the address the forward names too";
    EXPECT_EQ(bytes_fetched(client, "192.0.2.2", 28082), own_answer);
    for (const char* loopback_address : {"127.0.0.1", "::1"}) {
        EXPECT_EQ(bytes_fetched(forwarder, loopback_address, 28091), listen_port_answer) << loopback_address;
        EXPECT_EQ(udp_answer(forwarder, loopback_address, 28091), "on the listen port") << loopback_address;
    }
    EXPECT_EQ(rows.rows("SELECT last_status FROM port_forward_rules WHERE id = " + std::to_string(own) + ";")[0]["last_status"],
              "applied ipv4 tcp:28091 -> 192.0.2.2:28082");
}

// Rebuilds from several panel requests at once, on the real firewall: the lock keeps each run
// whole, so the chains end with one jump each and one set of rules.
TEST(PortForwardRules, RebuildsAtTheSameTimeLeaveOneSetOfRules) {
    NetworkNamespace ns;
    ControlRows rows;
    const auto id = rows.forward("web", "ipv4", "tcp", 8080, "192.0.2.50", 80);
    rows.watcher("any", "input", "any", 8080);
    const auto watchers = list_traffic_watchers(rows.db()).value();
    testing::run_in_namespace(ns, [&] {
        std::vector<std::thread> requests;
        for (int i = 0; i < 4; ++i) {
            requests.emplace_back([&] { expect_applied(rows.db()); });
            requests.emplace_back([&] { EXPECT_TRUE(apply_traffic_watcher_rules(watchers).clean()); });
        }
        for (auto& request : requests) request.join();
    });
    const auto nat = testing::saved_rules(ns, "iptables-save", "nat");
    EXPECT_EQ(testing::count_containing(nat, "-j CASTELLAVOR_FWD_"), 3u);
    EXPECT_EQ(testing::count_containing(nat, "vtfwd-" + std::to_string(id)), 3u);
    const auto filter = testing::saved_rules(ns, "iptables-save", "filter");
    EXPECT_EQ(testing::count_containing(filter, "-j CASTELLAVOR_"), 3u) << "FORWARD, INPUT and OUTPUT jumps";
    EXPECT_EQ(testing::count_containing(filter, "vtwatch-"), 2u);
    EXPECT_EQ(testing::count_containing(testing::saved_rules(ns, "ip6tables-save", "filter"), "vtwatch-"), 2u);
}

// A row stored with a host name (from before saves were checked) is left out; the valid rows
// forward, and deleting one of them takes exactly its rules away while the other keeps working.
TEST(PortForwardRules, APendingRowStaysOutAndADeleteTakesOnlyItsOwnRules) {
    NetworkNamespace client, forwarder, target;
    testing::join_namespaces(client, "vc0", {"192.0.2.1/24"}, forwarder, "vf0", {"192.0.2.2/24"});
    testing::join_namespaces(forwarder, "vf1", {"198.51.100.1/24"}, target, "vt0", {"198.51.100.2/24"});
    auto first_server = testing::start_listener(target, {"text", "8001", "first"}, 8001);
    auto second_server = testing::start_listener(target, {"text", "8002", "second"}, 8002);

    ControlRows rows;
    const auto pending = rows.forward("named", "ipv4", "tcp", 8090, "no such host", 8001);
    const auto first = rows.forward("first", "ipv4", "tcp", 8081, "198.51.100.2", 8001);
    const auto second = rows.forward("second", "ipv4", "tcp", 8082, "198.51.100.2", 8002);
    const auto bytes_through = [&](std::uint16_t port) { return bytes_fetched(client, "192.0.2.2", port); };

    testing::run_in_namespace(forwarder, [&] {
        auto report = apply_port_forward_rules(rows.db());
        ASSERT_TRUE(report) << report.error();
        EXPECT_EQ(report->skipped, (std::map<std::int64_t, std::string>{
                                       {pending, "forward rule 'named' needs a literal target IP address"}}));
    });
    EXPECT_EQ(bytes_through(8081), 5);
    EXPECT_EQ(bytes_through(8082), 6);

    testing::run_in_namespace(forwarder, [&] { ASSERT_TRUE(delete_port_forward_rule(rows.db(), first)); });
    EXPECT_EQ(bytes_through(8081), -1) << "the deleted forward's port no longer answers";
    EXPECT_EQ(bytes_through(8082), 6);
    for (const char* table : {"nat", "filter"}) {
        const auto saved = testing::saved_rules(forwarder, "iptables-save", table);
        EXPECT_EQ(testing::count_containing(saved, "vtfwd-" + std::to_string(first) + " "), 0u) << table;
        EXPECT_GT(testing::count_containing(saved, "vtfwd-" + std::to_string(second) + " "), 0u) << table;
    }
    EXPECT_EQ(rows.rows("SELECT id, last_status FROM port_forward_rules ORDER BY id;"),
              nlohmann::json::array(
                  {{{"id", pending}, {"last_status", "forward rule 'named' needs a literal target IP address"}},
                   {{"id", second}, {"last_status", "applied ipv4 tcp:8082 -> 198.51.100.2:8002"}}}));
}

// A row an earlier version stored and installed with a no-break space in its interface name: an
// apply leaves it out with its reason and takes its rules away; and rules of it still in a chain
// are read back as the tool lists them (the name one word) and deleted with the row.
TEST(PortForwardRules, AnEarlierVersionsRowWithANonAsciiBlankIsLeftOutAndDeleted) {
    NetworkNamespace forwarder;
    ControlRows rows;
    const std::string odd_interface = "e\u00a0x";
    const auto old_row = rows.forward("old", "ipv4", "tcp", 8080, "198.51.100.2", 80, odd_interface);
    const auto kept = rows.forward("kept", "ipv4", "tcp", 8081, "198.51.100.2", 80);
    const std::string tag = "vtfwd-" + std::to_string(old_row) + " ";
    PortForwardRule installed = forward("ipv4", "tcp", 8080, "198.51.100.2", 80, odd_interface);
    installed.id = old_row;
    const auto install_as_before = [&] {
        for (const ArgList& command : build_forward_rule_commands(false, installed)) {
            // "-t <table> -A <chain> ...": the chain made first (a second time fails, and is let be).
            (void)testing::run_checked("ip", forwarder.wrap("iptables", {"-t", command.at(1), "-N", command.at(3)}));
            testing::must_run(forwarder, "iptables", command);
        }
    };
    const auto rules_of_old_row = [&] {
        std::size_t count = 0;
        for (const char* table : {"nat", "filter"})
            count += testing::count_containing(testing::saved_rules(forwarder, "iptables-save", table), tag);
        return count;
    };
    install_as_before();
    ASSERT_EQ(rules_of_old_row(), 5u);

    testing::run_in_namespace(forwarder, [&] {
        auto report = apply_port_forward_rules(rows.db());
        ASSERT_TRUE(report) << report.error();
        EXPECT_EQ(report->skipped,
                  (std::map<std::int64_t, std::string>{{old_row, "forward rule 'old' has an invalid interface name"}}));
    });
    EXPECT_EQ(rules_of_old_row(), 0u);
    EXPECT_EQ(testing::count_containing(testing::saved_rules(forwarder, "iptables-save", "nat"),
                                        "vtfwd-" + std::to_string(kept) + " "),
              3u);

    install_as_before();
    testing::run_in_namespace(forwarder, [&] {
        const Status deleted = delete_port_forward_rule(rows.db(), old_row);
        EXPECT_TRUE(deleted) << deleted.error();
    });
    EXPECT_EQ(rules_of_old_row(), 0u);
    EXPECT_EQ(rows.rows("SELECT id FROM port_forward_rules ORDER BY id;"), nlohmann::json::array({{{"id", kept}}}));
}

// The real tools, except that every restore holding the rules tagged `tag` is refused whole, as
// the kernel refuses a batch with one rule it will not take; the tool names only the COMMIT of
// that table, as the legacy one does, so the row can only be found by halving.
ProcessRunner refusing_row(const std::string& tag) {
    return [tag](const ProcessRequest& request) -> Result<ProcessOutcome> {
        const std::string script = request.stdin_text ? *request.stdin_text : std::string();
        const std::size_t at = script.find(tag + " ");
        if (request.program != "iptables-restore" || at == std::string::npos) return real_process_runner()(request);
        const std::size_t commit = script.find("\nCOMMIT", at);
        const auto line = std::count(script.begin(), script.begin() + static_cast<std::ptrdiff_t>(commit) + 1, '\n') + 1;
        ProcessOutcome refused;
        refused.exited_normally = true;
        refused.exit_code = 1;
        refused.stderr_bytes = "iptables-restore: line " + std::to_string(line) + " failed\n";
        return refused;
    };
}

// 1000 forwards carry real connections while a row the kernel refuses is added and applied: the
// row is found and left out with the reason, every other forward goes in by the same restore, and
// a client fetching through three of them the whole time never finds one refusing. A row whose
// interface name holds a quote goes in like the others (the restore takes it quoted).
TEST(PortForwardRules, AThousandForwardsKeepAnsweringWhileARowTheKernelRefusesIsLeftOut) {
    NetworkNamespace client, forwarder, target;
    testing::join_namespaces(client, "vc0", {"192.0.2.1/24"}, forwarder, "vf0", {"192.0.2.2/24"});
    testing::join_namespaces(forwarder, "vf1", {"198.51.100.1/24"}, target, "vt0", {"198.51.100.2/24"});
    auto server = testing::start_listener(target, {"text", "8000", "hello"}, 8000);

    ControlRows rows;
    constexpr int kForwards = 1000;
    constexpr int kFirstPort = 20000;
    std::string inserts = "BEGIN IMMEDIATE;\n";
    for (int i = 0; i < kForwards; ++i)
        inserts += "INSERT INTO port_forward_rules (label, family, protocol, interface_name, source_ip, listen_port,"
                   " target_host, target_port, enabled, last_status, created_at_unix, updated_at_unix) VALUES ('f" +
                   std::to_string(i) + "', 'ipv4', 'tcp', '', '', " + std::to_string(kFirstPort + i) +
                   ", '198.51.100.2', 8000, 1, 'pending', " + std::to_string(i + 1) + ", 0);\n";
    rows.sql(inserts + "COMMIT;");
    const std::string odd_interface = "\"e'0\"";  // a name an interface can have
    const auto quoted = rows.forward("quoted", "ipv4", "tcp", 21000, "198.51.100.2", 8000, odd_interface);

    const auto timed_apply = [&](const ProcessRunner& runner) {
        Result<ControlApplyReport> report = castellavor::fail("not run");
        std::chrono::duration<double> took{};
        testing::run_in_namespace(forwarder, [&] {
            const auto started = std::chrono::steady_clock::now();
            report = apply_port_forward_rules(rows.db(), runner);
            took = std::chrono::steady_clock::now() - started;
        });
        return std::pair{std::move(report), took.count()};
    };
    const auto [first, first_seconds] = timed_apply(real_process_runner());
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->clean());
    ASSERT_EQ(bytes_fetched(client, "192.0.2.2", kFirstPort), 5);

    testing::TempDir scratch;
    const std::string stop = scratch.file("stop");
    testing::BackgroundProcess watcher(
        "ip", client.wrap(testing::kSystemPython, {testing::net_peer_script(), "watch", "192.0.2.2", stop,
                                                   std::to_string(kFirstPort), std::to_string(kFirstPort + kForwards / 2),
                                                   std::to_string(kFirstPort + kForwards - 1)}));
    ASSERT_TRUE(testing::wait_until([&] { return watcher.output().find("watching") != std::string::npos; },
                                    std::chrono::seconds(120)))
        << "the client never got an answer through every watched forward: " << watcher.output();

    const auto refused = rows.forward("refused", "ipv4", "tcp", 21001, "198.51.100.2", 8000);
    const auto [second, second_seconds] = timed_apply(refusing_row("vtfwd-" + std::to_string(refused)));
    testing::write_text_file(stop, "");
    ASSERT_TRUE(testing::wait_until([&] { return watcher.output().find("longest_outage") != std::string::npos; },
                                    std::chrono::seconds(120)))
        << "the client never reported: " << watcher.output();
    const std::string printed = watcher.output();
    const nlohmann::json watched = nlohmann::json::parse(printed.substr(printed.rfind('{')));

    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->skipped, (std::map<std::int64_t, std::string>{{refused, "iptables refused the rule"}}));
    EXPECT_TRUE(second->failures.empty());
    EXPECT_GT(watched["fetches"].get<int>(), 0);
    EXPECT_EQ(watched["failures"].get<int>(), 0)
        << "a forward refused connections while the table was applied: " << watched.dump();
    std::cout << "[ figures  ] " << kForwards << " forwards: first apply " << first_seconds
              << " s; with a refused row " << second_seconds << " s, longest time a watched forward refused "
              << watched["longest_outage"].get<double>() << " s over " << watched["fetches"] << " fetches" << std::endl;

    const auto nat = testing::saved_rules(forwarder, "iptables-save", "nat");
    EXPECT_EQ(testing::count_containing(nat, "vtfwd-"), 3u * (kForwards + 1));
    EXPECT_EQ(testing::count_containing(nat, "vtfwd-" + std::to_string(refused) + " "), 0u);
    EXPECT_EQ(testing::count_containing(nat, "-i " + odd_interface + " "), 1u) << "arriving, not locally sent";
    EXPECT_EQ(testing::count_containing(testing::saved_rules(forwarder, "iptables-save", "filter"),
                                        "-i " + odd_interface + " "),
              1u);
    for (const char* table : {"nat", "filter"})
        EXPECT_EQ(testing::count_containing(testing::saved_rules(forwarder, "iptables-save", table), "TRIAL"), 0u)
            << "scratch chains are removed: " << table;
    EXPECT_EQ(bytes_fetched(client, "192.0.2.2", 21001), -1);
    EXPECT_EQ(bytes_fetched(client, "192.0.2.2", kFirstPort + kForwards - 1), 5);
    const auto status_of = [&](std::int64_t id) {
        return rows.rows("SELECT last_status FROM port_forward_rules WHERE id = " + std::to_string(id) + ";")[0]["last_status"];
    };
    EXPECT_EQ(status_of(refused), "iptables refused the rule");
    EXPECT_EQ(status_of(quoted), "applied ipv4 tcp:21000 -> 198.51.100.2:8000 [iface " + odd_interface + "]");
    EXPECT_EQ(status_of(1), "applied ipv4 tcp:20000 -> 198.51.100.2:8000");

    // Its rules are read back and deleted by their own words, quotes and all.
    testing::run_in_namespace(forwarder, [&] { ASSERT_TRUE(delete_port_forward_rule(rows.db(), quoted)); });
    EXPECT_EQ(testing::count_containing(testing::saved_rules(forwarder, "iptables-save", "nat"),
                                        "vtfwd-" + std::to_string(quoted) + " "),
              0u);
    EXPECT_EQ(testing::count_containing(testing::saved_rules(forwarder, "iptables-save", "filter"), odd_interface), 0u);
}

// client <-> forwarder <-> target over both families, the forwarder forwarding; the datagram
// listener of net_peer.py on the target's port 8000, ready.
struct ForwardLab {
    ForwardLab() {
        testing::join_namespaces(client, "vc0", {"192.0.2.1/24", "2001:db8:1::1/64"}, forwarder, "vf0",
                                 {"192.0.2.2/24", "2001:db8:1::2/64"});
        testing::join_namespaces(forwarder, "vf1", {"198.51.100.1/24", "2001:db8:2::1/64"}, target, "vt0",
                                 {"198.51.100.2/24", "2001:db8:2::2/64"});
        testing::must_run(forwarder, "sysctl", {"-qw", "net.ipv4.ip_forward=1", "net.ipv6.conf.all.forwarding=1"});
        datagrams = std::make_unique<testing::BackgroundProcess>(
            "ip", target.wrap(testing::kSystemPython, {testing::net_peer_script(), "datagrams", "8000"}));
        EXPECT_TRUE(testing::wait_until([&] { return datagrams->output().starts_with("listening\n"); },
                                        std::chrono::seconds(60)));
    }
    // Each datagram the target took so far, its text.
    Lines received() const {
        Lines lines;
        std::istringstream output(datagrams->output());
        for (std::string line; std::getline(output, line);) lines.push_back(line);
        return lines;
    }
    // Installs the rows' rules as they are, unjudged, as an earlier version could have.
    void install(const std::vector<PortForwardRule>& rules) {
        std::vector<PortForwardRule> v4, v6;
        for (const PortForwardRule& rule : rules) (rule.family == "ipv6" ? v6 : v4).push_back(rule);
        testing::run_in_namespace(forwarder, [&] {
            EXPECT_TRUE(apply_forward_chains("iptables", false, v4).clean());
            EXPECT_TRUE(apply_forward_chains("ip6tables", true, v6).clean());
        });
    }
    NetworkNamespace client, forwarder, target;
    std::unique_ptr<testing::BackgroundProcess> datagrams;
};

PortForwardRule numbered(std::int64_t id, PortForwardRule rule) {
    rule.id = id;
    return rule;
}

bool holds(const Lines& lines, const std::string& line) { return std::ranges::find(lines, line) != lines.end(); }

// A source filter no connection comes from, tried with its rules in place and datagrams from it
// made by hand (no socket sends from such an address): the forwarder's kernel drops each before
// it is forwarded, while one from an ordinary source, sent after them the same way, is carried.
TEST(PortForwardRules, NoDatagramFromASourceThatNamesNoHostIsForwarded) {
    ForwardLab lab;
    const std::vector<std::string> refused{"0.0.0.0", "127.0.0.1", "255.255.255.255", "224.0.0.1",
                                           "::",      "::1",       "ff02::1"};
    const std::vector<std::string> carried{"192.0.2.1", "2001:db8:1::1"};
    std::vector<PortForwardRule> rules;
    std::vector<std::string> frames;
    std::uint16_t port = 9000;
    for (const std::vector<std::string>* sources : {&refused, &carried})
        for (const std::string& source : *sources) {
            const bool v6 = source.find(':') != std::string::npos;
            rules.push_back(numbered(port, forward(v6 ? "ipv6" : "ipv4", "udp", port, v6 ? "2001:db8:2::2" : "198.51.100.2",
                                                   8000, "", source)));
            frames.push_back(source + "," + (v6 ? "2001:db8:1::2" : "192.0.2.2") + "," + std::to_string(port++));
        }
    lab.install(rules);
    const std::string mac = testing::must_run(lab.forwarder, "cat", {"/sys/class/net/vf0/address"});
    frames.insert(frames.begin(), {"vc0", std::string(trim(mac))});
    frames.insert(frames.begin(), "frames");
    testing::run_peer(lab.client, frames);

    EXPECT_TRUE(testing::wait_until(
        [&] { return holds(lab.received(), "from 192.0.2.1") && holds(lab.received(), "from 2001:db8:1::1"); },
        std::chrono::seconds(60)))
        << lab.datagrams->output();
    // Taken from one queue in the order they were sent: whatever was carried came before these.
    for (const std::string& source : refused) EXPECT_FALSE(holds(lab.received(), "from " + source)) << source;
}

// A source in 0.0.0.0/8 (but 0.0.0.0) is routed like any other: a forward that takes connections
// only from one carries them as its row shows. Rows an earlier version stored with a source no
// connection comes from, a target in that reserved network, or an IPv4-mapped address in an IPv6
// forward, are left out with their reasons and hold no rule, while the others go in.
TEST(PortForwardRules, ZeroNetworkSourcesAreForwardedAndRowsThatNameNoHostAreLeftOut) {
    ForwardLab lab;
    testing::must_run(lab.client, "ip", {"addr", "add", "0.0.0.9/32", "dev", "vc0"});
    testing::must_run(lab.forwarder, "ip", {"route", "add", "0.0.0.9/32", "dev", "vf0"});
    testing::must_run(lab.forwarder, "ip", {"route", "add", "0.0.0.7/32", "dev", "vf1"});
    testing::must_run(lab.target, "ip", {"addr", "add", "0.0.0.7/32", "dev", "vt0"});
    auto server = testing::start_listener(lab.target, {"text", "8001", "through"}, 8001);

    ControlRows rows;
    const auto from_zero = rows.forward("from zero", "ipv4", "tcp", 8086, "198.51.100.2", 8001, "", "0.0.0.9");
    const std::vector<std::tuple<std::string, std::string, std::string>> refused_rows{
        {"ipv4", "0.0.0.0", "198.51.100.2"},       {"ipv4", "127.0.0.1", "198.51.100.2"},
        {"ipv4", "255.255.255.255", "198.51.100.2"}, {"ipv4", "224.0.0.1", "198.51.100.2"},
        {"ipv6", "::", "2001:db8:2::2"},           {"ipv6", "::1", "2001:db8:2::2"},
        {"ipv6", "ff02::1", "2001:db8:2::2"},      {"ipv6", "::ffff:192.0.2.1", "2001:db8:2::2"},
        {"ipv6", "", "::ffff:198.51.100.2"},       {"ipv4", "", "0.0.0.7"}};
    std::map<std::int64_t, std::string> expected_skips;
    std::uint16_t port = 8090;
    for (const auto& [family, source, target] : refused_rows) {
        const std::string label = family + " " + source + " " + target;
        PortForwardRule row = forward(family, "tcp", port, target, 8001, "", source);
        row.label = label;
        const auto id = rows.forward(label, family, "tcp", port++, target, 8001, "", source);
        expected_skips[id] = validate_forward_rule(row).error();
        EXPECT_TRUE(expected_skips[id].starts_with("forward rule '" + label + "' cannot ")) << expected_skips[id];
    }

    testing::run_in_namespace(lab.forwarder, [&] {
        auto report = apply_port_forward_rules(rows.db());
        ASSERT_TRUE(report) << report.error();
        EXPECT_EQ(report->skipped, expected_skips);
        EXPECT_TRUE(report->failures.empty());
    });
    const int through = static_cast<int>(std::string("through").size());
    const auto fetched_from = [&](const std::string& source) {
        const auto outcome = lab.client.run(testing::kSystemPython,
                                            {testing::net_peer_script(), "fetch", "192.0.2.2", "8086", source});
        return outcome.succeeded() ? nlohmann::json::parse(outcome.stdout_bytes)["bytes"].get<int>() : -1;
    };
    EXPECT_EQ(fetched_from("0.0.0.9"), through);
    EXPECT_EQ(fetched_from("192.0.2.1"), -1) << "only connections from 0.0.0.9 are taken";

    for (const auto& [id, reason] : expected_skips) {
        EXPECT_EQ(rows.rows("SELECT last_status FROM port_forward_rules WHERE id = " + std::to_string(id) + ";")[0]
                      ["last_status"],
                  reason);
        for (const char* save : {"iptables-save", "ip6tables-save"})
            for (const char* table : {"nat", "filter"})
                EXPECT_EQ(testing::count_containing(testing::saved_rules(lab.forwarder, save, table),
                                                    "vtfwd-" + std::to_string(id) + " "),
                          0u)
                    << reason;
    }
    EXPECT_EQ(rows.rows("SELECT last_status FROM port_forward_rules WHERE id = " + std::to_string(from_zero) + ";"),
              nlohmann::json::parse(R"([{"last_status":"applied ipv4 tcp:8086 -> 198.51.100.2:8001 [source 0.0.0.9]"}])"));
}

// The IPv6 drops of a namespace's kernel for packets it has no route for or does not hold the
// address of, as /proc/net/snmp6 counts them there.
std::uint64_t ipv6_undeliverable(const NetworkNamespace& ns) {
    std::istringstream counters(testing::must_run(ns, "cat", {"/proc/net/snmp6"}));
    std::uint64_t total = 0;
    std::string name;
    for (std::uint64_t value = 0; counters >> name >> value;)
        if (name == "Ip6InNoRoutes" || name == "Ip6InAddrErrors") total += value;
    return total;
}

// An IPv4-mapped address in an IPv6 forward, tried with its rules in place. What goes to a
// mapped target reaches the target's host as IPv6 for an address it does not hold, and is
// dropped there; a client holding the IPv4 address a mapped source stands for connects over
// IPv4, which no IPv6 rule sees. The same forwards with the hosts' own addresses carry.
TEST(PortForwardRules, IPv4MappedAddressesInAnIPv6ForwardCarryNothing) {
    ForwardLab lab;
    testing::must_run(lab.forwarder, "ip", {"-6", "route", "add", "default", "via", "2001:db8:2::2"});
    auto server = testing::start_listener(lab.target, {"text", "8001", "through"}, 8001);
    lab.install({numbered(1, forward("ipv6", "udp", 9101, "::ffff:198.51.100.2", 8000)),
                 numbered(2, forward("ipv6", "udp", 9102, "2001:db8:2::2", 8000)),
                 numbered(3, forward("ipv6", "tcp", 9103, "2001:db8:2::2", 8001, "", "::ffff:192.0.2.1")),
                 numbered(4, forward("ipv4", "tcp", 9104, "198.51.100.2", 8001, "", "192.0.2.1"))});

    const std::uint64_t dropped_before = ipv6_undeliverable(lab.target);
    testing::run_peer(lab.client, {"udp", "2001:db8:1::2", "9101", "3"});
    EXPECT_TRUE(testing::wait_until([&] { return ipv6_undeliverable(lab.target) > dropped_before; },
                                    std::chrono::seconds(60), std::chrono::milliseconds(100)))
        << "the datagram to the mapped target never reached the target's host";
    testing::run_peer(lab.client, {"udp", "2001:db8:1::2", "9102", "5"});
    EXPECT_TRUE(testing::wait_until([&] { return holds(lab.received(), "xxxxx"); }, std::chrono::seconds(60)))
        << lab.datagrams->output();
    EXPECT_FALSE(holds(lab.received(), "xxx"));

    const int through = static_cast<int>(std::string("through").size());
    EXPECT_EQ(bytes_fetched(lab.client, "::ffff:192.0.2.2", 9103), -1);
    EXPECT_EQ(bytes_fetched(lab.client, "192.0.2.2", 9104), through);
    EXPECT_EQ(bytes_fetched(lab.client, "2001:db8:1::2", 9103), -1) << "from 2001:db8:1::1, not the mapped source";
}

}  // namespace
}  // namespace castellavor
