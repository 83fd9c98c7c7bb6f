/*
 * Checks how an ESP tunnel's numbers and key are derived, how its uplink is chosen and what its
 * creation installs. The derivation tests call plain functions and compare both ends of a tunnel,
 * since two nodes must reach the same values without exchanging them. The other tests enter a
 * network namespace with a FakeIp active, so commands started by the tunnel code are logged and
 * answered by its script. They then compare the returned error, the details object, the logged
 * commands and the policies listed in the namespace. A FakeIp has to exist before the tunnel code
 * runs, because it works by changing PATH.
 */
#include "support/namespace_thread.hpp"
#include "tunnels/esp_tunnel.hpp"
#include "tunnels/fake_ip.hpp"
#include "tunnels/interface_ownership.hpp"
#include "tunnels/managed_tunnel.hpp"
#include "tunnels/tunnel_hash.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

using testing::FakeIp;
using testing::has_command;

// The label is one input of the AEAD key. It is written here without a line end, while the fixture
// stores it in a file with one.
const std::string kLabel = "shared key label of both nodes";

// Builds one end of a tunnel, with addresses as that end sees them: the mirrored end swaps the two
// outer addresses. An unset cidr means that no inner address was configured, so the pairing has to
// come from the probe. Tunnel key and interface stay unset for the tests to fill in.
TunnelCheck esp_end(std::string id, std::optional<std::string> cidr, std::string probe, std::string local_outer,
                    std::string remote_outer) {
    TunnelCheck check;
    check.id = std::move(id);
    check.protocol = TunnelProtocol::esp;
    check.inner_local_cidr = std::move(cidr);
    check.inner_probe = std::move(probe);
    check.local_outer = std::move(local_outer);
    check.outer_remote = std::move(remote_outer);
    return check;
}

TEST(EspDerivation, TunnelKeyForms) {
    TunnelCheck check = esp_end("e1", "10.9.0.1/30", "10.9.0.2", "192.0.2.1", "198.51.100.2");
    const uint32_t fallback = hash31("esp|10.9.0.1|10.9.0.2");
    // Hex with either case of the prefix, and decimal with blanks around it, give the number
    // itself. Text that does not fit in 32 bits, such as 4294967296 (2 to the power 32), falls
    // back to the hash instead of wrapping to 0. A written 0 is a real id and must not be treated
    // as unset.
    const std::vector<std::pair<std::optional<std::string>, uint32_t>> cases = {
        {"0x1F", 31},      {"31", 31},       {" +31 ", 31},           {"0X1f", 31},
        {"0x", fallback},  {"abc", fallback}, {"4294967296", fallback}, {"0x100000000", fallback},
        {"0", 0},          {"4294967295", 4294967295u}, {std::nullopt, fallback}, {"-1", fallback},
    };
    // The same check object is reused, so each round overwrites the key left by the round before.
    for (const auto& [key, id] : cases) {
        check.tunnel_key = key;
        EXPECT_EQ(derive_esp_if_id(check), id) << key.value_or("(unset)");
    }
    // Without an inner pair the id's hash stands in, and a non-ESP check always uses the id.
    TunnelCheck lonely = esp_end("e1", std::nullopt, "10.9.0.4", "192.0.2.1", "198.51.100.2");
    EXPECT_EQ(esp_inner_pair_key(lonely), std::nullopt);
    EXPECT_EQ(derive_esp_if_id(lonely), hash31("e1"));
    EXPECT_EQ(esp_base_text(lonely), "esp|e1");
    // This copy still has its full inner pair. Expecting the hash of e1 therefore shows that the
    // protocol decides, not a lack of addresses. The key is reset because the loop left "-1" in
    // it.
    TunnelCheck gre = check;
    gre.protocol = TunnelProtocol::gre;
    gre.tunnel_key.reset();
    EXPECT_EQ(derive_esp_if_id(gre), hash31("e1"));
}

