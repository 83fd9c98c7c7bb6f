/*
 * Pins the values derived for a tunnel monitor, from plain hashes and address rules up to
 * filled-in defaults and the keys handed to the peer. Most expectations are fixed literals,
 * because the two ends of a tunnel compute ports, ids and keys separately and must arrive at the
 * same ones. The defaults tests build a TunnelCheck, let fill_tunnel_defaults change it in place,
 * then read the fields back. WireGuard cases run the real `wg` found on PATH, except in the
 * fixture that points PATH at a directory of its own.
 */
#include "support/scoped_environment.hpp"
#include "support/test_support.hpp"
#include "tunnels/ip_programs.hpp"
#include "tunnels/tunnel_addresses.hpp"
#include "tunnels/tunnel_defaults.hpp"
#include "tunnels/tunnel_hash.hpp"
#include "tunnels/tunnel_peer_values.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

namespace castellavor {
namespace {

// Sets just the id and the protocol; the other fields keep their TunnelCheck defaults, so a test
// shows exactly which inputs its result rests on.
TunnelCheck tunnel(std::string id, TunnelProtocol protocol) {
    TunnelCheck check;
    check.id = std::move(id);
    check.protocol = protocol;
    return check;
}

// The three hashes have their top bit set, so hash31 has to differ from fnv1a_32: 0xe40c292c loses
// 0x80000000 and becomes 0x640c292c. The empty string yields the FNV offset basis, since no byte
// is mixed in.
TEST(TunnelHash, FnvAndH31Vectors) {
    struct Case {
        std::string text;
        uint32_t fnv;
        uint32_t h31;
    };
    // The published FNV-1a 32 vectors, and the low 31 bits of each.
    const std::vector<Case> cases = {
        {"", 0x811c9dc5u, 0x011c9dc5u},
        {"a", 0xe40c292cu, 0x640c292cu},
        {"foobar", 0xbf9cf968u, 0x3f9cf968u},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fnv1a_32(c.text), c.fnv) << c.text;
        EXPECT_EQ(hash31(c.text), c.h31) << c.text;
        // The nonzero variant must agree with the plain hash whenever that hash is not zero, as in
        // these three cases.
        EXPECT_EQ(fnv1a_32_nonzero(c.text), c.fnv) << c.text;
    }
}

// The hash of "z128" has a zero as its top hex digit, so it would print as seven digits without
// padding. hex_u32 does not pad, yet still prints one digit for zero.
TEST(TunnelHash, HexKeepsLeadingZerosWhenPadded) {
    EXPECT_EQ(fnv1a_32("z128"), 0x016753deu);
    EXPECT_EQ(hex_u32_padded(fnv1a_32("z128"), 8), "016753de");
    EXPECT_EQ(hex_u32(0x1f), "1f");
    EXPECT_EQ(hex_u32(0), "0");
}

// The results fit the interval in milliseconds less 5000, held between 20000 and 55000: 30 gives
// 30000 - 5000 = 25000, while 10 would give 5000 and is raised to 20000. The two huge intervals
// would overflow 64 bits when multiplied by 1000 and must still end at the upper bound, not wrap
// to a small value.
TEST(TunnelHash, HoldTime) {
    const std::vector<std::pair<uint64_t, uint64_t>> cases = {
        {10, 20000}, {60, 55000}, {30, 25000}, {0, 20000}, {1000, 55000}, {UINT64_MAX / 100, 55000}, {UINT64_MAX, 55000}};
    for (const auto& [interval, hold] : cases) EXPECT_EQ(hold_time_ms(interval), hold) << interval;
}

// Surrounding blanks and a prefix length are dropped, and IPv6 is written in its short lower-case
// form. Of two equally long zero runs the first is shortened, a single zero group stays "0", and
// IPv4-mapped addresses end in dotted form. Host names, blanks, an octet above 255 and an octet
// with a leading zero give no address.
TEST(TunnelAddresses, NormalizeAddress) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"  FD00:0:0::1/127 ", "fd00::1"},
        {"10.0.0.2/30", "10.0.0.2"},
        {"10.0.0.2", "10.0.0.2"},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
        {"::FFFF:C000:0201", "::ffff:192.0.2.1"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
        {"2001:0db8:0000:0000:0000:0000:0002:0001", "2001:db8::2:1"},
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"::1:2", "::1:2"},
        {"host.example", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"10.0.0.256", std::nullopt},
        {"010.0.0.1", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(normalize_ip_address(text), expected) << text;
}

