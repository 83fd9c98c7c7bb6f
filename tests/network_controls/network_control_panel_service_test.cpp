// The network-control forms through the real service in its own namespace: a post with a
// session changes the table and the kernel's firewall and shaping state, a post without one is
// refused and changes nothing.

#include "handlers/flash_notices.hpp"
#include "network_controls/network_lab.hpp"
#include "network_controls/speed_limits.hpp"
#include "network_controls/stand_in_engine.hpp"
#include "util/url_coding.hpp"
#include "support/node_instance.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <iostream>
#include <thread>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::NetworkNamespace;
using testing::NodeInstance;

constexpr const char* kPostRoutes[] = {
    "/admin/traffic-watchers/save", "/admin/traffic-watchers/delete", "/admin/speed-limits/save",
    "/admin/speed-limits/delete",   "/admin/controls/apply-speed-limits", "/admin/controls/tcp-limit",
    "/admin/forward-rules/save",    "/admin/forward-rules/delete",     "/admin/controls/apply-forward-rules",
    "/admin/source-ip/save",        "/admin/source-ip/delete",         "/admin/source-ip/apply",
};

class PanelControls : public ::testing::Test {
protected:
    // The order matters. init yields the password and the database that the INSERT needs, the
    // engine and its reply must be in place before start because the service already runs the
    // engine while starting, and the session cookie needs a service that answers.
    void SetUp() override {
        password_ = node_.init()["password"];
        // A veth pair gives tc a real interface to shape inside the namespace. Nothing is sent
        // over it: the peer cvpanel1 stays down, and the tests look at the configuration alone.
        testing::must_run(ns_, "ip", {"link", "add", "cvpanel0", "type", "veth", "peer", "name", "cvpanel1"});
        testing::must_run(ns_, "ip", {"link", "set", "cvpanel0", "up"});
        testing::must_run(ns_, "ip", {"addr", "add", "10.77.0.1/24", "dev", "cvpanel0"});
        testing::install_stand_in_engine(engine_.file("vantorel-bpf"));
        testing::write_text_file(engine_.file("reply"), "[]");
        // A monitor every ten seconds, so the cycle writes its state and reads the counters.
        node_.sql("INSERT INTO checks (check_id, label, kind, enabled, public_visible, display_group, group_logo_url,"
                  " group_logo_shape, check_json, created_at_unix, updated_at_unix) VALUES ('panel', 'Panel', 'tcp', 1, 0,"
                  " '', '', 'rounded', '{\"kind\":\"tcp\",\"id\":\"panel\",\"target\":\"127.0.0.1\",\"port\":" +
                  std::to_string(node_.port()) + ",\"interval_secs\":10}', 1, 0);");
        // Long enough for a held stand-in engine to outlast two monitor cycles.
        node_.start({{"VANTOREL_BPF_HELPER", engine_.file("vantorel-bpf")},
                     {"CASTELLAVOR_SOURCE_IP_ENGINE_TIME_LIMIT_MS", "120000"}});
        cookie_ = node_.admin_session_cookie(password_);
        // The start-up run of the engine is over once the service answers; later runs come from posts.
        std::filesystem::remove(engine_.file("request"));
    }

    // Posts the form with the session; the flash of the redirect (undecoded).
    std::string submit(const std::string& path, const std::vector<std::string>& fields, const std::string& page) {
        // curl's -b sends the session cookie. Each field goes through --data-urlencode, which
        // encodes what follows the first '=', so a label with markup or a return_to holding its
        // own '?' and '=' arrives as written.
        std::vector<std::string> args{"-b", cookie_};
        if (fields.empty()) args.insert(args.end(), {"--data", ""});  // still a POST
        for (const std::string& field : fields) {
            args.push_back("--data-urlencode");
            args.push_back(field);
        }
        const testing::HttpAnswer answer = node_.fetch(path, args);
        // Accepted and refused entries alike answer with a redirect, so the status does not tell
        // them apart; the returned flash does. The checks here record a failure and go on, since
        // an ASSERT cannot be used in a function that returns a value.
        EXPECT_EQ(answer.status, 302) << path << "\n" << answer.body;
        const std::string location = answer.header("Location");
        // The '?' closes the path, so a longer path with the same beginning does not pass. A
        // language parameter may still stand between it and the flash.
        EXPECT_TRUE(location.starts_with(page + "?")) << location;
        const std::size_t flash = location.find("flash=");
        EXPECT_NE(flash, std::string::npos) << location;
        // Skips the six characters of "flash=" and takes the rest of the location, so
        // "/admin/enterprise?lang=en&flash=watcher_saved" gives "watcher_saved". A parameter
        // placed after the flash would end up in the result and break the comparisons.
        return flash == std::string::npos ? "" : location.substr(flash + 6);
    }

