/*
 * Checks what deleting a tunnel monitor removes from the kernel and the saved state, and what must
 * stay. Two plain tests cover the settings that identify a tunnel and the choice of its local
 * inner address; the others share a fixture with a database, a state file and a network namespace.
 * A typical test stores monitors, makes links, runs the teardown inside the namespace and reads
 * back links, addresses or counters. Some put FakeIp in the place of ip, which lets them inject
 * errors and compare the exact sequence of commands.
 */
#include "storage/service_record.hpp"
#include "model/check_definition.hpp"
#include "storage/checks_table.hpp"
#include "storage/schema.hpp"
#include "support/namespace_thread.hpp"
#include "tunnels/esp_tunnel.hpp"
#include "tunnels/fake_ip.hpp"
#include "tunnels/interface_ownership.hpp"
#include "tunnels/managed_tunnel.hpp"
#include "tunnels/tunnel_check_driver.hpp"
#include "tunnels/tunnel_hash.hpp"
#include "tunnels/tunnel_teardown.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <tuple>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::FakeIp;

// Sets only the fields below and leaves the rest at their defaults, so a test that needs
// endpoints, addresses or another protocol adds them itself.
TunnelCheck monitor(std::string id, std::optional<std::string> interface, bool auto_create = true) {
    TunnelCheck check;
    check.id = std::move(id);
    check.protocol = TunnelProtocol::gre;
    check.interface = std::move(interface);
    check.auto_create_interface = auto_create;
    return check;
}

TEST(TunnelIdentity, OnlyTunnelSettingsCount) {
    TunnelCheck base = monitor("m", "gre1");
    base.outer_remote = "198.51.100.2";
    const nlohmann::json identity = tunnel_identity_json(base);
    // The exact size makes an added or dropped key fail here, even one whose value is null for
    // this monitor.
    EXPECT_EQ(identity.size(), 23u);
    EXPECT_EQ(identity.at("protocol"), "gre");
    EXPECT_EQ(identity.at("interface"), "gre1");
    // Settings that are not set stay in the JSON as null instead of being left out, so the set of
    // keys does not depend on the monitor.
    EXPECT_TRUE(identity.at("tunnel_key").is_null());
    EXPECT_TRUE(identity.at("transport_port").is_null());

    // None of these edits may alter the identity. The "id" row changes ip_version too, so neither
    // of the two may enter it.
    const std::vector<std::pair<std::string, std::function<void(TunnelCheck&)>>> unchanged = {
        {"inner_probe", [](TunnelCheck& c) { c.inner_probe = "10.9.0.2"; }},
        {"timeout_ms", [](TunnelCheck& c) { c.timeout_ms = 9000; }},
        {"thresholds", [](TunnelCheck& c) { c.min_rx_packets_delta = 5; c.min_tx_packets_delta = 5; }},
        {"interval", [](TunnelCheck& c) { c.interval_secs = 600; }},
        {"operstate", [](TunnelCheck& c) { c.expected_operstate = "unknown"; c.require_bidirectional_traffic = true; }},
        {"id", [](TunnelCheck& c) { c.id = "other"; c.ip_version = IpVersion::ipv6; }},
    };
    for (const auto& [label, change] : unchanged) {
        // Each edit starts from a new copy of base, so a difference can only come from the row
        // named in the label.
        TunnelCheck edited = base;
        change(edited);
        EXPECT_EQ(tunnel_identity_json(edited), identity) << label;
    }
    // Each of these edits must give a different identity, credentials and the auto-create switch
    // included.
    const std::vector<std::pair<std::string, std::function<void(TunnelCheck&)>>> changed = {
        {"tunnel_key", [](TunnelCheck& c) { c.tunnel_key = "7"; }},
        {"interface", [](TunnelCheck& c) { c.interface = "gre2"; }},
        {"port", [](TunnelCheck& c) { c.transport_port = 5000; }},
        {"l2tp id", [](TunnelCheck& c) { c.l2tp_session_id = 4; }},
        {"credential", [](TunnelCheck& c) { c.ssh_password = "new"; }},
        {"wireguard key", [](TunnelCheck& c) { c.wireguard_preshared_key = "psk"; }},
        {"protocol", [](TunnelCheck& c) { c.protocol = TunnelProtocol::ipip; }},
        {"auto create", [](TunnelCheck& c) { c.auto_create_interface = false; }},
    };
    for (const auto& [label, change] : changed) {
        TunnelCheck edited = base;
        change(edited);
        EXPECT_NE(tunnel_identity_json(edited), identity) << label;
    }
}