// Both ends must get the same pair whichever address each calls its own, so the order depends on
// the addresses and not on the argument positions.
TEST(TunnelAddresses, OrderEndpointPair) {
    using Pair = std::pair<std::string, std::string>;
    EXPECT_EQ(order_endpoint_pair("::1", "192.168.1.1"), (Pair{"192.168.1.1", "::1"}));
    EXPECT_EQ(order_endpoint_pair("192.168.1.1", "::1"), (Pair{"192.168.1.1", "::1"}));
    EXPECT_EQ(order_endpoint_pair("10.0.0.10", "10.0.0.9"), (Pair{"10.0.0.9", "10.0.0.10"}));
    EXPECT_EQ(order_endpoint_pair(" fd00::b ", "FD00::A"), (Pair{"fd00::a", "fd00::b"}));
    EXPECT_EQ(order_endpoint_pair("::ffff:10.0.0.1", "10.0.0.2"), (Pair{"10.0.0.2", "::ffff:10.0.0.1"}));
    EXPECT_EQ(order_endpoint_pair("10.0.0.1", "10.0.0.1"), (Pair{"10.0.0.1", "10.0.0.1"}));
    // One side that is not an address is enough to leave no pair at all.
    EXPECT_EQ(order_endpoint_pair("10.0.0.1", "peer.example"), std::nullopt);
}

TEST(TunnelAddresses, InnerPairingRule) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"10.20.30.1", "10.20.30.2/30"},   {"10.20.30.6", "10.20.30.5/30"}, {"10.20.30.4", std::nullopt},
        {"10.20.30.7", std::nullopt},      {" 10.9.0.2 ", "10.9.0.1/30"},   {"fd00::1", "fd00::/127"},
        {"fd00::a", "fd00::b/127"},        {"FD00::B", "fd00::a/127"},      {"peer.example", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [far, local] : cases) EXPECT_EQ(derive_inner_local_address(far), local) << far;
    EXPECT_EQ(derive_inner_local_address(std::nullopt), std::nullopt);
    // The same pairing rule, but the result carries no prefix length.
    EXPECT_EQ(inner_partner_address("10.9.8.2"), "10.9.8.1");
    EXPECT_EQ(inner_partner_address("fd00::3"), "fd00::2");
}

TEST(TunnelAddresses, OuterFamily) {
    struct Case {
        std::optional<std::string> remote, local;
        IpVersion version;
        bool v6;
    };
    // An outer remote that is a literal address decides the family, even against the local address
    // and the configured version. If it is a name or unset, a literal local address decides, which
    // is why the first case is IPv4 despite IpVersion::ipv6. With no literal on either side the
    // version decides, and `any` means IPv4.
    const std::vector<Case> cases = {
        {"peer.example", "192.0.2.1", IpVersion::ipv6, false},
        {std::nullopt, std::nullopt, IpVersion::ipv6, true},
        {std::nullopt, std::nullopt, IpVersion::any, false},
        {"2001:db8::2", "192.0.2.1", IpVersion::ipv4, true},
        {"198.51.100.2", "2001:db8::1", IpVersion::ipv6, false},
        {"peer.example", std::nullopt, IpVersion::ipv6, true},
        {"peer.example", "local.example", IpVersion::ipv4, false},
    };
    for (const auto& c : cases) {
        TunnelCheck check = tunnel("t", TunnelProtocol::gre);
        check.outer_remote = c.remote;
        check.local_outer = c.local;
        check.ip_version = c.version;
        EXPECT_EQ(uses_ipv6_outer(check), c.v6) << c.remote.value_or("-") << " " << c.local.value_or("-");
    }
}