    // Reads the live rules at each call, so a test has to call it again after a post rather than
    // keep an earlier list.
    std::vector<std::string> filter_rules() const { return testing::saved_rules(ns_, "iptables-save", "filter"); }
    std::vector<std::string> nat_rules() const { return testing::saved_rules(ns_, "iptables-save", "nat"); }
    // With no classes on the interface tc prints nothing, which is why the tests compare this with
    // an empty string.
    std::string classes() const { return testing::must_run(ns_, "tc", {"class", "show", "dev", "cvpanel0"}); }
    std::string qdiscs() const { return testing::must_run(ns_, "tc", {"qdisc", "show", "dev", "cvpanel0"}); }
    std::string page(const std::string& path) const { return node_.fetch(path, {"-b", cookie_}).body; }
    // The table name is pasted into the SQL as it stands, so pass literals only. The table needs
    // an id column.
    std::size_t count(const std::string& table) const {
        return node_.rows("SELECT id FROM " + table + ";").size();
    }
    // A wrong number of rows fails the test without stopping it: an empty table yields 0 instead
    // of an index past the end, and with several rows the first id is returned.
    std::int64_t only_id(const std::string& table) const {
        const auto found = node_.rows("SELECT id FROM " + table + ";");
        EXPECT_EQ(found.size(), 1u) << table;
        return found.empty() ? 0 : found[0]["id"].get<std::int64_t>();
    }

    // Must stay above node_, which is built with its address. Members are destroyed in reverse
    // order, so the namespace also outlives the node that runs in it.
    NetworkNamespace ns_;
    NodeInstance node_{&ns_};
    testing::TempDir engine_;
    std::string password_, cookie_;
};

// One body with fields from several forms is sent to every route. It does not fit each form
// completely (it has no protocol, for one), so a 401 everywhere also shows that the session is
// checked before the fields are.
TEST_F(PanelControls, PostsWithoutASessionAreRefusedAndWriteNothing) {
    for (const char* path : kPostRoutes) {
        const testing::HttpAnswer answer =
            node_.fetch(path, {"--data-urlencode", "label=x", "--data-urlencode", "target_port=8080",
                               "--data-urlencode", "interface_name=cvpanel0", "--data-urlencode", "port=8443",
                               "--data-urlencode", "rate_value=1", "--data-urlencode", "target_host=192.0.2.50",
                               "--data-urlencode", "listen_port=8080", "--data-urlencode", "source_ip_label=x",
                               "--data-urlencode", "enabled=1"});
        EXPECT_EQ(answer.status, 401) << path;
    }
    // The status alone would not reveal a route that writes first and refuses afterwards, so the
    // tables, both firewall tables, the tc classes and the engine are looked at as well.
    for (const char* table : {"traffic_watchers", "speed_limits", "port_forward_rules", "source_ip_rules"})
        EXPECT_EQ(count(table), 0u) << table;
    EXPECT_EQ(testing::count_containing(filter_rules(), "vtwatch-"), 0u);
    EXPECT_EQ(testing::count_containing(filter_rules(), "connlimit"), 0u);
    EXPECT_EQ(testing::count_containing(nat_rules(), "vtfwd-"), 0u);
    EXPECT_EQ(classes(), "");
    // SetUp removed the request of the start-up run, so a file here could only come from one of
    // the refused posts.
    EXPECT_FALSE(std::filesystem::exists(engine_.file("request")));
}