TEST(TunnelIdentity, LocalInnerAddress) {
    const std::vector<std::tuple<std::optional<std::string>, std::optional<std::string>, std::optional<std::string>>> cases = {
        {std::nullopt, "10.9.8.2", "10.9.8.1"}, {std::nullopt, "10.9.8.4", std::nullopt},
        {std::nullopt, "fd00::3", "fd00::2"},   {std::nullopt, " 10.9.8.1 ", "10.9.8.2"},
        {"FD00::7/127", "10.9.8.2", "fd00::7"}, {"not-an-address", "10.9.8.2", std::nullopt},
        {"  ", "10.9.8.2", "10.9.8.1"},         {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& [cidr, probe, local] : cases) {
        TunnelCheck check = monitor("m", "x");
        check.inner_local_cidr = cidr;
        check.inner_probe = probe;
        EXPECT_EQ(resolve_local_inner_address(check), local) << cidr.value_or("-") << " " << probe.value_or("-");
    }
}

// A database of stored monitors, the service's state and a namespace whose veth interfaces
// stand in for tunnel interfaces (with the alias that marks the interfaces the node created).
class Teardown : public ::testing::Test {
protected:
    // Only the database is created here. The state file is left absent, so its presence later
    // shows that a teardown wrote it.
    void SetUp() override {
        ASSERT_TRUE(init_schema(dir_.file("node.db")).has_value());
        context_.db_path = dir_.file("node.db");
        context_.state_path = dir_.file("monitor_state.json");
        context_.data_dir = dir_.file("data");
    }
    void store(const TunnelCheck& check) { store_json(check.id, serialize_check_definition(CheckDefinition{check})); }
    // Takes raw text so that a test can also store a row whose JSON does not parse.
    void store_json(const std::string& id, const std::string& json) {
        StoredCheck row;
        row.check_id = id;
        row.label = id;
        row.kind = "tunnel";
        row.check_json = json;
        ASSERT_TRUE(upsert_check(context_.db_path, row).has_value());
    }
    // Without an alias argument the link gets this node's own mark; an empty string leaves it
    // unmarked, like a link made by hand; other text is set as given. The peer's name is one
    // character longer, so name itself may have at most 14.
    void add_interface(const std::string& name, std::optional<std::string> alias = std::nullopt) {
        ASSERT_TRUE(ns_.run("ip", {"link", "add", name, "type", "veth", "peer", "name", name + "p"}).succeeded());
        const std::string mark = alias.value_or(node_interface_alias(context_.data_dir));
        if (!mark.empty()) {
            ASSERT_TRUE(ns_.run("ip", {"link", "set", "dev", name, "alias", mark}).succeeded());
        }
    }
    bool has_interface(const std::string& name) const {
        return ns_.run("ip", {"link", "show", "dev", name}).succeeded();
    }
    // Changes only the state in memory. What saved_state() returns afterwards therefore comes from
    // the teardown's own write. The three values do not matter, as the tests look only for the
    // key.
    void remember_counters(const std::string& id) {
        (*context_.runtime.lock())->persisted.tunnel_counters[id] = TunnelCounterState{1, 2, 3};
    }
    // Runs the teardown in the test's namespace, where the links are, and carries its status out
    // through the captured variable so that tests can also examine failures.
    Status teardown(const TunnelCheck& check) {
        Status status = ok();
        testing::run_inside(ns_, [&] { status = teardown_tunnel_monitor(context_, check); });
        return status;
    }
    // Reads the file, not the state in memory, so it shows what would survive a restart.
    PersistedState saved_state() const { return load_persisted_state(context_.state_path).value(); }

    testing::TempDir dir_;
    ServiceRecord context_;
    testing::NetworkNamespace ns_;
};

TEST_F(Teardown, SharedInterfaceStaysUntilTheLastMonitorGoes) {
    add_interface("gre0a1b2c");
    TunnelCheck first = monitor("first", "gre0a1b2c");
    first.inner_local_cidr = "10.9.1.1/30";
    // The blanks around the name are deliberate: the second monitor must still count as a user of
    // the same interface.
    TunnelCheck second = monitor("second", " gre0a1b2c ");
    second.inner_local_cidr = "10.9.2.1/30";
    store(first);
    store(second);
    remember_counters("first");
    remember_counters("second");
    for (const char* address : {"10.9.1.1/30", "10.9.2.1/30"})
        ASSERT_TRUE(ns_.run("ip", {"addr", "add", address, "dev", "gre0a1b2c"}).succeeded());
    // Asks ip again on each call, so the checks below see the addresses as they are after the
    // teardown.
    const auto addresses = [&] { return ns_.run("ip", {"-o", "addr", "show", "dev", "gre0a1b2c"}).stdout_text(); };

    // The interface stays for the second monitor; the first one's inner address goes from it.
    ASSERT_TRUE(teardown(first).has_value());
    EXPECT_TRUE(has_interface("gre0a1b2c"));
    EXPECT_EQ(addresses().find("10.9.1.1/30"), std::string::npos) << addresses();
    EXPECT_NE(addresses().find("10.9.2.1/30"), std::string::npos) << addresses();
    EXPECT_FALSE(saved_state().tunnel_counters.contains("first"));
    EXPECT_TRUE(saved_state().tunnel_counters.contains("second"));
    // The teardown leaves the monitor's row in the database. While the row of "first" remained it
    // would count as a user for the next teardown, so it is deleted before that.
    ASSERT_TRUE(delete_check(context_.db_path, "first").has_value());

    // The second names it with blanks: the first, deleted, no longer counts; the interface goes.
    TunnelCheck trimmed = second;
    // Only the id ties this monitor to the stored row, whose name still has its blanks. That row
    // is its own and must not count as another user, or the interface would never go.
    trimmed.interface = "gre0a1b2c";
    trimmed.inner_local_cidr.reset();
    ASSERT_TRUE(teardown(trimmed).has_value());
    EXPECT_FALSE(has_interface("gre0a1b2c"));
    EXPECT_TRUE(saved_state().tunnel_counters.empty());
}

// An address another monitor on the kept interface uses stays; on an interface of someone else's
// nothing is touched, not even the monitor's own inner address.
TEST_F(Teardown, AKeptInterfaceKeepsTheAddressesItsOtherUsersNeed) {
    add_interface("gre0a1b2c");
    TunnelCheck first = monitor("first", "gre0a1b2c");
    first.inner_local_cidr = "10.9.1.1/30";
    TunnelCheck twin = monitor("twin", "gre0a1b2c");
    // The same address as the first monitor's, so removing it with the first would cut off the
    // twin.
    twin.inner_local_cidr = "10.9.1.1/30";
    store(first);
    store(twin);
    // The empty alias leaves the link unmarked. It has two users as well, so what protects its
    // address is the missing mark, not the need of another monitor: the other one names no inner
    // address.
    add_interface("cvhand1", "");
    TunnelCheck by_hand = monitor("by-hand", "cvhand1");
    by_hand.inner_local_cidr = "10.9.3.1/30";
    store(by_hand);
    store(monitor("other-hand", "cvhand1"));
    for (const auto& [address, name] : {std::pair{"10.9.1.1/30", "gre0a1b2c"}, std::pair{"10.9.3.1/30", "cvhand1"}})
        ASSERT_TRUE(ns_.run("ip", {"addr", "add", address, "dev", name}).succeeded());
    ASSERT_TRUE(teardown(first).has_value());
    ASSERT_TRUE(teardown(by_hand).has_value());
    EXPECT_NE(ns_.run("ip", {"-o", "addr", "show", "dev", "gre0a1b2c"}).stdout_text().find("10.9.1.1/30"), std::string::npos);
    EXPECT_NE(ns_.run("ip", {"-o", "addr", "show", "dev", "cvhand1"}).stdout_text().find("10.9.3.1/30"), std::string::npos);
}

// Only what this node made goes. A hand-made veth that a "gre" monitor names is no GRE tunnel:
// the monitor says so, and deleting the monitor leaves the veth; so it does with an interface
// another node made.
TEST_F(Teardown, InterfacesTheNodeDidNotCreateSurvive) {
    add_interface("cvgre1", "");
    TunnelCheck check = monitor("by-hand", "cvgre1");
    check.outer_remote = "198.51.100.2";
    store(check);
    TunnelHost host{"/sys/class/net", "", "", dir_.file("logs")};
    host.data_dir = context_.data_dir;
    Guarded<PersistedState> state{"failed to lock persisted state"};
    CheckResult result;
    // The check runs before the teardown to show that the link type is read from the system: the
    // monitor is down although an interface of the right name exists.
    testing::run_inside(ns_, [&] { result = run_tunnel_check(check, state, 10, host); });
    EXPECT_EQ(result.status, CheckStatus::down);
    EXPECT_EQ(result.message, "interface cvgre1 has link type veth; protocol gre expects gre, gretap, ip6gre or ip6gretap");
    ASSERT_TRUE(teardown(check).has_value());
    EXPECT_TRUE(has_interface("cvgre1"));

    // This link does carry a mark, but one derived from another data directory, so the alias must
    // match this node's and not merely be present.
    add_interface("cvgre2", node_interface_alias(dir_.file("another-node")));
    ASSERT_TRUE(teardown(monitor("other", "cvgre2")).has_value());
    EXPECT_TRUE(has_interface("cvgre2"));
}

// Three rows that must not keep the interface: one with automatic creation off, one whose JSON
// breaks off, and one that names another interface. The unreadable row must not make the teardown
// fail either.
TEST_F(Teardown, UsersWithoutAutomaticCreationOrUnreadableRowsDoNotKeepIt) {
    add_interface("gre0a1b2c");
    store(monitor("manual", "gre0a1b2c", false));
    store_json("broken", "{\"kind\":\"tunnel\",");
    store(monitor("other", "gre9"));
    ASSERT_TRUE(teardown(monitor("owner", "gre0a1b2c")).has_value());
    EXPECT_FALSE(has_interface("gre0a1b2c"));
}

// The link carries this node's mark and has no other user, so the auto-create switch alone is what
// keeps it.
TEST_F(Teardown, WithoutAutomaticCreationOnlyTheCountersGo) {
    add_interface("gre0a1b2c");
    remember_counters("manual");
    ASSERT_TRUE(teardown(monitor("manual", "gre0a1b2c", false)).has_value());
    EXPECT_TRUE(has_interface("gre0a1b2c"));
    EXPECT_TRUE(saved_state().tunnel_counters.empty());
}

TEST_F(Teardown, AGoneInterfaceCountsAsRemovedAndTheStateIsWrittenAnyway) {
    // Nothing was stored or created for this monitor, yet the teardown succeeds and still writes
    // the state file. The file is then deleted so that the second existence check proves a new
    // write.
    ASSERT_TRUE(teardown(monitor("never", "gone0")).has_value());
    EXPECT_TRUE(std::filesystem::exists(context_.state_path));
    ::unlink(context_.state_path.c_str());
    // A name no interface can carry was never created: nothing to remove.
    ASSERT_TRUE(teardown(monitor("blank", "  ")).has_value());
    EXPECT_TRUE(std::filesystem::exists(context_.state_path));
}

// Counters go last. Each case makes an earlier step fail and expects the error to come back; after
// the first two, the counters are checked to be still in memory.
TEST_F(Teardown, FailuresStopBeforeTheCounters) {
    remember_counters("m");
    context_.db_path = dir_.path();  // a directory is no database
    const Status listed = teardown(monitor("m", "gre1"));
    ASSERT_FALSE(listed.has_value());
    EXPECT_TRUE((*context_.runtime.lock())->persisted.tunnel_counters.contains("m"));
    EXPECT_FALSE(std::filesystem::exists(context_.state_path));
    // The database error reaches the caller unchanged, with no prefix added by the teardown.
    EXPECT_EQ(listed.error(), list_checks(dir_.path()).error());
    context_.db_path = dir_.file("node.db");

    FakeIp fake;
    // The link needs this node's alias, since without it no deletion would be tried and the rule
    // below would never apply.
    fake.add_link("gre1", "gre", std::nullopt, node_interface_alias(context_.data_dir));
    // A rule names part of a command, then its exit status, standard output and standard error.
    fake.add_rule("link delete dev gre1", 2, "", "RTNETLINK answers: Operation not permitted");
    EXPECT_EQ(teardown(monitor("m", "gre1")).error(),
              "failed to remove tunnel interface gre1: RTNETLINK answers: Operation not permitted");
    EXPECT_TRUE((*context_.runtime.lock())->persisted.tunnel_counters.contains("m"));

    TunnelCheck encap = monitor("m", "encp1");
    encap.protocol = TunnelProtocol::encap;
    encap.transport_port = 6000;
    // The receive port is removed before the link is dealt with, so a refusal here must end the
    // teardown with no link deletion sent.
    fake.add_rule("fou del port 6000", 2, "", "RTNETLINK answers: Operation not permitted");
    EXPECT_EQ(teardown(encap).error(), "failed to remove GUE receive port 6000: RTNETLINK answers: Operation not permitted");
    EXPECT_FALSE(testing::has_command(fake.commands(), "ip link delete dev encp1"));

    // An exception that unwinds while the lock is held leaves the guarded state marked as
    // unusable, and later attempts to lock it return an error.
    try {
        auto held = context_.runtime.lock();
        throw std::runtime_error("the cycle failed while holding the state");
    } catch (const std::runtime_error&) {
    }
    // With automatic creation off there is no interface to remove, so the teardown gets as far as
    // the counters and fails at the lock.
    EXPECT_EQ(teardown(monitor("m", "gone0", false)).error(), "failed to lock runtime state");
}

// Names that are words of `ip`'s grammar (flags of `ip tunnel`, keywords of `ip link`) reach it
// as names: a GRE tunnel and an ESP/XFRM link are made and taken down under each, and the links
// are exactly that one, then none. This machine's kernel has neither link type, so the stand-in
// `ip` is the kernel here; it reads the words as iproute2 does, where a name taken for a flag
// leaves a link the kernel named ("gre1", "xfrm0") behind.
TEST_F(Teardown, NamesThatAreWordsOfIpAreMadeAndRemovedAsThemselves) {
    FakeIp fake;
    TunnelHost host = fake.host();
    // Creation and teardown must use the same data directory: the alias comes from it, and with
    // another one the teardown would take the link for a foreign one.
    host.data_dir = context_.data_dir;
    testing::write_text_file(host.esp_key_label_path, "label of both ends\n");
    const auto links = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(host.sys_class_net))
            names.push_back(entry.path().filename().string());
        std::ranges::sort(names);
        return names;
    };
    for (const std::string name : {"csum", "seq", "icsum", "pmtudisc", "nopmtudisc", "up", "dev", "name"}) {
        TunnelCheck gre = monitor("gre-" + name, name);
        gre.outer_remote = "198.51.100.2";
        gre.local_outer = "192.0.2.1";
        gre.inner_local_cidr = "10.9.0.1/30";
        gre.inner_probe = "10.9.0.2";
        TunnelCheck esp = gre;
        esp.id = "esp-" + name;
        esp.protocol = TunnelProtocol::esp;
        esp.source_interface = "eth9";
        esp.tunnel_key = "0x1F";
        // Both protocols use the same interface name, so the GRE link has to be gone before the
        // ESP one is made.
        for (const TunnelCheck& check : {gre, esp}) {
            CheckDetails details;
            Status created = ok();
            testing::run_inside(ns_, [&] { created = create_managed_tunnel(check, details, host); });
            ASSERT_TRUE(created.has_value()) << check.id << ": " << created.error();
            // Comparing the whole list catches a missing link as well as an extra one under a name
            // the kernel chose.
            EXPECT_EQ(links(), std::vector<std::string>{name}) << check.id;
            const Status removed = teardown(check);
            ASSERT_TRUE(removed.has_value()) << check.id << ": " << removed.error();
            EXPECT_EQ(links(), std::vector<std::string>{}) << check.id << " left a link behind";
        }
    }
}