// The ssh kinds name a tun device by number instead: H31("mon-1") is 0x1a03436f, or 436421487, and
// modulo 4000 that leaves 1487.
TEST(TunnelDefaults, InterfaceNamePerProtocol) {
    // FNV-1a("mon-1") is 0x9a03436f; its low 24 bits name the interface.
    const std::vector<std::pair<TunnelProtocol, std::string>> cases = {
        {TunnelProtocol::gre, "gre03436f"},      {TunnelProtocol::ipv4_ip_in_ip, "ipip03436f"},
        {TunnelProtocol::ipip, "ipip03436f"},    {TunnelProtocol::ipv6_encapsulation, "sit03436f"},
        {TunnelProtocol::etherip, "ethr03436f"}, {TunnelProtocol::encap, "encp03436f"},
        {TunnelProtocol::l2tp, "l2tp03436f"},    {TunnelProtocol::esp, "xfrm03436f"},
        {TunnelProtocol::wireguard, "wg03436f"}, {TunnelProtocol::tun, "tun03436f"},
        {TunnelProtocol::ssh, "tun1487"},        {TunnelProtocol::reverse_ssh, "tun1487"},
    };
    for (const auto& [protocol, name] : cases)
        EXPECT_EQ(default_tunnel_interface_name(std::nullopt, protocol, "mon-1"), name) << enum_json_text(protocol);
    // H31 mod 4000 is 7 for ssh-1451 and 11 for ssh-2847.
    EXPECT_EQ(default_tunnel_interface_name(std::nullopt, TunnelProtocol::ssh, "ssh-1451"), "tun10");
    // The remainder 11 is used as it is, while the 7 above is raised to 10, the lowest number
    // given out here.
    EXPECT_EQ(default_tunnel_interface_name(std::nullopt, TunnelProtocol::ssh, "ssh-2847"), "tun11");
    // A name that was given comes back whole, with no shortening and no use of the id.
    EXPECT_EQ(default_tunnel_interface_name("a-very-long-name-given", TunnelProtocol::ssh, "x"), "a-very-long-name-given");
}

// The port is the base plus an offset hashed from the monitor. For "t1" the offset is 336 with
// either base, and 65500 + 336 = 65836 is capped at 65535, the highest port, instead of wrapping
// round in 16 bits.
TEST(TunnelDefaults, DerivedPorts) {
    TunnelCheck check = tunnel("t1", TunnelProtocol::tun);
    EXPECT_EQ(derive_tunnel_port(check, 55000), 55336);
    EXPECT_EQ(derive_tunnel_port(check, 56000), 56336);
    EXPECT_EQ(derive_tunnel_port(check, 65500), 65535);
    // Setting the outer addresses moves the offset from 336 to 89, so they take part in the hash.
    check.local_outer = "192.0.2.1";
    check.outer_remote = "198.51.100.2";
    EXPECT_EQ(derive_tunnel_port(check, 55000), 55089);
    // The offset stays within 0 to 899, so the ranges starting at 55000 and 56000 cannot overlap
    // and the two derived ports of one monitor differ.
    for (uint16_t base : {55000, 56000}) {
        const uint16_t port = derive_tunnel_port(check, base);
        EXPECT_GE(port, base);
        EXPECT_LE(port, base + 899);
    }
}