TEST(EspDerivation, MirroredEndsDeriveMatchingObjects) {
    // Two views of one tunnel, and the canonical pair text that both must produce.
    struct Pair {
        TunnelCheck here, there;
        std::string pair_text;
    };
    const std::vector<Pair> pairs = {
        {esp_end("left", "10.9.0.1", "10.9.0.2", "192.0.2.1", "198.51.100.2"),
         esp_end("right", "10.9.0.2/30", "10.9.0.1", "198.51.100.2", "192.0.2.1"), "esp|10.9.0.1|10.9.0.2"},
        // Without configured inner addresses the pairing rule gives the same text on both ends.
        {esp_end("left", std::nullopt, "10.9.0.2", "192.0.2.1", "198.51.100.2"),
         esp_end("right", " ", "10.9.0.1", "198.51.100.2", "192.0.2.1"), "esp|10.9.0.1|10.9.0.2"},
        {esp_end("left", "fd00::1", "10.9.0.2", "2001:db8::1", "2001:db8::2"),
         esp_end("right", "10.9.0.2", "FD00::1", "2001:db8::2", "2001:db8::1"), "esp|10.9.0.2|fd00::1"},
    };
    // The pair text feeds the id, so equal texts here are what makes the later comparisons hold.
    // The reqid must also be non-zero.
    for (const auto& [here, there, text] : pairs) {
        EXPECT_EQ(esp_inner_pair_key(here), text);
        EXPECT_EQ(esp_inner_pair_key(there), text);
        EXPECT_EQ(derive_esp_if_id(here), derive_esp_if_id(there));
        EXPECT_EQ(derive_esp_if_id(here), hash31(text));
        EXPECT_EQ(derive_esp_reqid(here), derive_esp_reqid(there));
        EXPECT_NE(derive_esp_reqid(here), 0);
        EXPECT_EQ(derive_esp_aead_key(here, kLabel), derive_esp_aead_key(there, kLabel));
        const uint32_t id = derive_esp_if_id(here);
        const uint32_t here_out = derive_esp_spi(*here.local_outer, *here.outer_remote, id);
        const uint32_t there_in = derive_esp_spi(*there.outer_remote, *there.local_outer, id);
        EXPECT_EQ(here_out, there_in);
        // Swapping the outer addresses must change the value, so that the two directions do not
        // share one SPI.
        EXPECT_NE(here_out, derive_esp_spi(*here.outer_remote, *here.local_outer, id));
    }
    // A saved monitor's default key is the same id the creation falls back to.
    TunnelCheck saved = pairs[0].here;
    // Without a tunnel key the id comes from the pair hash. Writing that id out as hex keeps it
    // unchanged when the text is later parsed as a key.
    EXPECT_EQ(default_esp_tunnel_key(saved), "0x" + hex_u32(derive_esp_if_id(saved)));
}

TEST(EspDerivation, KeyDependsOnTheLabelAndStaysInRange) {
    const TunnelCheck check = esp_end("e", "10.9.0.1", "10.9.0.2", "192.0.2.1", "198.51.100.2");
    const std::string key = derive_esp_aead_key(check, kLabel);
    // 42 characters are "0x" plus 40 hex digits, that is 20 bytes: a 16-byte AES key followed by
    // the 4-byte salt that rfc4106 expects. ASSERT stops here because the checks below rely on
    // this form.
    ASSERT_EQ(key.size(), 42u);
    EXPECT_TRUE(key.starts_with("0x"));
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef", 2), std::string::npos);
    EXPECT_NE(derive_esp_aead_key(check, "another label"), key);
    TunnelCheck other = check;
    other.inner_probe = "10.9.0.6";
    other.inner_local_cidr = "10.9.0.5";
    EXPECT_NE(derive_esp_aead_key(other, kLabel), key);
    // Samples many inputs by varying both the sender address and the id. SPI values up to 255 are
    // reserved, so 256 is the lowest usable one; the upper bound is 0x0fffffff.
    for (int i = 0; i < 2000; ++i) {
        const uint32_t spi = derive_esp_spi("192.0.2." + std::to_string(i % 250), "198.51.100.2", static_cast<uint32_t>(i));
        EXPECT_GE(spi, 256u);
        EXPECT_LE(spi, 268435455u);
    }
    // A selector covers exactly one host, hence the full prefix length of each address family.
    EXPECT_EQ(host_selector("10.9.0.1"), "10.9.0.1/32");
    EXPECT_EQ(host_selector("fd00::1"), "fd00::1/128");
}

