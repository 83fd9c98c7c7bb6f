/*
 * Tests the creation and setup of managed tunnel interfaces against a fake ip tool that logs its
 * calls, keeps a list of links and can be told to fail. A check goes into create_managed_tunnel,
 * which validates it, creates the link unless it exists, marks its own links with an alias, brings
 * them up and then sets the address. The details collect the mode and the creation commands, and
 * the fake's log shows everything that ran, in order. WireGuard adds a temporary configuration
 * file, and the ownership tests cover the link kinds and aliases that decide whether an interface
 * belongs to this node.
 */
#include "support/namespace_thread.hpp"
#include "tunnels/fake_ip.hpp"
#include "tunnels/interface_ownership.hpp"
#include "tunnels/managed_tunnel.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>

namespace castellavor {
namespace {

using testing::FakeIp;
using testing::has_command;

TunnelCheck kernel_tunnel(TunnelProtocol protocol, std::string interface) {
    TunnelCheck check;
    check.id = "k1";
    check.protocol = protocol;
    check.interface = std::move(interface);
    check.outer_remote = "198.51.100.2";
    check.local_outer = "192.0.2.1";
    check.inner_local_cidr = "10.9.0.1/30";
    check.inner_probe = "10.9.0.2";
    return check;
}

// Reads back the creation commands alone, without the alias, link and address steps. at() throws
// when nothing was recorded, so tests that expect no creation ask contains() instead.
std::vector<std::string> recorded_commands(const CheckDetails& details) {
    return details.at("managed_tunnel_command").get<std::vector<std::string>>();
}

TEST(ManagedTunnel, CreationCommandsPerProtocol) {
    struct Case {
        std::string label;
        TunnelCheck check;
        std::string mode;
        std::vector<std::string> commands;
    };
    std::vector<Case> cases;
    {
        TunnelCheck c = kernel_tunnel(TunnelProtocol::gre, "gre1");
        // The blanks must be trimmed, since the expected command has "key 7".
        c.tunnel_key = "  7 ";
        cases.push_back({"gre", c, "gre", {"ip tunnel add name gre1 mode gre key 7 remote 198.51.100.2 local 192.0.2.1"}});
        // An IPv6 remote changes both the mode and the command, which needs "ip -6". The local
        // address is dropped because an IPv4 one cannot go with an IPv6 remote.
        c.outer_remote = "2001:db8::2";
        c.local_outer.reset();
        c.tunnel_key.reset();
        cases.push_back({"gre6", c, "ip6gre", {"ip -6 tunnel add name gre1 mode ip6gre remote 2001:db8::2"}});
        // A host name does not show its address family, so the check's ip_version decides for
        // ip6gre.
        c.outer_remote = "peer.example";
        c.ip_version = IpVersion::ipv6;
        cases.push_back({"gre-name", c, "ip6gre", {"ip -6 tunnel add name gre1 mode ip6gre remote peer.example"}});
    }
    {
        TunnelCheck c = kernel_tunnel(TunnelProtocol::ipip, "ipip1");
        // The key is set but missing from the expected command, because IPIP has no field to carry
        // one.
        c.tunnel_key = "9";
        cases.push_back({"ipip", c, "ipip", {"ip tunnel add name ipip1 mode ipip remote 198.51.100.2 local 192.0.2.1"}});
        c = kernel_tunnel(TunnelProtocol::ipv4_ip_in_ip, "ipip2");
        c.outer_remote = "2001:db8::2";
        c.local_outer = "2001:db8::1";
        cases.push_back(
            {"ipip6", c, "ipip6", {"ip -6 tunnel add name ipip2 mode ipip6 remote 2001:db8::2 local 2001:db8::1"}});
        // One protocol with two modes, chosen by the outer address: sit carries IPv6 over IPv4,
        // and ip6ip6 carries it over IPv6.
        c = kernel_tunnel(TunnelProtocol::ipv6_encapsulation, "sit1");
        cases.push_back({"sit", c, "sit", {"ip tunnel add name sit1 mode sit remote 198.51.100.2 local 192.0.2.1"}});
        c.outer_remote = "2001:db8::2";
        c.local_outer.reset();
        cases.push_back({"ip6ip6", c, "ip6ip6", {"ip -6 tunnel add name sit1 mode ip6ip6 remote 2001:db8::2"}});
    }
    {
        // ENCAP is an IPIP link wrapped in GUE, so the port in the command is the peer's receive
        // port, taken from transport_port, while the source port is left to the kernel. The tunnel
        // key has no place in this command.
        TunnelCheck c = kernel_tunnel(TunnelProtocol::encap, "encp1");
        c.transport_port = 6000;
        c.tunnel_key = "5";
        cases.push_back({"encap", c, "ipip+gue",
                         {"ip link add name encp1 type ipip remote 198.51.100.2 local 192.0.2.1 encap gue encap-sport "
                          "auto encap-dport 6000"}});
    }
    {
        TunnelCheck c = kernel_tunnel(TunnelProtocol::l2tp, "l2tp1");
        // The value is trimmed and put into lower case. Plain IP encapsulation has no ports, so
        // none appear, and the four ids that are not set become 1.
        c.l2tp_encapsulation = " IP ";
        cases.push_back({"l2tp-ip", c, "l2tp",
                         {"ip l2tp add tunnel tunnel_id 1 peer_tunnel_id 1 encap ip local 192.0.2.1 remote 198.51.100.2",
                          "ip l2tp add session name l2tp1 tunnel_id 1 session_id 1 peer_session_id 1"}});
        // Without a chosen encapsulation the tunnel uses UDP, with port 1701 at both ends. The
        // four different ids show that each lands in its own place: 11 and 12 in the tunnel
        // command, 11, 13 and 14 in the session command.
        c.l2tp_encapsulation.reset();
        c.l2tp_tunnel_id = 11;
        c.l2tp_peer_tunnel_id = 12;
        c.l2tp_session_id = 13;
        c.l2tp_peer_session_id = 14;
        cases.push_back({"l2tp-udp", c, "l2tp",
                         {"ip l2tp add tunnel tunnel_id 11 peer_tunnel_id 12 encap udp local 192.0.2.1 remote "
                          "198.51.100.2 udp_sport 1701 udp_dport 1701",
                          "ip l2tp add session name l2tp1 tunnel_id 11 session_id 13 peer_session_id 14"}});
        // transport_port is the peer's port and becomes udp_dport, listen_port is our own and
        // becomes udp_sport. Swapping them would send to the wrong port.
        c.transport_port = 1800;
        c.listen_port = 1900;
        cases.push_back({"l2tp-ports", c, "l2tp",
                         {"ip l2tp add tunnel tunnel_id 11 peer_tunnel_id 12 encap udp local 192.0.2.1 remote "
                          "198.51.100.2 udp_sport 1900 udp_dport 1800",
                          "ip l2tp add session name l2tp1 tunnel_id 11 session_id 13 peer_session_id 14"}});
    }
    for (const auto& c : cases) {
        FakeIp fake;
        CheckDetails details;
        const Status created = create_managed_tunnel(c.check, details, fake.host());
        ASSERT_TRUE(created.has_value()) << c.label << ": " << created.error();
        EXPECT_EQ(details.at("managed_tunnel_mode"), c.mode) << c.label;
        EXPECT_EQ(recorded_commands(details), c.commands) << c.label;
        EXPECT_EQ(details.at("managed_tunnel_created"), true);
        const std::string& name = *c.check.interface;
        // The recorded commands are just the beginning of what runs; the steps added below must
        // follow them in exactly this order.
        std::vector<std::string> expected = c.commands;
        // What the node creates carries its alias, so that only it is ever deleted.
        expected.push_back("ip link set dev " + name + " alias " + node_interface_alias(fake.host().data_dir));
        // The link is brought up once right after its creation and again after the address is set,
        // so the same command appears twice.
        expected.push_back("ip link set dev " + name + " up");
        // The receive port for GUE is removed before it is added, so that a port left from an
        // earlier run does not make the add fail. This has to happen before the address is put on
        // the link.
        if (c.check.protocol == TunnelProtocol::encap) {
            expected.push_back("ip fou del port 6000 gue");
            expected.push_back("ip fou add port 6000 gue");
        }
        // An L2TP interface gets its address as a pair, the local address and its peer, without
        // the prefix length. The other types take the CIDR as configured.
        expected.push_back(c.check.protocol == TunnelProtocol::l2tp
                               ? "ip address replace 10.9.0.1 peer 10.9.0.2 dev " + name
                               : "ip address replace 10.9.0.1/30 dev " + name);
        expected.push_back("ip link set dev " + name + " up");
        EXPECT_EQ(fake.commands(), expected) << c.label;
        if (c.check.protocol == TunnelProtocol::encap) {
            EXPECT_EQ(details.at("encap_receive_port"), "6000");
        }
    }
}

TEST(InterfaceOwnership, LinkKindsAndFacts) {
    struct Case {
        TunnelProtocol protocol;
        std::string kind;
        std::string error;  // empty: accepted
    };
    // The kinds a protocol accepts cover its IPv4 and IPv6 forms, for example gre and ip6gretap
    // for GRE. An empty kind is what a plain device reports; IPIP refuses it with a message of its
    // own, since there is no type to name.
    const std::vector<Case> cases = {
        {TunnelProtocol::gre, "gre", ""},
        {TunnelProtocol::gre, "ip6gretap", ""},
        {TunnelProtocol::gre, "veth", "interface x1 has link type veth; protocol gre expects gre, gretap, ip6gre or ip6gretap"},
        {TunnelProtocol::ipip, "", "interface x1 is a plain device without a link type; protocol ipip expects ipip or ip6tnl"},
        {TunnelProtocol::ipv6_encapsulation, "sit", ""},
        {TunnelProtocol::encap, "sit", "interface x1 has link type sit; protocol encap expects ipip"},
        {TunnelProtocol::wireguard, "tun", ""},  // wireguard-go
        {TunnelProtocol::esp, "xfrm", ""},
        {TunnelProtocol::l2tp, "veth", ""},  // L2TP sessions report no kind: not checked
    };
    for (const auto& c : cases) {
        // The alias is left empty in every row, which shows that the kind is judged without regard
        // to who made the link.
        const Status checked = check_link_kind(c.protocol, "x1", LinkFacts{c.kind, ""});
        EXPECT_EQ(checked ? "" : checked.error(), c.error) << enum_json_text(c.protocol) << " " << c.kind;
    }
    // The kind sits in a nested object, linkinfo.info_kind, while the alias is a field of the link
    // itself.
    const auto facts = parse_link_facts(
        R"([{"ifindex":7,"ifname":"gre1","linkinfo":{"info_kind":"gre","info_data":{}},"ifalias":"castellavor-node 1a2b3c4d"}])");
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->kind, "gre");
    EXPECT_EQ(facts->alias, "castellavor-node 1a2b3c4d");
    // A link without linkinfo is a valid answer and gives an empty kind. An empty array describes
    // no link at all and must fail.
    EXPECT_EQ(parse_link_facts(R"([{"ifindex":1,"ifname":"lo"}])")->kind, "");
    EXPECT_FALSE(parse_link_facts("[]"));
    // Two nodes on one host have different data directories, so their aliases must differ or one
    // could take the other's interfaces for its own.
    EXPECT_NE(node_interface_alias("/var/lib/a"), node_interface_alias("/var/lib/b"));