TEST(TunnelDefaults, TunGetsUdpPortsAndARandomKey) {
    TunnelCheck first = tunnel("t1", TunnelProtocol::tun);
    // Copied before the fill, so both checks start out the same and the key is the only thing that
    // may set them apart.
    TunnelCheck second = first;
    ASSERT_TRUE(fill_tunnel_defaults(first).has_value());
    ASSERT_TRUE(fill_tunnel_defaults(second).has_value());
    EXPECT_EQ(first.tun_transport, "udp");
    // Offset 336 again, on base 55000 for the transport port and on base 56000 for the listen
    // port.
    EXPECT_EQ(first.transport_port, 55336);
    EXPECT_EQ(first.listen_port, 56336);
    ASSERT_TRUE(first.tunnel_key.has_value());
    EXPECT_TRUE(first.tunnel_key->starts_with(kTunnelSecretPrefix));
    EXPECT_EQ(first.tunnel_key->size(), kTunnelSecretPrefix.size() + 32);
    // Not derivable from the id: two saves of the same monitor get different keys.
    EXPECT_NE(first.tunnel_key, second.tunnel_key);

    // A blank key is no key; only a "tun" monitor gets one this way, and a given key stays.
    for (const std::optional<std::string>& key : {std::optional<std::string>(), std::optional<std::string>(" ")}) {
        TunnelCheck keyless = tunnel("t1", TunnelProtocol::tun);
        keyless.tunnel_key = key;
        // The returned flag tells whether a key was made, so the caller can tell a changed check
        // from an untouched one; an error is reported separately from false.
        EXPECT_EQ(ensure_tun_tunnel_key(keyless).value(), true);
        EXPECT_TRUE(keyless.tunnel_key->starts_with(kTunnelSecretPrefix));
    }
    TunnelCheck gre = tunnel("t1", TunnelProtocol::gre);
    EXPECT_EQ(ensure_tun_tunnel_key(gre).value(), false);
    EXPECT_FALSE(gre.tunnel_key.has_value());

    // Values that were given survive the fill, even a short key without the generated prefix.
    TunnelCheck given = tunnel("t1", TunnelProtocol::tun);
    given.tunnel_key = "mine";
    given.tun_transport = "icmp";
    given.transport_port = 7000;
    ASSERT_TRUE(fill_tunnel_defaults(given).has_value());
    EXPECT_EQ(given.tunnel_key, "mine");
    EXPECT_EQ(given.tun_transport, "icmp");
    EXPECT_EQ(given.transport_port, 7000);
}

// The key is hashed from the inner address pair after normalizing and ordering it. Each end has
// the other's probe address as its own local one, so both hash the same text; the /30 and the
// blanks round the probe must be gone by then, or the keys would differ.
TEST(TunnelDefaults, EspMirroredEndsShareTheKey) {
    TunnelCheck left = tunnel("left", TunnelProtocol::esp);
    left.inner_local_cidr = "10.0.0.2/30";
    left.inner_probe = "10.0.0.1";
    TunnelCheck right = tunnel("right", TunnelProtocol::esp);
    right.inner_local_cidr = "10.0.0.1/30";
    right.inner_probe = " 10.0.0.2 ";
    ASSERT_TRUE(fill_tunnel_defaults(left).has_value());
    ASSERT_TRUE(fill_tunnel_defaults(right).has_value());
    EXPECT_EQ(left.tunnel_key, "0x3ad644a2");  // H31("esp|10.0.0.1|10.0.0.2")
    EXPECT_EQ(right.tunnel_key, left.tunnel_key);

    // Without a usable local address there is no pair to hash. The fill still succeeds and leaves
    // the key unset, so callers cannot take success to mean that an ESP key exists.
    for (const std::optional<std::string>& cidr : {std::optional<std::string>(), std::optional<std::string>("  "),
                                                    std::optional<std::string>("not-an-address")}) {
        TunnelCheck without = tunnel("e", TunnelProtocol::esp);
        without.inner_local_cidr = cidr;
        without.inner_probe = "10.0.0.1";
        ASSERT_TRUE(fill_tunnel_defaults(without).has_value());
        EXPECT_EQ(without.tunnel_key, std::nullopt);
    }
    // The same holds when the other half of the pair, the probe address, is blank.
    TunnelCheck no_probe = tunnel("e", TunnelProtocol::esp);
    no_probe.inner_local_cidr = "10.0.0.1/30";
    no_probe.inner_probe = " ";
    ASSERT_TRUE(fill_tunnel_defaults(no_probe).has_value());
    EXPECT_EQ(no_probe.tunnel_key, std::nullopt);
}