// Each step removes or uses up the source that answered before it, so the search has to move on to
// the next one: configured interface, owner of Outer Local, route to Outer Remote, default route,
// error.
TEST(EspUplink, RulesInOrder) {
    testing::NetworkNamespace ns;
    testing::run_inside(ns, [&] {
    FakeIp fake;
    TunnelCheck check = esp_end("e", "10.9.0.1", "10.9.0.2", "192.0.2.1", "198.51.100.2");
    check.source_interface = "eth9";
    EXPECT_EQ(find_esp_uplink(check), "eth9");
    // A configured interface is taken as it is, without asking ip.
    EXPECT_TRUE(fake.commands().empty());
    // A name with blanks would add further words to an ip command, so it is refused rather than
    // passed on.
    check.source_interface = "eth9 dev lo";
    EXPECT_EQ(find_esp_uplink(check).error(), "invalid interface name: eth9 dev lo");

    check.source_interface.reset();
    fake.add_rule("-o addr show up scope global", 0,
                  "2: eth0    inet 203.0.113.5/24 brd 203.0.113.255 scope global eth0\\       valid_lft forever\n"
                  "3: uplink1:    inet 192.0.2.1/24 scope global uplink1\\       valid_lft forever\n",
                  "", "", 1);
    EXPECT_EQ(find_esp_uplink(check), "uplink1");

    fake.add_rule("-o route get to 198.51.100.2", 0, "198.51.100.2 via 192.0.2.254 dev uplink2 src 192.0.2.1 uid 0\n", "",
                  "", 1);
    EXPECT_EQ(find_esp_uplink(check), "uplink2");
    fake.add_rule("-o route show default", 0, "default via 192.0.2.254 dev uplink3 proto static\n", "", "", 1);
    EXPECT_EQ(find_esp_uplink(check), "uplink3");
    // An IPv6 remote must switch the route queries to the -6 family, which the two command checks
    // below confirm.
    check.outer_remote = "2001:db8::2";
    fake.clear_calls();
    // This rule has no use limit and its text occurs in both route queries, so both fail and the
    // search runs out of sources.
    fake.add_rule("-o route", 1, "", "RTNETLINK answers: Network is unreachable");
    EXPECT_EQ(find_esp_uplink(check).error(),
              "managed ESP/XFRM interface creation needs a source interface, an Outer Local address that can be matched "
              "to an uplink, or a routable Outer Remote/default route");
    EXPECT_TRUE(has_command(fake.commands(), "ip -6 -o route get to 2001:db8::2"));
    EXPECT_TRUE(has_command(fake.commands(), "ip -6 -o route show default"));

    // The device is the word after "dev", however many blanks separate them. A line that ends at
    // "dev" has no device and must give no value.
    EXPECT_EQ(parse_route_dev("10.0.0.1 dev  eth0 src 10.0.0.2\n"), "eth0");
    EXPECT_EQ(parse_route_dev("unreachable 10.0.0.1 dev\n"), std::nullopt);
    EXPECT_EQ(parse_route_dev(""), std::nullopt);
    });
}

// An ESP monitor on a stand-in XFRM link inside a namespace: states through the stand-in,
// policies installed for real.
class EspOnLink : public ::testing::Test {
protected:
    // The label file ends in a newline, yet the tests derive the expected key from kLabel alone,
    // so the reader has to strip it.
    void SetUp() override { testing::write_text_file(fake_.host().esp_key_label_path, kLabel + "\n"); }
    // The key 0x1F is id 31, which the commands and details show in lower case as 0x1f.
    TunnelCheck monitor() const {
        TunnelCheck check = esp_end("esp-a", "10.9.0.1", "10.9.0.2", "192.0.2.1", "198.51.100.2");
        check.interface = "xfrm1";
        check.source_interface = "eth9";
        check.tunnel_key = "0x1F";
        return check;
    }
    // Runs the creation inside the namespace and carries its status out through the captured
    // reference. Links and policies therefore belong to ns_, not to the machine running the test.
    Status create(const TunnelCheck& check, CheckDetails& details) {
        Status status = ok();
        testing::run_inside(ns_, [&] { status = create_managed_tunnel(check, details, fake_.host()); });
        return status;
    }
    std::string policies() const { return ns_.run("ip", {"xfrm", "policy"}).stdout_text(); }
    // Members are built in this order, so the namespace is set up before fake_ changes PATH.
    testing::NetworkNamespace ns_;
    FakeIp fake_;
};

