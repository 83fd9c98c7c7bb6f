/*
 * Takes the network helpers of the probes through their whole path: resolve an address, connect
 * with a time limit, then read lines, FTP replies or an SSH banner from the socket. The other end
 * is a scripted peer on loopback that serves each connection on its own thread. When a script
 * returns, its connection closes, and the reader sees the end of the stream. The peer's destructor
 * joins that thread, so data shared with a script may be read once the peer is gone. The expected
 * error texts include Linux error numbers.
 */
#include "probes/ftp_control.hpp"
#include "probes/probe_network.hpp"
#include "probes/ssh_probe.hpp"

#include "probes/loopback_peers.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace castellavor {
namespace {

using testing::ScriptedTcpPeer;

TEST(ResolveProbeAddress, TakesLiteralsOfTheWantedFamily) {
    auto v4 = resolve_probe_address("127.0.0.1", 8080, IpVersion::any);
    ASSERT_TRUE(v4.has_value());
    EXPECT_EQ(probe_address_text(*v4), "127.0.0.1:8080");
    auto v6 = resolve_probe_address("::1", 53, IpVersion::any);
    ASSERT_TRUE(v6.has_value());
    EXPECT_TRUE(v6->is_ipv6());
    // An IPv6 address is put in brackets so that its own colons can't be confused with the one
    // before the port.
    EXPECT_EQ(probe_address_text(*v6), "[::1]:53");
    // A literal of the other family is reported as a mismatch, not as a failed lookup.
    EXPECT_EQ(resolve_probe_address("127.0.0.1", 80, IpVersion::ipv6).error(),
              "target 127.0.0.1 does not match requested ip version Ipv6");
    EXPECT_EQ(resolve_probe_address("2001:db8::1", 80, IpVersion::ipv4).error(),
              "target 2001:db8::1 does not match requested ip version Ipv4");
}

TEST(ResolveProbeAddress, UsesTheSystemResolverForOtherTexts) {
    auto v4 = resolve_probe_address("localhost", 22, IpVersion::ipv4);
    ASSERT_TRUE(v4.has_value()) << v4.error();
    EXPECT_EQ(probe_address_text(*v4), "127.0.0.1:22");
    // "127.1", "0177.0.0.1" and "2130706433" are no dotted quads: the resolver would read them as
    // numbers and reach 127.0.0.1, an address the page never shows.
    for (const char* number : {"127.1", "0177.0.0.1", "2130706433"})
        EXPECT_EQ(resolve_probe_address(number, 22, IpVersion::any).error(),
                  "failed to resolve " + std::string(number) + ":22: the name reads as a number, which the resolver "
                  "takes for another address; write an IPv4 address as four decimal numbers without leading zeros");
    // Names under .invalid are reserved and never resolve. The reason after the prefix is the
    // resolver's own, so only the start is compared.
    auto missing = resolve_probe_address("no-such-host.invalid", 22, IpVersion::any);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().starts_with("failed to resolve no-such-host.invalid:22: ")) << missing.error();
    // Brackets appear in the printed form only; as a target they are not taken for an address.
    EXPECT_TRUE(resolve_probe_address("[::1]", 22, IpVersion::any).error().starts_with("failed to resolve [::1]:22: "));
}

TEST(ConnectTcpWithTimeout, ConnectsSetsLimitsAndReportsFailures) {
    ScriptedTcpPeer peer([](int connection) { testing::send_text(connection, "hello\n"); });
    auto address = resolve_probe_address("127.0.0.1", peer.port(), IpVersion::any);
    // 1500 ms must arrive on the socket as 1 second and 500000 microseconds. The limit covers
    // later reads and writes as well as the connect.
    auto connected = connect_tcp_with_timeout(*address, 1500);
    ASSERT_TRUE(connected.has_value()) << connected.error();
    timeval limit{};
    socklen_t length = sizeof limit;
    ASSERT_EQ(::getsockopt(connected->get(), SOL_SOCKET, SO_RCVTIMEO, &limit, &length), 0);
    EXPECT_EQ(limit.tv_sec, 1);
    EXPECT_EQ(limit.tv_usec, 500000);
    ASSERT_EQ(::getsockopt(connected->get(), SOL_SOCKET, SO_SNDTIMEO, &limit, &length), 0);
    EXPECT_EQ(limit.tv_sec, 1);

    // The helper has already closed its socket, so the kernel refuses the connection at once
    // instead of letting the limit run out.
    auto closed = resolve_probe_address("127.0.0.1", testing::closed_tcp_port(), IpVersion::any);
    auto refused = connect_tcp_with_timeout(*closed, 1000);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "connect failed: Connection refused (os error 111)");
}