TEST(TunnelDefaults, SshAndKernelKinds) {
    TunnelCheck ssh = tunnel("s", TunnelProtocol::reverse_ssh);
    ASSERT_TRUE(fill_tunnel_defaults(ssh).has_value());
    EXPECT_EQ(ssh.transport_port, 22);
    EXPECT_EQ(ssh.ssh_username, "root");
    for (TunnelProtocol protocol : {TunnelProtocol::gre, TunnelProtocol::ipv4_ip_in_ip, TunnelProtocol::ipip,
                                    TunnelProtocol::ipv6_encapsulation, TunnelProtocol::etherip, TunnelProtocol::encap}) {
        TunnelCheck check = tunnel("k", protocol);
        // The fill works in place, so this copy is what shows that no field of these protocols was
        // touched.
        const TunnelCheck before = check;
        ASSERT_TRUE(fill_tunnel_defaults(check).has_value());
        EXPECT_EQ(check, before) << enum_json_text(protocol);
    }
}

// Each end derives its own id and the one it expects of its peer. With the outer addresses swapped
// the two roles swap too, so what one end calls its own tunnel or session id is the peer id at the
// other.
TEST(TunnelDefaults, L2tpIdsMirrorBetweenEnds) {
    TunnelCheck here = tunnel("a", TunnelProtocol::l2tp);
    here.local_outer = "192.0.2.1";
    here.outer_remote = "198.51.100.2";
    TunnelCheck there = tunnel("b", TunnelProtocol::l2tp);
    there.local_outer = "198.51.100.2";
    there.outer_remote = "192.0.2.1";
    ASSERT_TRUE(fill_tunnel_defaults(here).has_value());
    ASSERT_TRUE(fill_tunnel_defaults(there).has_value());
    // These literals fix the derivation itself; the mirror checks below would still pass if both
    // ends changed together. Existing tunnels depend on both ends computing the same numbers.
    EXPECT_EQ(here.l2tp_tunnel_id, 1049090589u);
    EXPECT_EQ(here.l2tp_peer_tunnel_id, 1464809215u);
    EXPECT_EQ(here.l2tp_session_id, 1258937879u);
    EXPECT_EQ(here.l2tp_peer_session_id, 102703625u);
    EXPECT_EQ(there.l2tp_tunnel_id, here.l2tp_peer_tunnel_id);
    EXPECT_EQ(there.l2tp_peer_tunnel_id, here.l2tp_tunnel_id);
    EXPECT_EQ(there.l2tp_session_id, here.l2tp_peer_session_id);
    EXPECT_EQ(there.l2tp_peer_session_id, here.l2tp_session_id);
    EXPECT_EQ(here.transport_port, 1701);
    EXPECT_EQ(here.l2tp_encapsulation, "udp");

    // Without outer addresses the ids do not depend on the node.
    TunnelCheck one = tunnel("x", TunnelProtocol::l2tp), other = tunnel("y", TunnelProtocol::l2tp);
    ASSERT_TRUE(fill_tunnel_defaults(one).has_value());
    ASSERT_TRUE(fill_tunnel_defaults(other).has_value());
    EXPECT_EQ(one.l2tp_tunnel_id, other.l2tp_tunnel_id);
    // The hashed text shows what the id rests on: the default port 1701 and the words "local" and
    // "remote" standing in for the unset addresses. The monitor id is not part of it, so "x" and
    // "y" agree.
    EXPECT_EQ(one.l2tp_tunnel_id, hash31("l2tp-tunnel|l2tp|1701|local|remote"));
}