TEST_F(EspOnLink, InstallsStatesThroughStandardInputAndRealPolicies) {
    CheckDetails details;
    const Status created = create(monitor(), details);
    ASSERT_TRUE(created.has_value()) << created.error();
    EXPECT_EQ(details.at("managed_tunnel_command"),
              nlohmann::json::array({"ip link add name xfrm1 type xfrm dev eth9 if_id 0x1f"}));
    EXPECT_EQ(details.at("esp_if_id"), "0x1f");
    EXPECT_EQ(details.at("esp_local_outer"), "192.0.2.1");
    EXPECT_EQ(details.at("esp_remote_inner"), "10.9.0.2");
    EXPECT_EQ(details.at("esp_local_inner"), "10.9.0.1");
    EXPECT_EQ(details.at("esp_reqid"), derive_esp_reqid(monitor()));

    // Deriving the key again here gives the exact text to look for, both where it must appear and
    // where it must not.
    const std::string key = derive_esp_aead_key(monitor(), kLabel);
    int batches = 0;
    for (const auto& call : fake_.calls()) {
        // Command-line arguments can be read by other processes, so the key may travel only
        // through standard input. Dropping the "0x" first also catches the digits written without
        // their prefix.
        for (const auto& arg : call.args) EXPECT_EQ(arg.find(key.substr(2)), std::string::npos) << call.joined();
        // A call without input is not a batch; it had only its arguments to check.
        if (!call.stdin_text) continue;
        ++batches;
        EXPECT_EQ(call.args, (std::vector<std::string>{"-batch", "-"}));
        EXPECT_NE(call.stdin_text->find("aead rfc4106(gcm(aes)) " + key + " 128 if_id 0x1f"), std::string::npos);
    }
    // Two batches are expected, and the loop has already required the key, its 128-bit check value
    // length and the if_id in each.
    EXPECT_EQ(batches, 2);
    const uint32_t spi_out = derive_esp_spi("192.0.2.1", "198.51.100.2", 31);
    const std::string states = testing::run_checked("ip", {"xfrm", "state"}).stdout_text();
    EXPECT_NE(states.find("src 192.0.2.1 dst 198.51.100.2\n\tproto esp spi 0x" + hex_u32(spi_out)), std::string::npos)
        << states;

    const std::string installed = policies();
    // The out policy runs from the local to the remote inner address; in and fwd use the reverse.
    // The blank before each newline is part of what ip prints and has to stay in the search text.
    for (const std::string wanted :
         {"src 10.9.0.1/32 dst 10.9.0.2/32 \n\tdir out", "src 10.9.0.2/32 dst 10.9.0.1/32 \n\tdir in",
          "src 10.9.0.2/32 dst 10.9.0.1/32 \n\tdir fwd", "tmpl src 192.0.2.1 dst 198.51.100.2",
          "tmpl src 198.51.100.2 dst 192.0.2.1", "if_id 0x1f"})
        EXPECT_NE(installed.find(wanted), std::string::npos) << wanted << "\n" << installed;

    // The next run deletes what this one added and adds it again.
    fake_.clear_calls();
    // Clearing the calls leaves the link in place, so this run meets an xfrm1 that already has id
    // 0x1f and must keep it.
    CheckDetails again;
    ASSERT_TRUE(create(monitor(), again).has_value());
    EXPECT_EQ(again.at("managed_tunnel_created"), false);
    EXPECT_EQ(again.at("managed_tunnel_current_if_id"), "0x1f");
    EXPECT_EQ(again.at("managed_tunnel_recreated"), false);
    const auto commands = fake_.commands();
    // Deletion names the same selector, direction and id as the installed policy; a different one
    // would leave the old entry behind.
    EXPECT_TRUE(has_command(commands, "ip xfrm policy delete dir out if_id 0x1f src 10.9.0.1/32 dst 10.9.0.2/32"));
    EXPECT_TRUE(has_command(commands, "ip xfrm state delete src 192.0.2.1 dst 198.51.100.2 proto esp spi 0x" +
                                          hex_u32(spi_out)));
    // Comparing the whole listing shows that the second run neither lost nor duplicated a policy.
    EXPECT_EQ(policies(), installed);
}