TEST(ConnectTcpWithTimeout, ReadsTimeOutAfterTheLimit) {
    // Waiting for a line that never comes keeps the connection open. If the script returned at
    // once, the read would meet the end of the stream and not a timeout.
    ScriptedTcpPeer silent([](int connection) { testing::receive_line(connection); });
    auto address = resolve_probe_address("127.0.0.1", silent.port(), IpVersion::any);
    auto connected = connect_tcp_with_timeout(*address, 2000);
    ASSERT_TRUE(connected.has_value()) << connected.error();
    // A socket limit of zero means waiting without end, so zero must not be passed on as it is.
    ASSERT_TRUE(set_read_timeout(connected->get(), 0).has_value());  // raised to 1 ms
    const auto start = std::chrono::steady_clock::now();
    auto received = receive_once(connected->get(), 64);
    ASSERT_FALSE(received.has_value());
    EXPECT_EQ(received.error(), "Resource temporarily unavailable (os error 11)");
    EXPECT_LT(elapsed_ms_since(start), 5000u);  // the peer never answers
}

TEST(SocketLineReader, SplitsLinesAndCapsTheirLength) {
    ScriptedTcpPeer peer([](int connection) {
        testing::send_text(connection, "one\r\ntwo\n" + std::string(20, 'x') + "\nlast");
    });
    auto address = resolve_probe_address("127.0.0.1", peer.port(), IpVersion::any);
    auto connected = connect_tcp_with_timeout(*address, 2000);
    ASSERT_TRUE(connected.has_value());
    // The read buffer of 4 bytes is smaller than "one\r\n", so a line has to be joined from
    // several reads. The cap of 8 splits the 20 x's into 8, 8 and 4, and the last part takes the
    // line feed.
    SocketLineReader reader(connected->get(), 4, 8);
    EXPECT_EQ(reader.read_line().value(), "one\r\n");
    EXPECT_EQ(reader.read_line().value(), "two\n");
    EXPECT_EQ(reader.read_line().value(), "xxxxxxxx");
    EXPECT_EQ(reader.read_line().value(), "xxxxxxxx");
    EXPECT_EQ(reader.read_line().value(), "xxxx\n");
    EXPECT_EQ(reader.read_line().value(), "last");
    // Lines keep their line feed, so an empty string can only mean the end of the stream; a blank
    // line would read as "\n".
    EXPECT_EQ(reader.read_line().value(), "");
}

// Connects to a peer that sends `text` and reads one FTP reply from it.
Result<std::string> ftp_reply_from(const std::string& text, std::size_t line_cap = kFtpLineCap) {
    // The script holds its own copy of the text because it runs on the peer's thread. On return
    // the connection closes before the peer is joined, as locals go in reverse order.
    ScriptedTcpPeer peer([text](int connection) { testing::send_text(connection, text); });
    auto address = resolve_probe_address("127.0.0.1", peer.port(), IpVersion::any);
    auto connected = connect_tcp_with_timeout(*address, 2000);
    if (!connected) return fail(connected.error());
    SocketLineReader reader(connected->get(), 8192, line_cap);
    return read_ftp_reply(reader);
}