TEST(TunnelDefaults, WireGuardKeysFromTheRealTool) {
    struct Case {
        std::optional<std::string> probe;
        std::optional<std::string> allowed;
    };
    // The allowed range is the probe address alone, /32 for IPv4 and /128 for IPv6, after
    // trimming. A host name or an unset probe leaves the field unset, and the fill still succeeds.
    const std::vector<Case> cases = {
        {"10.9.8.2", "10.9.8.2/32"}, {" fd00::2 ", "fd00::2/128"}, {"peer.example", std::nullopt}, {std::nullopt, std::nullopt}};
    for (const auto& c : cases) {
        TunnelCheck check = tunnel("w", TunnelProtocol::wireguard);
        check.inner_probe = c.probe;
        ASSERT_TRUE(fill_tunnel_defaults(check).has_value());
        EXPECT_EQ(check.transport_port, 51820);
        EXPECT_EQ(check.listen_port, 51820);
        EXPECT_EQ(check.wireguard_allowed_ips, c.allowed) << c.probe.value_or("-");
        // Stops the test here if a key is unset, since the lines below dereference the private
        // key.
        ASSERT_TRUE(check.wireguard_private_key && check.wireguard_preshared_key);
        EXPECT_EQ(check.wireguard_private_key->size(), 44u);  // 32 bytes in base64
        EXPECT_NE(check.wireguard_private_key, check.wireguard_preshared_key);
        // The real tool accepts what it made: the public key derives from it.
        const auto pub = testing::run_checked("wg", {"pubkey"}, *check.wireguard_private_key + "\n");
        EXPECT_TRUE(pub.succeeded()) << pub.stderr_trimmed();
    }
    // The listen port follows a given transport port rather than the default 51820. Given keys are
    // kept as they stand, without a check that they are WireGuard keys.
    TunnelCheck given = tunnel("w", TunnelProtocol::wireguard);
    given.transport_port = 51000;
    given.wireguard_private_key = "kept";
    given.wireguard_preshared_key = "kept too";
    ASSERT_TRUE(fill_tunnel_defaults(given).has_value());
    EXPECT_EQ(given.listen_port, 51000);
    EXPECT_EQ(given.wireguard_private_key, "kept");
    EXPECT_EQ(given.wireguard_preshared_key, "kept too");
}

// A PATH without `wg`, or with a `wg` that fails in the ways the tool can.
class WgOnPath : public ::testing::Test {
protected:
    // PATH holds nothing but the test's directory, so `wg` cannot be found until fake_wg writes
    // one there.
    void SetUp() override { environment_.set("PATH", dir_.path()); }
    // The script names its shell by full path and must keep to shell built-ins such as echo, exit
    // and [, because other programs are not on this PATH. A later call replaces the earlier
    // script.
    void fake_wg(const std::string& script) {
        testing::write_text_file(dir_.file("wg"), "#!/bin/sh\n" + script);
        ::chmod(dir_.file("wg").c_str(), 0755);
    }
    // Members are destroyed in reverse order, so this directory outlives environment_, whose PATH
    // points to it.
    testing::TempDir dir_;
    testing::ScopedEnvironment environment_;
};

// With no keys given the fill has to run `wg genkey` first, and failing to start it fails the
// whole fill with a text naming the command.
TEST_F(WgOnPath, MissingWgFailsTheSave) {
    TunnelCheck check = tunnel("w", TunnelProtocol::wireguard);
    EXPECT_EQ(fill_tunnel_defaults(check).error(), "failed to execute wg genkey: No such file or directory (os error 2)");
}