// The label carries markup on purpose: it has to come back escaped on the page. Saving is enough
// to put the rule into the firewall, with no apply step in between.
TEST_F(PanelControls, AWatcherIsSavedIntoTheFirewallAndDeletedFromIt) {
    EXPECT_EQ(submit("/admin/traffic-watchers/save",
                     {"label=<b>web</b>", "family=ipv4", "direction=input", "protocol=tcp", "source_ip=*",
                      "target_port=8080", "return_to=/admin/enterprise?lang=en"},
                     "/admin/enterprise"),
              "watcher_saved");
    const std::int64_t id = only_id("traffic_watchers");
    // The rule is found by a tag that ends in the row's id. The tag has no closing character, so
    // vtwatch-1 would also match vtwatch-10; with a single row stored the count is exact.
    const std::string tag = "vtwatch-" + std::to_string(id);
    EXPECT_EQ(testing::count_containing(filter_rules(), tag), 1u);
    // The flash code is put into the query by hand, as the redirect would do, and the page turns
    // it into the sentence checked below.
    const std::string shown = page("/admin/enterprise?lang=en&flash=watcher_saved");
    EXPECT_NE(shown.find("&lt;b&gt;web&lt;/b&gt;"), std::string::npos);
    EXPECT_NE(shown.find("Traffic watcher saved."), std::string::npos);

    // No return_to is sent this time, and the redirect still has to lead to the enterprise page.
    EXPECT_EQ(submit("/admin/traffic-watchers/delete", {"watcher_id=" + std::to_string(id)}, "/admin/enterprise"),
              "watcher_deleted");
    EXPECT_EQ(count("traffic_watchers"), 0u);
    EXPECT_EQ(testing::count_containing(filter_rules(), tag), 0u);
}

TEST_F(PanelControls, ASpeedLimitPastId4095IsAppliedAndDeletingItRestoresTheQdiscs) {
    // SQLite keeps the last id of an AUTOINCREMENT table in sqlite_sequence, so a value of 5000
    // makes the next row 5001. The old entry is deleted first because nothing in that table keeps
    // a name unique, and a second entry could be left beside it.
    node_.sql("DELETE FROM sqlite_sequence WHERE name = 'speed_limits';"
              "INSERT INTO sqlite_sequence (name, seq) VALUES ('speed_limits', 5000);");
    // Taken before anything is applied; the end of the test compares against it to show that the
    // delete puts back the original queueing disciplines.
    const std::string untouched = qdiscs();
    EXPECT_EQ(submit("/admin/speed-limits/save",
                     {"interface_name=cvpanel0", "protocol=tcp", "port=8443", "rate_value=2", "rate_unit=mbps"},
                     "/admin/enterprise"),
              "speed_limit_saved");
    const std::int64_t id = only_id("speed_limits");
    EXPECT_GT(id, 4095);
    // The class is derived from the row's tc_slot and not from its id, which is 5001 here. The
    // slot is read back from the row because the service chooses it.
    const auto slot = node_.rows("SELECT tc_slot FROM speed_limits;")[0]["tc_slot"].get<std::uint16_t>();
    const std::string class_id = speed_limit_handles(slot).value().class_id;
    EXPECT_EQ(classes().find("class htb " + class_id + " "), std::string::npos);  // saving runs nothing

    EXPECT_EQ(submit("/admin/controls/apply-speed-limits", {}, "/admin/enterprise"), "speed_limits_applied");
    // The blank after the class id ends it, so a longer id that starts with the same digits does
    // not match.
    EXPECT_NE(classes().find("class htb " + class_id + " "), std::string::npos) << classes();
    EXPECT_NE(page("/admin/enterprise?lang=en").find("applied egress speed limit of 2mbit on cvpanel0 port 8443"),
              std::string::npos);

    EXPECT_EQ(submit("/admin/speed-limits/delete", {"rule_id=" + std::to_string(id)}, "/admin/enterprise"),
              "speed_limit_deleted");
    EXPECT_EQ(count("speed_limits"), 0u);
    // No apply is posted after the delete: removing the row has to take the class out of the
    // kernel by itself.
    EXPECT_EQ(classes(), "");
    EXPECT_EQ(qdiscs(), untouched);
}