// Leaves ports and ids unset, so the expected commands show the defaults: port 5555 for the
// receive port, and 1 for both the L2TP tunnel and session.
TEST_F(Teardown, ProtocolObjectsWithTheirDefaults) {
    FakeIp fake;
    TunnelCheck encap = monitor("e", "encp1");
    encap.protocol = TunnelProtocol::encap;
    // Automatic creation is off, yet the session and tunnel are still deleted below; that switch
    // governs only the deletion of the link.
    TunnelCheck l2tp = monitor("l", "l2tp1", false);
    l2tp.protocol = TunnelProtocol::l2tp;
    ASSERT_TRUE(teardown(encap).has_value());  // "No such file or directory": already gone
    ASSERT_TRUE(teardown(l2tp).has_value());
    // This error is tolerated too, and the teardown goes on to the link. "Operation not permitted"
    // for the same command is a failure, as FailuresStopBeforeTheCounters shows.
    fake.add_rule("fou del", 1, "", "Error: Invalid argument");
    ASSERT_TRUE(teardown(encap).has_value());
    // The first two commands come from the first encap teardown, the next three from l2tp and the
    // last two from the repeated encap. No link exists, so each lookup finds nothing and no "link
    // delete" follows. The session is deleted before the tunnel that carries it.
    EXPECT_EQ(fake.commands(), (std::vector<std::string>{
                                   "ip fou del port 5555 gue",
                                   "ip -d -j link show dev encp1",
                                   "ip -d -j link show dev l2tp1",
                                   "ip l2tp del session tunnel_id 1 session_id 1",
                                   "ip l2tp del tunnel tunnel_id 1",
                                   "ip fou del port 5555 gue",
                                   "ip -d -j link show dev encp1",
                               }));

    // A session whose interface the node did not make (no alias of its own) stays, interface and all.
    ASSERT_TRUE(testing::run_checked("ip", {"l2tp", "add", "tunnel", "tunnel_id", "1", "peer_tunnel_id", "1", "encap",
                                            "udp", "local", "192.0.2.1", "remote", "198.51.100.2"})
                    .succeeded());
    ASSERT_TRUE(testing::run_checked("ip", {"l2tp", "add", "session", "name", "l2tp1", "tunnel_id", "1", "session_id",
                                            "1", "peer_session_id", "1"})
                    .succeeded());
    // Drops the two commands that set up the session, so the comparison covers the teardown alone.
    fake.clear_calls();
    ASSERT_TRUE(teardown(l2tp).has_value());
    // The lookup finds a link without this node's mark, and that alone holds back both L2TP
    // deletions. When the lookup found no link, above, they were sent.
    EXPECT_EQ(fake.commands(), (std::vector<std::string>{"ip -d -j link show dev l2tp1"}));
}