TEST(FtpReply, ReadsSingleAndMultiLineReplies) {
    // The first line is a complete reply, so "230 later" is left unread; the line ending is taken
    // off.
    EXPECT_EQ(ftp_reply_from("220 ready\r\n230 later\r\n").value(), "220 ready");
    // A reply opened by "220-" ends at a line that starts with "220 ". The line with a blank in
    // front of the code doesn't count, and inner line endings are kept.
    EXPECT_EQ(ftp_reply_from("220-Welcome\r\n220-second\r\n 220 not the end\r\n220 done\r\n331 next\r\n").value(),
              "220-Welcome\r\n220-second\r\n 220 not the end\r\n220 done");
    // A different code with a blank does not end the reply; the end of the stream does.
    EXPECT_EQ(ftp_reply_from("220-a\r\n230 b\r\n").value(), "220-a\r\n230 b");
    EXPECT_EQ(ftp_reply_from("").error(), "ftp server closed the connection");
    // A lone 0xE9 is not valid UTF-8. The message differs from the next one, which fails after the
    // first line of a longer reply.
    EXPECT_EQ(ftp_reply_from("220 caf\xE9\r\n").error(), "failed to read ftp response: stream did not contain valid UTF-8");
    EXPECT_EQ(ftp_reply_from("220-a\r\n\xFF\r\n").error(),
              "failed to read ftp multiline response: stream did not contain valid UTF-8");
}

TEST(FtpReply, BoundsWhatAServerCanMakeItHold) {
    // The reader hands out the first 16 bytes without a line feed. Accepting that piece would let
    // the rest pass as a line of its own, so it is refused.
    EXPECT_EQ(ftp_reply_from(std::string(40, '2') + "\r\n", 16).error(),
              "failed to read ftp response: reply line longer than 16 bytes");
    // Every line here is short, so the cap on a single line never applies and only the cap on the
    // whole reply can stop it.
    std::string endless = "220-start\r\n";
    while (endless.size() <= kFtpReplyCap) endless += "220-more lines of a reply that never ends\r\n";
    EXPECT_EQ(ftp_reply_from(endless).error(), "failed to read ftp multiline response: reply longer than 65536 bytes");
}

TEST(FtpCommand, RefusesLineBreaksThatWouldInjectCommands) {
    std::string received;
    {
        // The inner block ends the peer, and with it the thread that writes received, before the
        // text is compared below.
        ScriptedTcpPeer peer([&received](int connection) { received = testing::receive_line(connection); });
        auto address = resolve_probe_address("127.0.0.1", peer.port(), IpVersion::any);
        auto connected = connect_tcp_with_timeout(*address, 2000);
        ASSERT_TRUE(connected.has_value());
        // A refused command must send nothing at all. The peer records the first line it gets, so
        // any part of this command would show up in received.
        EXPECT_EQ(send_ftp_command(connected->get(), "USER bob\r\nDELE x").error(), "ftp command contains a line break");
        EXPECT_EQ(send_ftp_command(connected->get(), "PASS a\nb").error(), "ftp command contains a line break");
        EXPECT_TRUE(send_ftp_command(connected->get(), "USER bob").has_value());
    }
    // The line ending is added by the sender, which is why the command itself must not hold one.
    EXPECT_EQ(received, "USER bob\r\n");
}

Result<std::string> ssh_banner_from(const std::string& text) {
    ScriptedTcpPeer peer([text](int connection) { testing::send_text(connection, text); });
    auto address = resolve_probe_address("127.0.0.1", peer.port(), IpVersion::any);
    auto connected = connect_tcp_with_timeout(*address, 2000);
    if (!connected) return fail(connected.error());
    SocketLineReader reader(connected->get(), kSshBannerBufferBytes, kSshBannerBufferBytes);
    return read_ssh_banner(reader);
}

TEST(SshBanner, FindsTheIdentificationLineWithinFourLines) {
    EXPECT_EQ(ssh_banner_from("SSH-2.0-Server\r\n").value(), "SSH-2.0-Server");
    // The blank line counts, so the banner is the fourth and last line looked at; blanks around it
    // are trimmed.
    EXPECT_EQ(ssh_banner_from("hello\r\n\r\nthird\r\n  SSH-2.0-X \r\n").value(), "SSH-2.0-X");
    EXPECT_EQ(ssh_banner_from("1\n2\n3\n4\nSSH-2.0-late\n").error(), "ssh service did not send a valid banner");
    EXPECT_EQ(ssh_banner_from("not ssh\n").error(), "ssh service did not send a valid banner");
    // A line longer than the buffer counts as several lines.
    EXPECT_EQ(ssh_banner_from(std::string(3 * kSshBannerBufferBytes, 'x') + "\nSSH-2.0-after\n").error(),
              "ssh service did not send a valid banner");
}

}  // namespace
}  // namespace castellavor