TEST_F(WgOnPath, WgFailureTexts) {
    // The error text is the tool's trimmed standard error if it wrote one, otherwise its exit
    // status. An exit status of zero with blank output is an error as well, so an empty key is not
    // stored.
    fake_wg("echo '  no entropy  ' >&2; exit 1\n");
    EXPECT_EQ(run_wg_command("genkey").error(), "no entropy");
    fake_wg("exit 3\n");
    EXPECT_EQ(run_wg_command("genpsk").error(), "wg genpsk exited with status 3");
    fake_wg("echo '   '\n");
    EXPECT_EQ(run_wg_command("genkey").error(), "wg genkey returned an empty value");
    // A failing genpsk leaves the private key of the genkey before it.
    fake_wg("[ \"$1\" = genkey ] && { echo KEY; exit 0; }; echo 'psk broke' >&2; exit 1\n");
    TunnelCheck check = tunnel("w", TunnelProtocol::wireguard);
    EXPECT_EQ(fill_tunnel_defaults(check).error(), "psk broke");
    // The fill stores each key as soon as it has it, so after an error the check may be partly
    // filled and is not the one passed in.
    EXPECT_EQ(check.wireguard_private_key, "KEY");
    EXPECT_EQ(check.wireguard_preshared_key, std::nullopt);
}

// What the peer's monitor must be given of this end: the shared key of GRE, ESP and TUN as
// stored; for WireGuard this end's public key (from the real `wg`, the private key on its
// standard input) and the preshared key. Other protocols share none.
TEST(TunnelPeerValues, TheKeysThePeerNeedsByProtocol) {
    // An empty `values` means that the protocol shares nothing, and the loop also derives the
    // expected has_tunnel_peer_values answer from it.
    struct Case {
        std::string name;
        TunnelCheck check;
        std::vector<TunnelPeerValue> values;
    };
    // Builds a check and applies one change to it, so that a table row can be a single expression.
    const auto with = [](TunnelProtocol protocol, auto change) {
        TunnelCheck check = tunnel("t", protocol);
        change(check);
        return check;
    };
    // Blanks matter in two ways: " 0x100 " is handed on with its blanks, as stored, while a key of
    // blanks alone counts as no key and yields an empty list.
    const std::vector<Case> cases = {
        {"gre", with(TunnelProtocol::gre, [](TunnelCheck& c) { c.tunnel_key = " 0x100 "; }), {{"tunnel_key", " 0x100 "}}},
        {"tun", with(TunnelProtocol::tun, [](TunnelCheck& c) { c.tunnel_key = "cvk0123"; }), {{"tunnel_key", "cvk0123"}}},
        {"tun without a key", with(TunnelProtocol::tun, [](TunnelCheck& c) { c.tunnel_key = " "; }), {}},
        {"l2tp ignores the key", with(TunnelProtocol::l2tp, [](TunnelCheck& c) { c.tunnel_key = "5"; }), {}},
        {"ssh credentials are no pair keys",
         with(TunnelProtocol::ssh, [](TunnelCheck& c) { c.ssh_password = "pw"; }), {}},
        {"wireguard",
         with(TunnelProtocol::wireguard,
              [](TunnelCheck& c) {
                  // A fixed private key makes the public key a fixed literal too, which a freshly
                  // generated one could not give.
                  c.wireguard_private_key = "yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=";
                  c.wireguard_preshared_key = "psk-both-ends";
                  // WireGuard does not use this field, so it must not turn up among the values.
                  c.tunnel_key = "unused";
              }),
         {{"wireguard_public_key", "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw="},
          {"wireguard_preshared_key", "psk-both-ends"}}},
    };
    for (const Case& c : cases) {
        // The result is either a list or an error, and an empty list is a success. The lists are
        // compared as vectors, so the order of the values counts, with the public key before the
        // preshared key.
        auto values = tunnel_peer_values(c.check);
        ASSERT_TRUE(values) << c.name << ": " << values.error();
        EXPECT_EQ(*values, c.values) << c.name;
        EXPECT_EQ(has_tunnel_peer_values(c.check), !c.values.empty()) << c.name;
    }
    // A private key that `wg` cannot read must come back as an error and not as an empty list,
    // which would say that the peer needs nothing.
    TunnelCheck broken = tunnel("w", TunnelProtocol::wireguard);
    broken.wireguard_private_key = "not a key";
    EXPECT_FALSE(tunnel_peer_values(broken));
}

}  // namespace
}  // namespace castellavor