TEST_F(Teardown, EspDeletionsUseTheDerivedIdentifiers) {
    FakeIp fake;
    TunnelCheck esp = monitor("esp", "xfrm1", false);
    esp.protocol = TunnelProtocol::esp;
    esp.inner_probe = "10.9.8.2";
    esp.outer_remote = "198.51.100.2";
    // The monitor has no local_outer, so the teardown takes it from the "src" field of this route
    // answer, here 192.0.2.1.
    fake.add_rule("-o route get to 198.51.100.2", 0, "198.51.100.2 via 192.0.2.254 dev eth0 src 192.0.2.1 uid 0 \n", "");
    ASSERT_TRUE(teardown(esp).has_value());
    const uint32_t id = hash31("esp|10.9.8.1|10.9.8.2");
    const std::string hex_id = "0x" + hex_u32(id);
    // The "out" policy runs from local to remote, while "in" and "fwd" are reversed. Each
    // direction has its own state, and its SPI is derived from the addresses in that order, so
    // swapping them would name a different state.
    EXPECT_EQ(fake.commands(),
              (std::vector<std::string>{
                  "ip -o route get to 198.51.100.2",
                  "ip xfrm policy delete dir out if_id " + hex_id + " src 10.9.8.1/32 dst 10.9.8.2/32",
                  "ip xfrm policy delete dir in if_id " + hex_id + " src 10.9.8.2/32 dst 10.9.8.1/32",
                  "ip xfrm policy delete dir fwd if_id " + hex_id + " src 10.9.8.2/32 dst 10.9.8.1/32",
                  "ip xfrm state delete src 192.0.2.1 dst 198.51.100.2 proto esp spi 0x" +
                      hex_u32(derive_esp_spi("192.0.2.1", "198.51.100.2", id)),
                  "ip xfrm state delete src 198.51.100.2 dst 192.0.2.1 proto esp spi 0x" +
                      hex_u32(derive_esp_spi("198.51.100.2", "192.0.2.1", id)),
              }));

    // Each edit spoils one input the identifiers depend on: no probe, an unreadable CIDR, a probe
    // without a partner in its /30, or a blank remote. The teardown must then succeed without
    // sending any xfrm command, since it cannot tell which objects are its own.
    for (const auto& change : std::vector<std::function<void(TunnelCheck&)>>{
             [](TunnelCheck& c) { c.inner_probe.reset(); },
             [](TunnelCheck& c) { c.inner_local_cidr = "not-an-address"; },
             [](TunnelCheck& c) { c.inner_probe = "10.9.8.4"; },
             [](TunnelCheck& c) { c.outer_remote = " "; },
         }) {
        TunnelCheck broken = esp;
        change(broken);
        fake.clear_calls();
        ASSERT_TRUE(teardown(broken).has_value());
        for (const auto& command : fake.commands()) EXPECT_EQ(command.find("xfrm"), std::string::npos) << command;
    }
    // No local address to be found: the step is skipped.
    fake.clear_calls();
    // A failed route lookup leaves the local outer address unknown. That is not an error, and the
    // lookup stays the only command.
    fake.add_rule("-o route get to 203.0.113.9", 2, "", "RTNETLINK answers: Network is unreachable");
    TunnelCheck unroutable = esp;
    unroutable.outer_remote = "203.0.113.9";
    ASSERT_TRUE(teardown(unroutable).has_value());
    EXPECT_EQ(fake.commands(), (std::vector<std::string>{"ip -o route get to 203.0.113.9"}));
}