TEST_F(EspOnLink, WrongIfIdIsRecreatedOnlyOnTheNodesOwnLink) {
    // The alias derived from the data directory is the mark of ownership. Here it sits on a link
    // with id 0x20 while the monitor wants 0x1f, so the link may be replaced.
    const std::string alias = node_interface_alias(fake_.host().data_dir);
    fake_.add_link("xfrm1", "xfrm", 0x20, alias);
    CheckDetails details;
    ASSERT_TRUE(create(monitor(), details).has_value());
    EXPECT_EQ(details.at("managed_tunnel_current_if_id"), "0x20");
    EXPECT_EQ(details.at("managed_tunnel_expected_if_id"), "0x1f");
    EXPECT_EQ(details.at("managed_tunnel_recreated"), true);
    EXPECT_EQ(details.at("managed_tunnel_created"), true);
    const auto commands = fake_.commands();
    // Guards the four indexed reads below. They start at 0 because add_link empties the call log.
    ASSERT_GE(commands.size(), 4u);
    EXPECT_EQ(commands[0], "ip -d -j link show dev xfrm1");
    EXPECT_EQ(commands[1], "ip -d link show dev xfrm1");
    // The deletion has to come after the look at the link and before the add, since the name would
    // still be taken otherwise.
    EXPECT_EQ(commands[2], "ip link delete dev xfrm1");
    EXPECT_EQ(commands[3], "ip link add name xfrm1 type xfrm dev eth9 if_id 0x1f");

    // Made by hand: reported, never deleted.
    fake_.add_link("xfrm3", "xfrm", 0x22);
    TunnelCheck manual = monitor();
    manual.interface = "xfrm3";
    EXPECT_EQ(create(manual, details).error(), "managed ESP/XFRM interface xfrm3 exists with wrong if_id and was not "
                                               "created by this node, so it is left as it is");
    EXPECT_FALSE(has_command(fake_.commands(), "ip link delete dev xfrm3"));

    fake_.add_link("xfrm2", "xfrm", 0x21, alias);
    // Ownership is right this time, but the deletion itself fails. The error must then carry the
    // cause that ip printed.
    fake_.add_rule("link delete dev xfrm2", 2, "", "RTNETLINK answers: Operation not permitted");
    TunnelCheck other = monitor();
    other.interface = "xfrm2";
    EXPECT_EQ(create(other, details).error(),
              "managed ESP/XFRM interface xfrm2 exists with wrong if_id and could not be recreated: RTNETLINK answers: "
              "Operation not permitted");
}

// A missing label file and a blank one are the same case. The label is checked before the first ip
// command, so a refused creation leaves no interface, state or policy behind.
TEST_F(EspOnLink, WithoutKeyLabelNothingIsInstalled) {
    ::unlink(fake_.host().esp_key_label_path.c_str());
    CheckDetails details;
    EXPECT_EQ(create(monitor(), details).error(),
              "ESP key label is missing: place the same secret key label on both nodes in " +
                  fake_.host().esp_key_label_path + " (mode 0600)");
    // Blank text must not count as a label; otherwise keys would be derived from no secret at all.
    testing::write_text_file(fake_.host().esp_key_label_path, " \n");
    EXPECT_TRUE(create(monitor(), details).error().starts_with("ESP key label is missing"));
    EXPECT_TRUE(fake_.commands().empty());
    EXPECT_EQ(policies(), "");
}