    // One data directory is one node however its path is written.
    const testing::TempDir dir;
    // The directory has to exist, since a symbolic link can be resolved only to a real target.
    ASSERT_TRUE(std::filesystem::create_directory(dir.file("data")));
    std::filesystem::create_directory_symlink(dir.file("data"), dir.file("link"));
    const std::string alias = node_interface_alias(dir.file("data"));
    // A trailing slash, a symbolic link, both together, and dot segments all lead to the same
    // directory. If the alias followed the spelling, a node restarted with another spelling would
    // no longer recognise its interfaces.
    for (const std::string& written : {dir.file("data/"), dir.file("link"), dir.file("link/"), dir.file("./data/../data")})
        EXPECT_EQ(node_interface_alias(written), alias) << written;
}

TEST(ManagedTunnel, Refusals) {
    struct Case {
        TunnelCheck check;
        std::string error;
    };
    std::vector<Case> cases;
    TunnelCheck c = kernel_tunnel(TunnelProtocol::etherip, "ethr1");
    cases.push_back({c,
                     "managed EtherIP creation is not available: Linux and iproute2 have no etherip link type; create "
                     "the interface outside Castellavor and turn off automatic creation"});
    c = kernel_tunnel(TunnelProtocol::encap, "encp1");
    // The IPv6 remote is the sole change here; the same protocol with an IPv4 remote is created
    // without complaint in the test of the commands.
    c.outer_remote = "2001:db8::2";
    cases.push_back({c, "managed ENCAP currently supports IPv4 outer endpoints only"});
    c = kernel_tunnel(TunnelProtocol::l2tp, "l2tp1");
    c.local_outer.reset();
    cases.push_back({c, "managed L2TP creation needs Outer Local set to this server address"});
    cases.push_back({kernel_tunnel(TunnelProtocol::tun, "tun1"), "TUN tunnel runtime is handled by socat/ptunnel"});
    cases.push_back({kernel_tunnel(TunnelProtocol::ssh, "tun1"), "SSH tunnel runtime is handled by OpenSSH"});
    cases.push_back({kernel_tunnel(TunnelProtocol::reverse_ssh, "tun1"),
                     "Reverse SSH tunnel runtime is handled by a peer-initiated OpenSSH session"});
    c = kernel_tunnel(TunnelProtocol::gre, "gre1");
    c.outer_remote.reset();
    cases.push_back({c, "managed tunnel creation needs Outer Remote set to the other server address"});
    c = kernel_tunnel(TunnelProtocol::gre, "gre1");
    // With automatic creation off a missing interface is an error in itself. The cases after this
    // one keep the setting and change just the name.
    c.auto_create_interface = false;
    cases.push_back({c, "network interface not found: gre1"});
    c.interface.reset();
    cases.push_back({c, "interface-based tunnel checks need an interface name"});
    c.interface = "../gre1";
    cases.push_back({c, "invalid interface name: ../gre1"});
    c.interface = "gre 1";
    cases.push_back({c, "invalid interface name: gre 1"});
    for (const auto& [check, error] : cases) {
        FakeIp fake;
        CheckDetails details;
        EXPECT_EQ(create_managed_tunnel(check, details, fake.host()).error(), error);
        // A refusal must come before the first command, so that a bad check leaves nothing half
        // made on the host. The created flag must be absent too, not merely false.
        EXPECT_TRUE(fake.commands().empty()) << error;
        EXPECT_FALSE(details.contains("managed_tunnel_created"));
    }
}

TEST(ManagedTunnel, ExistingInterfaceIsKeptAndConfigured) {
    FakeIp fake;
    // The link exists with a kind that fits GRE, so the check can adopt it even though creation is
    // off.
    fake.add_link("gre1", "gre");
    TunnelCheck check = kernel_tunnel(TunnelProtocol::gre, "gre1");
    check.auto_create_interface = false;
    CheckDetails details;
    ASSERT_TRUE(create_managed_tunnel(check, details, fake.host()).has_value());
    // The kind is looked up first, then the link is brought up and given its address. No alias is
    // set, because the node did not create this interface and must not claim it for later
    // deletion.
    EXPECT_EQ(fake.commands(), (std::vector<std::string>{"ip -d -j link show dev gre1", "ip link set dev gre1 up",
                                                         "ip address replace 10.9.0.1/30 dev gre1",
                                                         "ip link set dev gre1 up"}));
    EXPECT_EQ(details.at("managed_tunnel_created"), false);
    EXPECT_EQ(details.at("managed_tunnel_recreated"), false);
    EXPECT_FALSE(details.contains("managed_tunnel_command"));
}

TEST(ManagedTunnel, FileExistsRuleAndCreationFailures) {
    {
        // Another monitor made the interface between our look and our command.
        FakeIp fake;
        // The rule makes the add command fail while the link gre1 appears. "File exists" is
        // accepted here since the wanted interface is there afterwards, and it is reported as
        // created.
        fake.add_rule("tunnel add name gre1", 1, "", "add tunnel \"gre1\" failed: File exists", "gre1");
        CheckDetails details;
        EXPECT_TRUE(create_managed_tunnel(kernel_tunnel(TunnelProtocol::gre, "gre1"), details, fake.host()).has_value());
        EXPECT_EQ(details.at("managed_tunnel_created"), true);
    }
    {
        // The L2TP tunnel is left from an earlier run but its session is missing.
        FakeIp fake;
        // The ids are the defaults of 1 that the check below uses too, so its tunnel command meets
        // a tunnel that is already present.
        ASSERT_TRUE(testing::run_checked("ip", {"l2tp", "add", "tunnel", "tunnel_id", "1", "peer_tunnel_id", "1", "encap",
                                                "udp", "local", "192.0.2.1", "remote", "198.51.100.2"})
                        .succeeded());
        CheckDetails details;
        EXPECT_EQ(create_managed_tunnel(kernel_tunnel(TunnelProtocol::l2tp, "l2tp1"), details, fake.host()).error(),
                  "failed to create managed tunnel interface l2tp1: RTNETLINK answers: File exists");
        // Both the tunnel and the session command stay recorded, although the creation as a whole
        // failed.
        EXPECT_EQ(recorded_commands(details).size(), 2u);
    }
    struct Case {
        std::string match, stderr_text, error;
        int code;
    };
    // The rows follow the order of the steps: creating the link, finding it afterwards, bringing
    // it up, setting the address. In the second row the command reports success with exit code 0
    // but no link appears, so the exit code alone must not be believed.
    const std::vector<Case> cases = {
        {"tunnel add name gre1", "add tunnel \"gre1\" failed: Operation not permitted",
         "failed to create managed tunnel interface gre1: add tunnel \"gre1\" failed: Operation not permitted", 1},
        {"tunnel add name gre1", "", "managed tunnel creation finished but interface is still missing: gre1", 0},
        {"link set dev gre1 up", "RTNETLINK answers: Network is down",
         "managed tunnel gre1 exists but could not be brought up: RTNETLINK answers: Network is down", 2},
        {"address replace", "Error: any valid prefix is expected rather than \"x\".",
         "failed to configure inner tunnel address 10.9.0.1/30 on gre1: Error: any valid prefix is expected rather than "
         "\"x\".",
         1},
    };
    for (const auto& c : cases) {
        FakeIp fake;
        // The match text is a part of the command line; commands that do not contain it run as
        // usual, which lets a row fail one chosen step.
        fake.add_rule(c.match, c.code, "", c.stderr_text);
        CheckDetails details;
        EXPECT_EQ(create_managed_tunnel(kernel_tunnel(TunnelProtocol::gre, "gre1"), details, fake.host()).error(), c.error);
    }
    FakeIp fake;
    // No transport port is set, so the receive port falls back to 5555. The link has been made by
    // the time this step fails, and its creation command must still be in the details.
    fake.add_rule("fou add", 2, "", "RTNETLINK answers: Address already in use");
    CheckDetails details;
    EXPECT_EQ(create_managed_tunnel(kernel_tunnel(TunnelProtocol::encap, "encp1"), details, fake.host()).error(),
              "failed to configure GUE receive port 5555: RTNETLINK answers: Address already in use");
    EXPECT_EQ(recorded_commands(details),
              (std::vector<std::string>{"ip link add name encp1 type ipip remote 198.51.100.2 local 192.0.2.1 encap gue "
                                        "encap-sport auto encap-dport 5555"}));
}

TunnelCheck wireguard_tunnel() {
    TunnelCheck check = kernel_tunnel(TunnelProtocol::wireguard, "wg1");
    // The blanks around the key are deliberate: the configuration must contain it trimmed, as
    // "PrivateKey = PRIVATE=".
    check.wireguard_private_key = " PRIVATE= ";
    check.wireguard_peer_public_key = "PEER=";
    check.transport_port = 51820;
    return check;
}

TEST(ManagedTunnel, WireGuardConfigurationFileNeverOutlivesTheRun) {
    FakeIp fake(true);
    TunnelCheck check = wireguard_tunnel();
    CheckDetails details;
    ASSERT_TRUE(create_managed_tunnel(check, details, fake.host()).has_value());
    EXPECT_EQ(recorded_commands(details), (std::vector<std::string>{"ip link add name wg1 type wireguard"}));
    const auto calls = fake.calls();
    // The fake logs the configuration file as a call of its own: the arguments hold its path and
    // mode, and stdin_text its contents. The test needs this copy because the file is already gone
    // when the creation returns.
    auto config = std::find_if(calls.begin(), calls.end(), [](const auto& call) { return call.program == "wg-config"; });
    ASSERT_NE(config, calls.end());
    // No ListenPort line appears while listen_port is unset. Without configured allowed addresses
    // the peer may use all of IPv4 and IPv6.
    EXPECT_EQ(*config->stdin_text,
              "[Interface]\nPrivateKey = PRIVATE=\n\n[Peer]\nPublicKey = PEER=\nAllowedIPs = 0.0.0.0/0,::/0\n"
              "Endpoint = 198.51.100.2:51820\nPersistentKeepalive = 25\n");
    // The file holds the private key, so only its owner may read or write it.
    EXPECT_EQ(config->args.at(1), "0600");
    const std::string path = details.at("wireguard_config_path");
    EXPECT_EQ(config->args.at(0), path);
    EXPECT_TRUE(path.starts_with(fake.host().wireguard_config_dir + "/castellavor-wireguard-wg1-")) << path;
    EXPECT_TRUE(path.ends_with(".conf"));
    // access() must fail, which shows that the file was removed after a successful run too, not
    // just after an error.
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
    EXPECT_EQ(details.at("wireguard_configured"), true);
    EXPECT_TRUE(has_command(fake.commands(), "wg setconf wg1 " + path));

    // The optional fields each add or replace a line. The IPv6 endpoint is put in brackets, as
    // otherwise its last colon could not be told from the one before the port.
    check.listen_port = 51821;
    check.wireguard_preshared_key = "PSK=";
    check.wireguard_allowed_ips = "10.9.0.2/32";
    check.outer_remote = "2001:db8::2";
    EXPECT_EQ(wireguard_config_text(check),
              "[Interface]\nPrivateKey = PRIVATE=\nListenPort = 51821\n\n[Peer]\nPublicKey = PEER=\nPresharedKey = PSK=\n"
              "AllowedIPs = 10.9.0.2/32\nEndpoint = [2001:db8::2]:51820\nPersistentKeepalive = 25\n");
    // wg reads no URL: a zone goes to it as written.
    check.outer_remote = "fe80::2%25x0";
    EXPECT_NE(wireguard_config_text(check).find("\nEndpoint = [fe80::2%25x0]:51820\n"), std::string::npos);
}

TEST(ManagedTunnel, WireGuardPeerFailures) {
    FakeIp fake(true);
    // The link already exists with the right kind, so the errors below come from the peer
    // configuration and not from creating the interface.
    fake.add_link("wg1", "wireguard");
    // Each entry removes one required field from a check that is otherwise complete, so the
    // message can be traced to that field.
    const std::vector<std::pair<std::function<void(TunnelCheck&)>, std::string>> cases = {
        {[](TunnelCheck& c) { c.wireguard_private_key.reset(); }, "WireGuard tunnel creation needs a private key"},
        {[](TunnelCheck& c) { c.wireguard_peer_public_key.reset(); }, "WireGuard tunnel creation needs a peer public key"},
        {[](TunnelCheck& c) { c.outer_remote.reset(); },
         "WireGuard tunnel creation needs Outer Remote set to the peer endpoint"},
        {[](TunnelCheck& c) { c.transport_port.reset(); },
         "WireGuard tunnel creation needs a transport port for the peer endpoint"},
    };
    for (const auto& [change, error] : cases) {
        TunnelCheck check = wireguard_tunnel();
        change(check);
        CheckDetails details;
        EXPECT_EQ(create_managed_tunnel(check, details, fake.host()).error(), error);
    }
    // This check is complete, so it gets as far as wg, which then rejects the file; its own
    // message must reach the error text.
    fake.add_rule("wg setconf", 1, "", "Line unrecognized: `Bogus'");
    CheckDetails details;
    EXPECT_EQ(create_managed_tunnel(wireguard_tunnel(), details, fake.host()).error(),
              "failed to configure WireGuard interface wg1: Line unrecognized: `Bogus'");
    // The directory is shared by all the runs above, so finding it empty shows that none of them
    // left a file with a key behind, including the one where wg failed.
    EXPECT_TRUE(std::filesystem::is_empty(fake.host().wireguard_config_dir));
}

}  // namespace
}  // namespace castellavor
