/*
 * Checks how the tunnel helper's command line is turned into settings, and which message comes
 * back when that fails. Wrong command lines are tried at two depths: the parser alone, which must
 * return an exact text, and the whole run, which goes on to resolve addresses, set up the lanes'
 * socket and open the device. The run is given its device path and lane key in a struct, so it
 * stops at a missing file instead of attaching an interface. The remaining tests look at the
 * fields of accepted command lines and at single address conversions. Cases share no state, so
 * their order does not matter.
 */
#include "tunnels/tun_helper_command.hpp"
#include "tunnels/tun_helper_options.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace castellavor {
namespace {

using Args = std::vector<std::string>;

// One wrong command line and the message it must give. The parser test compares the whole text,
// the run test only its beginning, so an entry moved from one table to the other changes in
// strictness.
struct ErrorCase {
    Args args;
    std::string error;
};

// The words to start a valid connect-mode command from.
Args with_interface(Args rest) {
    // The interface comes first and the caller's words last, so an option given without its value
    // stays the final word and can be reported as missing one.
    Args args{"--interface", "tun5"};
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
}

// Wrong values are reported before the command is judged as a whole: `--lanes -1` gives the value
// error although no address is given either. Cases about a rule between options are therefore
// complete in other respects. For example, the UDP case with `--connect-owner 77` has one owner
// for one address, which satisfies the counting rule, so only the carrier rule can refuse it.
TEST(TunHelperOptions, CommandLineErrors) {
    // Several values sit just past a limit: 18446744073709551616 is 2^64, one more than 64 bits
    // hold, 4194305 is one above the largest process id accepted below, and 65536 is one above the
    // last port. Word values are trimmed and lower-cased before they are quoted, so " Fast " is
    // reported as "fast", whereas a lane count is not trimmed and " 3" is refused. A blank
    // interface name counts as none.
    const std::vector<ErrorCase> cases = {
        {{}, "tun-helper needs --interface"},
        {{"--interface", "   "}, "tun-helper needs --interface"},
        {{"--connect-addr", "127.0.0.1:9"}, "tun-helper needs --interface"},
        {{"--interface"}, "missing value for --interface"},
        {with_interface({"--lanes"}), "missing value for --lanes"},
        {with_interface({"--connect-addr", "127.0.0.1:9", "--accept-from"}), "missing value for --accept-from"},
        {with_interface({"--bogus", "x"}), "unknown tun-helper argument: --bogus"},
        {with_interface({"extra"}), "unknown tun-helper argument: extra"},
        {with_interface({"--Interface", "x"}), "unknown tun-helper argument: --Interface"},
        {with_interface({"--lanes", "-1"}), "invalid value for --lanes"},
        {with_interface({"--lanes", "3x"}), "invalid value for --lanes"},
        {with_interface({"--lanes", ""}), "invalid value for --lanes"},
        {with_interface({"--lanes", " 3"}), "invalid value for --lanes"},
        {with_interface({"--lanes", "+"}), "invalid value for --lanes"},
        {with_interface({"--lanes", "18446744073709551616"}), "invalid value for --lanes"},
        {with_interface({"--lanes", "0", "--connect-addr", "127.0.0.1:9"}), "tun-helper --lanes must be at least 1"},
        {with_interface({"--stream-profile", " Fast "}),
         "invalid value for --stream-profile: fast (expected interactive or bulk)"},
        {with_interface({}), "tun-helper needs either --listen-addr or at least one --connect-addr"},
        {with_interface({"--lanes", "2"}), "tun-helper needs either --listen-addr or at least one --connect-addr"},
        {with_interface({"--listen-addr", "0.0.0.0:7000", "--connect-addr", "127.0.0.1:9", "--accept-from", "10.0.0.2"}),
         "tun-helper accepts either --listen-addr or one or more --connect-addr values, not both"},
        {with_interface({"--listen-addr", "0.0.0.0:7000"}), "tun-helper --listen-addr needs --accept-from"},
        {with_interface({"--connect-addr", "127.0.0.1:9", "--accept-from", "10.0.0.2"}),
         "tun-helper --accept-from only applies with --listen-addr"},
        {with_interface({"--listen-addr", "0.0.0.0:7000", "--accept-from", "peer.example"}),
         "invalid value for --accept-from: peer.example (expected an IP address)"},
        {with_interface({"--listen-addr", "0.0.0.0:7000", "--accept-from", "10.0.0.2:7000"}),
         "invalid value for --accept-from: 10.0.0.2:7000 (expected an IP address)"},
        {with_interface({"--connect-addr", "127.0.0.1:9", "--connect-owner", "0"}),
         "invalid value for --connect-owner: 0 (expected a process id)"},
        {with_interface({"--connect-addr", "127.0.0.1:9", "--connect-owner", "-5"}),
         "invalid value for --connect-owner: -5 (expected a process id)"},
        {with_interface({"--connect-addr", "127.0.0.1:9", "--connect-owner", "4194305"}),
         "invalid value for --connect-owner: 4194305 (expected a process id)"},
        {with_interface({"--connect-addr", "127.0.0.1:9", "--connect-addr", "127.0.0.1:10", "--connect-owner", "77"}),
         "tun-helper takes one --connect-owner per --connect-addr, or none"},
        {with_interface({"--listen-addr", "0.0.0.0:7000", "--accept-from", "10.0.0.2", "--connect-owner", "77"}),
         "tun-helper takes one --connect-owner per --connect-addr, or none"},
        {with_interface({"--listen-addr", "127.0.0.1:7000", "--accept-from", "127.0.0.1", "--accept-owner", "0"}),
         "invalid value for --accept-owner: 0 (expected a process id)"},
        {with_interface({"--connect-addr", "127.0.0.1:9", "--accept-owner", "77"}),
         "tun-helper --accept-owner only applies with --listen-addr"},
        {with_interface({"--carrier", " SCTP ", "--connect-addr", "127.0.0.1:9"}),
         "invalid value for --carrier: sctp (expected tcp or udp)"},
        {with_interface({"--carrier", "udp", "--connect-addr", "127.0.0.1:9", "--connect-addr", "127.0.0.1:10"}),
         "tun-helper --carrier udp takes one --connect-addr"},
        {with_interface({"--carrier", "udp", "--connect-addr", "127.0.0.1:9", "--connect-owner", "77"}),
         "tun-helper --carrier udp takes no --connect-owner or --accept-owner"},
        {with_interface({"--carrier", "udp", "--listen-addr", "0.0.0.0:7000", "--accept-from", "10.0.0.2",
                         "--accept-owner", "77"}),
         "tun-helper --carrier udp takes no --connect-owner or --accept-owner"},
        {with_interface({"--carrier", "udp", "--listen-addr", "0.0.0.0:7000", "--accept-from", "10.0.0.2",
                         "--source-port", "7200"}),
         "tun-helper --source-port only applies with --connect-addr"},
        {with_interface({"--connect-addr", "127.0.0.1:9", "--source-port", "7200"}),
         "tun-helper --source-port only applies with --carrier udp"},
        {with_interface({"--carrier", "udp", "--connect-addr", "127.0.0.1:9", "--source-port", "65536"}),
         "invalid value for --source-port: 65536 (expected a port)"},
        {with_interface({"--carrier", "udp", "--connect-addr", "127.0.0.1:9", "--source-port", "0"}),
         "invalid value for --source-port: 0 (expected a port)"},
    };
    for (const ErrorCase& c : cases) {
        const auto parsed = parse_tun_helper_options(c.args);
        // Stops the test at the first command line that is wrongly accepted, since there is no
        // error to read in the next line then. The arguments are printed because the loop gives no
        // other hint of which case failed.
        ASSERT_FALSE(parsed.has_value()) << ::testing::PrintToString(c.args);
        EXPECT_EQ(parsed.error(), c.error) << ::testing::PrintToString(c.args);
    }
}

// The errors found after parsing: resolution and the device. The device path is a file that
// does not exist, so nothing is ever attached on the test host.
TEST(TunHelperOptions, ResolutionAndDeviceErrors) {
    testing::TempDir dir;
    TunHelperSystem system;
    // The directory is new and nothing creates this file, so opening it gives error 2, no such
    // file. Reaching that message proves that the earlier steps passed.
    system.device_path = dir.file("missing-tun");
    // The key has the form the helper asks for, 64 hexadecimal digits, so that the cases below
    // fail for their own reason and not for the key.
    system.lane_key = std::string(64, 'a');
    // Linux keeps interface names in 16 bytes including the closing zero, so 15 characters are the
    // most that fit and this name is one too long.
    const std::string sixteen = "abcdefghijklmnop";
    // The longest name that fits. Its case wraps it in blanks, 17 characters in all, and still
    // gets as far as the device, so the length is measured after trimming.
    const std::string fifteen = "abcdefghijklmno";
    // With several addresses the first bad one in the given order is named: "[::1:9" is reported
    // and "no-port" after it is not, while a good address ahead of "[::1]:x" does not hide it. The
    // listen address with a leading blank is quoted with that blank, hence the two spaces in its
    // message.
    const std::vector<ErrorCase> cases = {
        {with_interface({"--connect-addr", "no-port"}),
         "failed to resolve tunnel helper socket address no-port: invalid socket address"},
        {with_interface({"--connect-addr", "127.0.0.1:65536"}),
         "failed to resolve tunnel helper socket address 127.0.0.1:65536: invalid port value"},
        {with_interface({"--connect-addr", "127.0.0.1:9", "--connect-addr", "[::1]:x"}),
         "failed to resolve tunnel helper socket address [::1]:x: invalid port value"},
        {with_interface({"--connect-addr", "[::1:9", "--connect-addr", "no-port"}),
         "failed to resolve tunnel helper socket address [::1:9: invalid socket address"},
        {with_interface({"--listen-addr", " 0.0.0.0:7000", "--accept-from", "10.0.0.2"}),
         "failed to resolve tunnel helper socket address  0.0.0.0:7000: "},
        {{"--interface", sixteen, "--connect-addr", "127.0.0.1:9"},
         "tunnel helper interface name " + sixteen + " is too long for Linux TUN"},
        {{"--interface", " " + fifteen + " ", "--connect-addr", "127.0.0.1:9"},
         "failed to open " + system.device_path + ": No such file or directory (os error 2)"},
        // The lanes' socket comes first (on a port the kernel picks), then the device.
        {with_interface({"--listen-addr", "[::1]:0", "--accept-from", "::1"}),
         "failed to open " + system.device_path + ": No such file or directory (os error 2)"},
        {with_interface({"--carrier", "udp", "--listen-addr", "127.0.0.1:0", "--accept-from", "127.0.0.1"}),
         "failed to open " + system.device_path + ": No such file or directory (os error 2)"},
        {with_interface({"--carrier", "udp", "--connect-addr", "127.0.0.1:9"}),
         "failed to open " + system.device_path + ": No such file or directory (os error 2)"},
    };
    for (const ErrorCase& c : cases) {
        const Status ran = run_tun_helper_with(c.args, system);
        ASSERT_FALSE(ran.has_value()) << ::testing::PrintToString(c.args);
        // Only the beginning is compared, because the message for the blank-led listen address
        // goes on with a reason that the table leaves open. The full text is printed on a
        // mismatch.
        EXPECT_TRUE(ran.error().starts_with(c.error)) << ran.error();
    }
}

TEST(TunHelperOptions, AcceptedValues) {
    // Addresses and owners are given in turn, with other options in between, and must come out as
    // two lists in their given order. The parser does not resolve the hosts, so the bare names "a"
    // and "b" will do. 4194304 is the highest process id taken, and "+3" is a valid count although
    // "+" alone is not.
    const auto connect =
        parse_tun_helper_options({"--stream-profile", "  BULK ", "--interface", " tun5\t", "--connect-addr", "a:1",
                                  "--connect-owner", "41", "--lanes", "+3", "--connect-addr", "b:2", "--connect-owner",
                                  "4194304"});
    ASSERT_TRUE(connect.has_value()) << connect.error();
    EXPECT_EQ(connect->interface, "tun5");
    EXPECT_EQ(connect->stream_profile, TunStreamProfile::bulk);
    // The given count is stored even though it differs from the two addresses; the parser does not
    // compare them.
    EXPECT_EQ(connect->lanes, 3u);
    EXPECT_EQ(connect->connect_addrs, (Args{"a:1", "b:2"}));
    EXPECT_EQ(connect->connect_owners, (std::vector<pid_t>{41, 4194304}));
    EXPECT_FALSE(connect->listen_mode());

    // A repeated `--listen-addr` replaces the earlier one, whereas `--connect-addr` adds to a
    // list.
    const auto listen = parse_tun_helper_options({"--interface", "tun5", "--listen-addr", "0.0.0.0:1", "--listen-addr",
                                                  " [::]:7000", "--accept-from", "::FFFF:10.0.0.2",
                                                  "--stream-profile", "interactive"});
    ASSERT_TRUE(listen.has_value()) << listen.error();
    EXPECT_TRUE(listen->listen_mode());
    // The blank matters later: resolution refuses an address that begins with one, as the run test
    // above shows.
    EXPECT_EQ(listen->listen_addr, " [::]:7000");  // kept as given
    // An IPv4 address written in its IPv6-mapped form is reduced to plain IPv4, so both spellings
    // give the same text.
    EXPECT_EQ(listen->accept_from, "10.0.0.2");
    // No `--lanes` was given, so this is the default, as are the TCP carrier and the empty owner
    // list below.
    EXPECT_EQ(listen->lanes, 1u);
    EXPECT_EQ(listen->stream_profile, TunStreamProfile::interactive);
    EXPECT_EQ(listen->carrier, TunCarrier::tcp);
    EXPECT_TRUE(listen->accept_owners.empty());

    // One listen address may have several accepted owners, unlike `--connect-owner`, which must
    // match the addresses one to one.
    const auto bridge = parse_tun_helper_options({"--interface", "tun5", "--listen-addr", "127.0.0.1:7100",
                                                  "--accept-from", "127.0.0.1", "--accept-owner", "77",
                                                  "--accept-owner", "78"});
    ASSERT_TRUE(bridge.has_value()) << bridge.error();
    EXPECT_EQ(bridge->accept_owners, (std::vector<pid_t>{77, 78}));

    // A source port needs both the UDP carrier and a connect address; the error table drops one of
    // the two at a time.
    const auto datagrams = parse_tun_helper_options(
        {"--interface", "tun5", "--carrier", " UDP", "--connect-addr", "10.0.0.1:7100", "--source-port", "7200"});
    ASSERT_TRUE(datagrams.has_value()) << datagrams.error();
    EXPECT_EQ(datagrams->carrier, TunCarrier::udp);
    EXPECT_EQ(datagrams->source_port, 7200);

    // Letters become lower case and the zero groups collapse into "::", so equal addresses compare
    // equal as text.
    EXPECT_EQ(canonical_ip_text("2001:DB8:0::1"), "2001:db8::1");
    EXPECT_EQ(canonical_ip_text("-1"), std::nullopt);
}

TEST(TunHelperOptions, AddressesResolveToTheFirstAnswer) {
    const auto v6 = resolve_tun_helper_address("[::1]:7000");
    ASSERT_TRUE(v6.has_value()) << v6.error();
    EXPECT_EQ(probe_address_text(*v6), "[::1]:7000");
    // A sign is refused in a port, although the lane count takes one.
    const auto v4 = resolve_tun_helper_address("127.0.0.1:+80");
    EXPECT_FALSE(v4.has_value());
    const auto named = resolve_tun_helper_address("localhost:7000");
    ASSERT_TRUE(named.has_value()) << named.error();
    // The host may answer with an IPv4 or an IPv6 loopback address, depending on its
    // configuration, so only the port is compared.
    EXPECT_TRUE(probe_address_text(*named).ends_with(":7000"));
}

}  // namespace
}  // namespace castellavor