// One table of bad entries per control: each save is refused with a notice naming the field, and
// nothing reaches the table or the kernel.
TEST_F(PanelControls, BadEntriesAreRefusedAtSaveAndNothingIsStored) {
    // These sets are complete and valid. Every case changes one field of one set, so a refusal can
    // be traced to that field.
    const std::vector<std::string> watcher{"label=w", "family=ipv4", "direction=input", "protocol=tcp",
                                           "source_ip=*", "target_port=8080"};
    const std::vector<std::string> limit{"interface_name=cvpanel0", "protocol=tcp", "port=8443", "rate_value=2",
                                         "rate_unit=mbps"};
    const std::vector<std::string> forward{"label=web", "protocol=tcp", "family=ipv4", "listen_port=8080",
                                           "target_host=192.0.2.50", "target_port=80"};
    const std::vector<std::string> source{"source_ip_label=peer", "source_ip_family=ipv4",
                                          "source_ip_destination_ip=198.51.100.20", "source_ip_source_ip=192.0.2.9",
                                          "source_ip_enabled=1"};
    const std::vector<std::string> tcp{"enabled=1", "target_port=9443", "limit_per_ip=5"};
    // Takes the set by value, so the shared one stays as it is. For example, with(watcher,
    // "target_port=0") sends target_port=8080 and then target_port=0.
    const auto with = [](std::vector<std::string> fields, const std::string& changed) {
        fields.push_back(changed);  // the later value of a field is the one read
        return fields;
    };
    // The flash column holds the full sentence, from which the expected code is made in the loop.
    // Some entries are well formed but out of place: 2001:db8::1 is a real address of the wrong
    // family, and 18446744073709551615 is the largest unsigned 64-bit number, far above the
    // 1000000 allowed.
    const struct {
        std::string path, page;
        std::vector<std::string> fields;
        std::string flash;
    } cases[] = {
        {"/admin/traffic-watchers/save", "/admin/enterprise", with(watcher, "source_ip=10.0.0.300"),
         "traffic watcher source IP must be an address, a network such as 198.51.100.0/24, or * for any"},
        {"/admin/traffic-watchers/save", "/admin/enterprise", with(watcher, "source_ip=--x"),
         "traffic watcher source IP must be an address, a network such as 198.51.100.0/24, or * for any"},
        {"/admin/traffic-watchers/save", "/admin/enterprise", with(watcher, "source_ip=2001:db8::1"),
         "traffic watcher source IP does not match family ipv4"},
        {"/admin/traffic-watchers/save", "/admin/enterprise", with(watcher, "target_port=0"),
         "traffic watcher port must be from 1 to 65535"},
        {"/admin/controls/tcp-limit", "/admin/enterprise", with(tcp, "target_port=70000"),
         "tcp conn limit port must be from 1 to 65535"},
        {"/admin/controls/tcp-limit", "/admin/enterprise", with(tcp, "limit_per_ip=abc"),
         "tcp conn limit per-IP connection limit must be from 1 to 4294967295"},
        {"/admin/speed-limits/save", "/admin/enterprise", with(limit, "rate_value=18446744073709551615"),
         "speed limit rate must be a whole number from 1 to 1000000 mbps"},
        {"/admin/forward-rules/save", "/admin/forwarding", with(forward, "target_host=127.0.0.1"),
         "forward rule 'web' cannot forward to the loopback address 127.0.0.1: connections from other hosts never "
         "reach it; use an address of this host that the service listens on"},
        {"/admin/speed-limits/save", "/admin/enterprise", with(limit, "rate_unit=bps"),
         "speed limit rate unit must be kbps, mbps or gbps"},
        {"/admin/forward-rules/save", "/admin/forwarding", with(forward, "target_host=no such host"),
         "forward rule 'web' needs a literal target IP address"},
        {"/admin/forward-rules/save", "/admin/forwarding", with(forward, "target_host=10.77.2.2x"),
         "forward rule 'web' needs a literal target IP address"},
        {"/admin/forward-rules/save", "/admin/forwarding", with(forward, "listen_port=0"),
         "forward rule 'web' needs a listen port for tcp forwarding"},
        {"/admin/source-ip/save", "/admin/source-ip", with(source, "source_ip_destination_ip=peer.example"),
         "source ip rule 'peer' has an invalid destination ip"},
        {"/admin/source-ip/save", "/admin/source-ip", with(source, "source_ip_match_port=70000"),
         "source ip rule port must be a whole number from 0 to 65535 (0 for every port)"},
    };
    // The TCP limit is compared as a whole table and not expected to be empty, since it may hold
    // its settings row before any post.
    const nlohmann::json tcp_row = node_.rows("SELECT * FROM tcp_conn_limit;");
    for (const auto& c : cases) {
        const std::string flash = submit(c.path, c.fields, c.page);
        // submit() returns the flash still percent-encoded, so it is decoded first.
        EXPECT_EQ(percent_decode(flash), flash_code_for(c.flash)) << c.path;
    }
    for (const char* table : {"traffic_watchers", "speed_limits", "port_forward_rules", "source_ip_rules"})
        EXPECT_EQ(count(table), 0u) << table;
    EXPECT_EQ(node_.rows("SELECT * FROM tcp_conn_limit;"), tcp_row);
    EXPECT_EQ(testing::count_containing(filter_rules(), "vtwatch-"), 0u);
    EXPECT_EQ(testing::count_containing(filter_rules(), "connlimit"), 0u);
    EXPECT_EQ(testing::count_containing(nat_rules(), "vtfwd-"), 0u);
    EXPECT_EQ(classes(), "");
    EXPECT_FALSE(std::filesystem::exists(engine_.file("request")));
    // The code is encoded again to fit into a query. The page words the notice differently from
    // the service: it names the form's field in quotation marks instead of "traffic watcher source
    // IP".
    EXPECT_NE(page("/admin/enterprise?lang=en&flash=" + form_url_encode(flash_code_for(cases[0].flash)))
                  .find("\u201cSource IP\u201d must be an address, a network such as 198.51.100.0/24"),
              std::string::npos);
}