TEST_F(EspOnLink, FailuresBeforeAndDuringInstallation) {
    // Each case spoils one field of an otherwise valid monitor and names the error that must
    // result.
    struct Case {
        std::function<void(TunnelCheck&)> change;
        std::string error;
    };
    const std::vector<Case> cases = {
        {[](TunnelCheck& c) { c.inner_probe.reset(); },
         "ESP tunnel creation needs Inner Probe set to the remote tunnel IP"},
        {[](TunnelCheck& c) { c.local_outer = "192.0.2.1 dst 10.0.0.0"; },
         "ESP outer address is not an IP address: 192.0.2.1 dst 10.0.0.0"},
    };
    for (const auto& c : cases) {
        // The link already has the wanted id, so the creation passes the interface step and
        // reaches the ESP checks.
        fake_.add_link("xfrm1", "xfrm", 0x1f);
        ASSERT_TRUE(testing::run_checked("ip", {"address", "replace", "10.9.0.1/30", "dev", "xfrm1"}).succeeded());
        fake_.clear_calls();
        TunnelCheck check = monitor();
        c.change(check);
        // In the first case the probe is gone as well, which leaves the address on the link as the
        // source of the local inner address. The error must still ask for the probe.
        check.inner_local_cidr.reset();
        CheckDetails details;
        EXPECT_EQ(create(check, details).error(), c.error);
        // Both errors have to be found before a state command is run.
        for (const auto& command : fake_.commands()) EXPECT_EQ(command.find("xfrm state"), std::string::npos) << command;
        // Removing the link lets the next round add the same name again.
        ASSERT_TRUE(testing::run_checked("ip", {"link", "delete", "dev", "xfrm1"}).succeeded());
    }
    // States are sent as batch input, so this text matches a batch line rather than the arguments.
    // In the suffix "-:1" the dash stands for standard input and 1 for the line.
    fake_.add_rule("xfrm state add", 2, "", "RTNETLINK answers: Function not implemented");
    CheckDetails details;
    EXPECT_EQ(create(monitor(), details).error(),
              "failed to configure ESP XFRM state on xfrm1: RTNETLINK answers: Function not implemented\nCommand failed "
              "-:1");
}

TEST(EspLocalInner, AddressFamilyRules) {
    testing::NetworkNamespace ns;
    testing::run_inside(ns, [&] {
    struct Case {
        std::vector<std::string> addresses;
        IpVersion version;
        Result<std::string> expected;
    };
    // A link-local address does not count as an inner address, and an address of the wrong family
    // is not used in place of the requested one. With both families on the link and no version
    // asked for, the IPv6 address is expected, in lower case.
    const std::vector<Case> cases = {
        {{"fe80::1/64"}, IpVersion::ipv6, fail("ESP tunnel interface xfrm1 has no local inner IP configured")},
        {{"fd00::5/127", "10.9.0.1/30"}, IpVersion::ipv4, "10.9.0.1"},
        {{"FD00::5/127", "10.9.0.1/30"}, IpVersion::any, "fd00::5"},
        {{"10.9.0.1/30"}, IpVersion::ipv6, fail("ESP tunnel interface xfrm1 has no local inner IP configured")},
    };
    for (const auto& c : cases) {
        FakeIp fake;
        fake.add_link("xfrm1", "xfrm", 1);
        for (const auto& address : c.addresses)
            testing::run_checked("ip", {"address", "replace", address, "dev", "xfrm1"});
        TunnelCheck check = esp_end("e", std::nullopt, "10.9.0.2", "192.0.2.1", "198.51.100.2");
        check.ip_version = c.version;
        // The key label is checked by the creation; here the states would be the next step.
        fake.add_rule("xfrm state add", 2, "", "stop here");
        CheckDetails details;
        const Status status = create_esp_xfrm_tunnel(check, "xfrm1", details, kLabel);
        // Reaching the state error proves that a local inner address was found. The failing cases
        // must end earlier, with their own message.
        if (c.expected) {
            EXPECT_EQ(status.error(), "failed to configure ESP XFRM state on xfrm1: stop here\nCommand failed -:1");
            const auto calls = fake.calls();
            const auto batch = std::find_if(calls.begin(), calls.end(), [](const auto& call) { return call.stdin_text.has_value(); });
            ASSERT_NE(batch, calls.end());
            // The blanks on both sides make this match the whole address and not part of a longer
            // one.
            EXPECT_NE(batch->stdin_text->find(" dst 198.51.100.2 "), std::string::npos);
        } else {
            EXPECT_EQ(status.error(), c.expected.error());
        }
        // Policies name the inner address found on the link.
        if (c.expected) {
            bool found = false;
            for (const auto& command : fake.commands())
                found = found || command.find("src " + host_selector(*c.expected)) != std::string::npos;
            EXPECT_TRUE(found) << *c.expected;
        }
    }
    // A remote made of a single blank counts as unset.
    TunnelCheck no_remote = esp_end("e", std::nullopt, "10.9.0.2", "192.0.2.1", " ");
    CheckDetails details;
    EXPECT_EQ(create_esp_xfrm_tunnel(no_remote, "xfrm1", details, kLabel).error(),
              "ESP tunnel creation needs Outer Remote set to the other server IP");
    });
}

}  // namespace
}  // namespace castellavor
