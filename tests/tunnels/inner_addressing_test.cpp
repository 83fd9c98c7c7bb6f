/*
 * Tests how a managed tunnel gets its inner address: completing a prefix, choosing between the
 * configured address and one derived from the probe, and applying the result to an interface. The
 * first two tests only compare text. The fixture tests put addresses on a veth link in their own
 * namespace, then read back what ip lists and what the details object reports.
 */
#include "support/namespace_thread.hpp"
#include "support/test_support.hpp"
#include "tunnels/inner_addressing.hpp"

#include <gtest/gtest.h>

namespace castellavor {
namespace {

using testing::run_checked;

// Sets just the fields that address resolution is tested with; the protocol decides between a
// subnet address and a point-to-point one.
TunnelCheck addressed(TunnelProtocol protocol, std::optional<std::string> cidr, std::optional<std::string> probe) {
    TunnelCheck check;
    check.id = "inner";
    check.protocol = protocol;
    check.inner_local_cidr = std::move(cidr);
    check.inner_probe = std::move(probe);
    return check;
}

TEST(InnerAddressing, PrefixCompletion) {
    // A bare address gets /30 or /127, the smallest subnets used here for two ends, while a
    // written prefix is kept. Blanks are trimmed but letter case is not changed. Text that is not
    // an address comes back as it was, so this step does not report errors.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"10.9.0.1", "10.9.0.1/30"}, {"10.9.0.1/24", "10.9.0.1/24"}, {"  fd00::2 ", "fd00::2/127"},
        {"FD00::2", "FD00::2/127"},  {"tunnel-a", "tunnel-a"},        {"", ""},
    };
    for (const auto& [text, cidr] : cases) EXPECT_EQ(normalize_inner_cidr(text), cidr) << text;
}

TEST(InnerAddressing, ResolvingTheLocalAddress) {
    const std::string missing =
        "managed tunnel creation needs Local Tunnel Address / CIDR or an Inner Probe that lets Castellavor derive it "
        "automatically";
    struct Case {
        std::optional<std::string> cidr, probe;
        Result<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"10.9.0.1", "10.9.0.6", "10.9.0.1/30"},
        {std::nullopt, "10.9.0.2", "10.9.0.1/30"},
        {"  ", "10.9.0.2", "10.9.0.1/30"},  // a blank stored address counts as unset
        {std::nullopt, "fd00::1", "fd00::/127"},
        {std::nullopt, "10.9.0.4", fail(missing)},
        {std::nullopt, std::nullopt, fail(missing)},
        // As a monitor saved before the rule could hold it: ip would read "/030" as /24.
        {"10.9.0.1/030", std::nullopt,
         fail("managed tunnel address 10.9.0.1/030 is not an IP address or network as ip reads it: write the prefix "
              "length in plain decimal")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolve_managed_inner_cidr(addressed(TunnelProtocol::gre, c.cidr, c.probe)), c.expected)
            << c.cidr.value_or("-") << " " << c.probe.value_or("-");
    // The same choice without the prefix, whether the address was derived or configured.
    EXPECT_EQ(resolve_managed_inner_address(addressed(TunnelProtocol::gre, std::nullopt, "10.9.0.2")), "10.9.0.1");
    EXPECT_EQ(resolve_managed_inner_address(addressed(TunnelProtocol::gre, "fd00::2/64", std::nullopt)), "fd00::2");
}

// One namespace with a veth pair; "tin" stands for the tunnel interface.
class InnerAddressOnInterface : public ::testing::Test {
protected:
    // Both ends are brought up so that the link has carrier. A later test also relies on the
    // link-local IPv6 address that appears on tin.
    void SetUp() override {
        ns_.run("ip", {"link", "add", "tin", "type", "veth", "peer", "name", "tpeer"});
        ns_.run("ip", {"link", "set", "tin", "up"});
        ns_.run("ip", {"link", "set", "tpeer", "up"});
    }
    std::string addresses() const { return ns_.run("ip", {"-o", "addr", "show", "dev", "tin"}).stdout_text(); }
    std::string routes() const { return ns_.run("ip", {"-6", "route", "show", "dev", "tin"}).stdout_text(); }
    // Runs in the namespace and hands the status back through the captured reference.
    Status configure(const TunnelCheck& check, CheckDetails& details) {
        Status status = ok();
        testing::run_inside(ns_, [&] { status = configure_managed_inner_address(check, "tin", details); });
        return status;
    }
    testing::NetworkNamespace ns_;
};

TEST_F(InnerAddressOnInterface, DerivedFromTheInnerProbe) {
    CheckDetails details;
    ASSERT_TRUE(configure(addressed(TunnelProtocol::gre, std::nullopt, "10.9.0.2"), details).has_value());
    EXPECT_NE(addresses().find("inet 10.9.0.1/30"), std::string::npos) << addresses();
    EXPECT_EQ(details.at("managed_inner_address_source"), "derived_from_inner_probe");
    EXPECT_EQ(details.at("managed_inner_local_cidr"), "10.9.0.1/30");
    // The /30 on the interface already covers the IPv4 peer, so no separate route is reported.
    EXPECT_FALSE(details.contains("managed_inner_peer_route"));
    // Again on the next run: replace leaves it as it is.
    ASSERT_TRUE(configure(addressed(TunnelProtocol::gre, std::nullopt, "10.9.0.2"), details).has_value());
}

TEST_F(InnerAddressOnInterface, Ipv6PeerGetsAHostRoute) {
    CheckDetails details;
    ASSERT_TRUE(configure(addressed(TunnelProtocol::gre, std::nullopt, "fd00::1"), details).has_value());
    EXPECT_NE(addresses().find("inet6 fd00::/127"), std::string::npos) << addresses();
    // The peer gets its own /128 route in addition to the /127 address. ip lists a host route
    // without its prefix length, hence the search for the address followed by a blank.
    EXPECT_EQ(details.at("managed_inner_peer_route"), "fd00::1/128");
    EXPECT_NE(routes().find("fd00::1 "), std::string::npos) << routes();
}

TEST_F(InnerAddressOnInterface, PointToPointWithPeer) {
    CheckDetails details;
    ASSERT_TRUE(configure(addressed(TunnelProtocol::l2tp, "10.9.0.1/30", " 10.9.0.2 "), details).has_value());
    EXPECT_NE(addresses().find("inet 10.9.0.1 peer 10.9.0.2/32"), std::string::npos) << addresses();
    EXPECT_EQ(details.at("managed_inner_address_mode"), "point_to_point_peer");
    EXPECT_EQ(details.at("managed_inner_address_source"), "configured");
    EXPECT_EQ(details.at("managed_inner_local_cidr"), "10.9.0.1/30");

    // A separate object, so that entries from the successful run cannot satisfy the last check.
    CheckDetails failing;
    EXPECT_EQ(configure(addressed(TunnelProtocol::ssh, "10.9.0.1", std::nullopt), failing).error(),
              "managed tunnel tin needs Inner Probe set so its point-to-point peer address can be configured");
    // "/30" has nothing before the slash, so no local address can be taken from it.
    EXPECT_EQ(configure(addressed(TunnelProtocol::l2tp, "/30", "10.9.0.2"), failing).error(),
              "failed to parse local tunnel address from /30 for tin");
    // The source is recorded before the address is applied, so it is present even after a failure.
    EXPECT_EQ(failing.at("managed_inner_address_source"), "configured");
}

TEST_F(InnerAddressOnInterface, AddressCommandFailureNamesTheCause) {
    CheckDetails details;
    // /99 is too long for IPv4. The second check requires text after the fixed beginning, so the
    // cause cannot be left out.
    const auto error = configure(addressed(TunnelProtocol::gre, "10.9.0.1/99", std::nullopt), details).error();
    EXPECT_TRUE(error.starts_with("failed to configure inner tunnel address 10.9.0.1/99 on tin: ")) << error;
    EXPECT_GT(error.size(), std::string("failed to configure inner tunnel address 10.9.0.1/99 on tin: ").size());
}

TEST_F(InnerAddressOnInterface, ExistingAddressOrNone) {
    const std::string unusable =
        "managed tunnel interface exists but has no usable local inner address; set Tunnel Address / CIDR or use a "
        "peer Inner Probe that lets Castellavor derive the local /30 or /127 automatically";
    CheckDetails details;
    // Only a link-local IPv6 address so far.
    ASSERT_NE(addresses().find("inet6 fe80:"), std::string::npos) << addresses();
    EXPECT_EQ(configure(addressed(TunnelProtocol::gre, std::nullopt, "10.9.0.3"), details).error(), unusable);
    // The same situation is accepted for tun, and for gre when no probe is set either. No address
    // source is recorded in these cases.
    EXPECT_TRUE(configure(addressed(TunnelProtocol::tun, std::nullopt, "10.9.0.3"), details).has_value());
    EXPECT_TRUE(configure(addressed(TunnelProtocol::gre, std::nullopt, std::nullopt), details).has_value());
    EXPECT_FALSE(details.contains("managed_inner_address_source"));

    ns_.run("ip", {"address", "add", "192.0.2.5/24", "dev", "tin"});
    ASSERT_TRUE(configure(addressed(TunnelProtocol::gre, std::nullopt, "10.9.0.3"), details).has_value());
    EXPECT_EQ(details.at("managed_inner_address_source"), "existing_on_interface");
    EXPECT_FALSE(details.contains("managed_inner_local_cidr"));
}

}  // namespace
}  // namespace castellavor