// A source-address engine that takes its time holds up only its own form: the monitor cycle
// goes on writing its state, and a watcher save answers while the engine still runs.
TEST_F(PanelControls, ASlowEngineHoldsUpNeitherTheMonitorNorAWatcherSave) {
    testing::write_text_file(engine_.file("hold"), "");
    std::string apply_flash;
    // The post returns only after the engine does, so it needs its own thread. apply_flash is read
    // after the join and needs no lock. The checks up to the join are EXPECTs: leaving the test
    // early would destroy a joinable thread, which ends the program.
    std::thread apply([&] { apply_flash = submit("/admin/source-ip/apply", {}, "/admin/source-ip"); });
    // The request file shows that the engine has really begun; without this wait the checks below
    // could run ahead of it.
    EXPECT_TRUE(NodeInstance::wait_until([&] { return std::filesystem::exists(engine_.file("request")); },
                                         std::chrono::seconds(60)));
    // Inode and modification time together notice both a file replaced by a new one and a file
    // rewritten in place. The time is joined into nanoseconds: 2 s and 5 ns give 2000000005. A
    // missing file counts as {0, 0}.
    const auto state_stamp = [&] {
        struct stat info {};
        if (::stat(node_.state_path().c_str(), &info) != 0) return std::pair<ino_t, long>{0, 0};
        return std::pair<ino_t, long>{info.st_ino, info.st_mtim.tv_nsec + info.st_mtim.tv_sec * 1000000000L};
    };
    // The first change could come from a cycle already under way when the engine started; the
    // second shows that the loop keeps going. Cycles come about every ten seconds, well inside the
    // wait.
    for (int write = 0; write < 2; ++write) {
        const auto seen = state_stamp();
        EXPECT_TRUE(NodeInstance::wait_until([&] { return state_stamp() != seen; }, std::chrono::seconds(60)))
            << "monitor state write " << write + 1 << " while the engine runs\n" << node_.service_output();
    }

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(submit("/admin/traffic-watchers/save",
                     {"label=web", "family=ipv4", "direction=input", "protocol=tcp", "source_ip=*", "target_port=8080"},
                     "/admin/enterprise"),
              "watcher_saved");
    // The time is printed for the reader and has no bound here, as it depends on the machine.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::cout << "watcher save while the engine runs: " << took.count() << " ms\n";
    EXPECT_TRUE(std::filesystem::exists(engine_.file("hold"))) << "the save did not wait for the engine";
    EXPECT_EQ(testing::count_containing(filter_rules(), "vtwatch-"), 1u);

    // Must come before the join, which would otherwise last until the service's limit of 120000 ms
    // for the engine.
    std::filesystem::remove(engine_.file("hold"));
    apply.join();
    EXPECT_EQ(apply_flash, "source_ip_applied");
}