// Creation and teardown derive the policy and state identifiers separately, so this round trip
// fails if the two ever disagree.
TEST_F(Teardown, RemovesExactlyWhatTheEspCreationMade) {
    FakeIp fake;
    testing::write_text_file(fake.host().esp_key_label_path, "label");
    TunnelCheck esp = monitor("esp", "xfrm1");
    esp.protocol = TunnelProtocol::esp;
    esp.inner_probe = "10.9.8.2";
    esp.local_outer = "192.0.2.1";
    esp.outer_remote = "198.51.100.2";
    esp.source_interface = "eth9";  // no tunnel_key: both sides fall back to the hashed inner pair
    // The monitor's own row is in the database during the teardown and must not count as another
    // user of the link.
    store(esp);
    CheckDetails details;
    TunnelHost host = fake.host();
    host.data_dir = context_.data_dir;
    testing::run_inside(ns_, [&] {
        const Status created = create_managed_tunnel(esp, details, host);
        EXPECT_TRUE(created.has_value()) << created.error();
    });
    // The listings must be non-empty before the teardown, or the empty ones after it would prove
    // nothing.
    ASSERT_NE(ns_.run("ip", {"xfrm", "policy"}).stdout_text(), "");
    ASSERT_NE(testing::run_checked("ip", {"xfrm", "state"}).stdout_text(), "");
    ASSERT_TRUE(teardown(esp).has_value());
    EXPECT_EQ(ns_.run("ip", {"xfrm", "policy"}).stdout_text(), "");
    EXPECT_EQ(testing::run_checked("ip", {"xfrm", "state"}).stdout_text(), "");
    EXPECT_FALSE(std::filesystem::exists(fake.sysroot() + "/xfrm1"));
}

}  // namespace
}  // namespace castellavor