// Unlike a speed limit, a forward is installed by the save itself: the rules are looked for
// without an apply.
TEST_F(PanelControls, AForwardRuleIsInstalledAndDeleted) {
    EXPECT_EQ(submit("/admin/forward-rules/save",
                     {"label=web", "protocol=tcp", "family=ipv4", "listen_port=8080", "target_host=192.0.2.50",
                      "target_port=80", "enabled=1", "return_to=/admin/forwarding?lang=fa"},
                     "/admin/forwarding"),
              "forward_rule_saved");
    const std::int64_t id = only_id("port_forward_rules");
    const std::string tag = "vtfwd-" + std::to_string(id);
    // One forward makes three tagged lines in the nat table, and the delete has to remove all
    // three.
    EXPECT_EQ(testing::count_containing(nat_rules(), tag), 3u);
    // The status contains "->", which the page shows with its '>' escaped.
    EXPECT_NE(page("/admin/forwarding?lang=en").find("applied ipv4 tcp:8080 -&gt; 192.0.2.50:80"), std::string::npos);

    EXPECT_EQ(submit("/admin/forward-rules/delete", {"rule_id=" + std::to_string(id)}, "/admin/forwarding"),
              "forward_rule_deleted");
    EXPECT_EQ(count("port_forward_rules"), 0u);
    EXPECT_EQ(testing::count_containing(nat_rules(), tag), 0u);

    // The broadcast address of the host's own network, as the kernel lists it, names no one host.
    EXPECT_EQ(submit("/admin/forward-rules/save",
                     {"label=all", "protocol=udp", "family=ipv4", "listen_port=9", "target_host=10.77.0.255",
                      "target_port=9"},
                     "/admin/forwarding"),
              "forward_target_broadcast%3A10.77.0.255");
    // The flash above is compared undecoded: %3A is the colon between the code and the address it
    // names. The refusal must leave the table as empty as the delete left it.
    EXPECT_EQ(count("port_forward_rules"), 0u);
}

// Goes through the address fields in turn: the host's own addresses are refused as destination and
// as translation, but accepted as source. Each refusal has its own flash code.
TEST_F(PanelControls, ASourceRuleTowardThisHostsOwnAddressIsRefused) {
    EXPECT_EQ(submit("/admin/source-ip/save",
                     {"source_ip_label=peer", "source_ip_family=ipv4", "source_ip_protocol=all",
                      "source_ip_destination_ip=10.77.0.1", "source_ip_source_ip=192.0.2.9", "source_ip_enabled=1",
                      "return_to=/admin/source-ip?lang=en"},
                     "/admin/source-ip"),
              "source_ip_destination_is_local");
    EXPECT_EQ(count("source_ip_rules"), 0u);
    // The refusal has to come before the engine is asked, so no request may exist yet.
    EXPECT_FALSE(std::filesystem::exists(engine_.file("request")));
    EXPECT_NE(page("/admin/source-ip?lang=en&flash=source_ip_destination_is_local")
                  .find("Destination IP cannot be one of this server&#39;s own IPs."),
              std::string::npos);
    // Nor one the kernel delivers to this host without listing it: any address of a prefix on lo.
    testing::must_run(ns_, "ip", {"addr", "add", "10.88.1.1/24", "dev", "lo"});
    EXPECT_EQ(submit("/admin/source-ip/save",
                     {"source_ip_label=peer", "source_ip_family=ipv4", "source_ip_destination_ip=10.88.1.77",
                      "source_ip_source_ip=192.0.2.9", "source_ip_enabled=1"},
                     "/admin/source-ip"),
              "source_ip_destination_is_local");
    EXPECT_EQ(submit("/admin/source-ip/save",
                     {"source_ip_label=peer", "source_ip_family=ipv4", "source_ip_destination_ip=198.51.100.20",
                      "source_ip_source_ip=192.0.2.9", "source_ip_translate_ip=10.88.1.66", "source_ip_enabled=1"},
                     "/admin/source-ip"),
              "source_ip_translate_is_local");
    EXPECT_EQ(count("source_ip_rules"), 0u);

    // The host's own address is a valid source. The row is active straight after the save, so
    // saving a source rule also hands it to the engine.
    EXPECT_EQ(submit("/admin/source-ip/save",
                     {"source_ip_label=peer", "source_ip_family=ipv4", "source_ip_destination_ip=198.51.100.20",
                      "source_ip_source_ip=10.77.0.1", "source_ip_enabled=1"},
                     "/admin/source-ip"),
              "source_ip_saved");
    EXPECT_EQ(node_.rows("SELECT last_status FROM source_ip_rules;")[0]["last_status"], "active");
}

}  // namespace
}  // namespace castellavor
