/*
 * Runs probe_tcp, probe_udp, probe_rdp and probe_ftp against loopback peers and pins the status,
 * message, endpoint and details they return. Small builders fill a check with an id, a port and a
 * short timeout; a test then changes the fields it is about, calls the probe, which blocks until
 * it has a result, and compares. Scripted peers run their callback while the probe waits, so
 * whatever a callback records is shared through a mutex or an atomic. A real FTP server covers the
 * logins. The expected error texts carry Linux errno numbers and wording, so rewording a probe
 * message breaks these tests.
 */
#include "probes/socket_probes.hpp"

#include "probes/loopback_peers.hpp"
#include "probes/real_peers.hpp"
#include "util/random.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace castellavor {
namespace {

using testing::ScriptedTcpPeer;
using testing::UdpResponder;

std::string port_text(uint16_t port) { return std::to_string(port); }

// The id set here must come back unchanged in the result. With the default version either address
// family is accepted, and the literal target then decides which one is used.
SocketCheck tcp_check(const std::string& target, uint16_t port, IpVersion version = IpVersion::any) {
    SocketCheck check;
    check.id = "tcp-1";
    check.target = target;
    check.port = port;
    check.ip_version = version;
    check.timeout_ms = 2000;
    return check;
}

TEST(TcpProbe, ListenerIsUpAndClosedPortIsDown) {
    // The handler does nothing, because a completed connect is all the TCP probe needs to report
    // up.
    ScriptedTcpPeer listener([](int) {});
    const CheckResult up = probe_tcp(tcp_check("127.0.0.1", listener.port()));
    EXPECT_EQ(up.id, "tcp-1");
    EXPECT_EQ(up.kind, "tcp");
    EXPECT_EQ(up.status, CheckStatus::up);
    EXPECT_EQ(up.message, "tcp connect succeeded");
    EXPECT_TRUE(up.latency_ms.has_value());
    EXPECT_EQ(up.endpoint, "127.0.0.1:" + port_text(listener.port()));
    EXPECT_EQ(up.ip_version, "ipv4");
    EXPECT_EQ(up.details.at("resolved_address"), "127.0.0.1:" + port_text(listener.port()));

    const uint16_t closed = testing::closed_tcp_port();
    const CheckResult down = probe_tcp(tcp_check("127.0.0.1", closed));
    EXPECT_EQ(down.status, CheckStatus::down);
    EXPECT_EQ(down.message, "tcp connect failed: Connection refused (os error 111)");
    // A failed connect has no latency to report, but endpoint and resolved_address still name the
    // address that was tried.
    EXPECT_FALSE(down.latency_ms.has_value());
    EXPECT_EQ(down.endpoint, "127.0.0.1:" + port_text(closed));
    EXPECT_EQ(down.details.at("resolved_address"), "127.0.0.1:" + port_text(closed));
}

TEST(TcpProbe, AddressFamilyDecidesEndpointAndVersion) {
    // An IPv4 literal with an IPv6 request fails before an address is chosen: there is no endpoint
    // and no detail, and ip_version repeats the requested family. The result therefore doesn't
    // depend on whether something listens on port 80.
    const CheckResult mismatch = probe_tcp(tcp_check("127.0.0.1", 80, IpVersion::ipv6));
    EXPECT_EQ(mismatch.status, CheckStatus::down);
    EXPECT_EQ(mismatch.message, "target 127.0.0.1 does not match requested ip version Ipv6");
    EXPECT_FALSE(mismatch.endpoint.has_value());
    EXPECT_EQ(mismatch.ip_version, "ipv6");
    EXPECT_TRUE(mismatch.details.empty());

    // This half needs an IPv6 loopback on the host. The endpoint puts the address in brackets so
    // that its colons can't be confused with the one before the port.
    ScriptedTcpPeer listener([](int) {}, /*ipv6=*/true);
    const CheckResult v6 = probe_tcp(tcp_check("::1", listener.port()));
    EXPECT_EQ(v6.status, CheckStatus::up) << v6.message;
    EXPECT_EQ(v6.endpoint, "[::1]:" + port_text(listener.port()));
    EXPECT_EQ(v6.ip_version, "ipv6");
}

// The timeout is kept at 300 ms because the silent-peer test waits it out in full and checks the
// duration against it.
UdpCheck udp_check(uint16_t port) {
    UdpCheck check;
    check.id = "udp-1";
    check.target = "127.0.0.1";
    check.port = port;
    check.timeout_ms = 300;
    return check;
}

TEST(UdpProbe, EchoAnswersAreTestedForTheExpectedText) {
    UdpResponder echo([](const std::string& request) -> std::optional<std::string> { return request; });
    UdpCheck check = udp_check(echo.port());
    check.payload = "ping castellavor";
    check.expect_response = true;
    check.response_contains = "castellavor";
    const CheckResult up = probe_udp(check);
    EXPECT_EQ(up.status, CheckStatus::up) << up.message;
    EXPECT_EQ(up.message, "udp response received");
    EXPECT_TRUE(up.latency_ms.has_value());
    // "ping castellavor" is 4 + 1 + 11 = 16 bytes, and the echo returns the same number.
    EXPECT_EQ(up.details.at("bytes_sent"), 16);
    EXPECT_EQ(up.details.at("bytes_received"), 16);
    EXPECT_EQ(up.details.at("response_preview"), "ping castellavor");

    // The same check runs again with only the expected text changed, which shows that the match is
    // case-sensitive. The reply is still previewed, so a reader of the failed result can see what
    // arrived.
    check.response_contains = "CASTELLAVOR";
    const CheckResult wrong_case = probe_udp(check);
    EXPECT_EQ(wrong_case.status, CheckStatus::down);
    EXPECT_EQ(wrong_case.message, "udp response arrived but did not contain expected text: CASTELLAVOR");
    EXPECT_FALSE(wrong_case.latency_ms.has_value());
    EXPECT_EQ(wrong_case.details.at("response_preview"), "ping castellavor");
}

TEST(UdpProbe, LongRepliesAreCutAndPreviewed) {
    UdpResponder big([](const std::string&) -> std::optional<std::string> {
        // The single "b" is byte 2048, the last one kept. Finding "ab" therefore proves that the
        // cut isn't one byte too early, and not finding "c", which starts at byte 2049, proves
        // that it isn't too late.
        return std::string(2047, 'a') + "b" + std::string(952, 'c');  // 3000 bytes
    });
    UdpCheck check = udp_check(big.port());
    check.expect_response = true;
    check.response_contains = "ab";
    EXPECT_EQ(probe_udp(check).status, CheckStatus::up);
    check.response_contains = "c";  // beyond the 2048 bytes kept
    const CheckResult result = probe_udp(check);
    EXPECT_EQ(result.status, CheckStatus::down);
    EXPECT_EQ(result.details.at("bytes_received"), 2048);
    // The preview has a limit of its own, far below the bytes kept: 180 characters, then three
    // dots to mark the cut.
    EXPECT_EQ(result.details.at("response_preview"), std::string(180, 'a') + "...");
}

TEST(UdpProbe, SilentPeerFailsOnlyWhenAReplyIsExpected) {
    UdpResponder silent([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
    UdpCheck check = udp_check(silent.port());
    // With neither payload nor expected reply nothing is sent, yet the check is up. For UDP
    // without a reply, up means only that the local socket calls succeeded, not that the peer
    // received something.
    const CheckResult empty = probe_udp(check);
    EXPECT_EQ(empty.status, CheckStatus::up);
    EXPECT_EQ(empty.message, "udp socket reached remote peer without requiring a reply");
    EXPECT_EQ(empty.details.at("bytes_sent"), 0);

    check.payload = "hello";
    const CheckResult sent = probe_udp(check);
    EXPECT_EQ(sent.message, "udp datagram sent successfully");
    EXPECT_EQ(sent.details.at("bytes_sent"), 5);

    check.expect_response = true;
    const CheckResult waited = probe_udp(check);
    EXPECT_EQ(waited.status, CheckStatus::down);
    // A receive timeout on a Linux socket is reported as EAGAIN, hence this wording instead of one
    // that speaks of a timeout.
    EXPECT_EQ(waited.message, "udp response wait failed: Resource temporarily unavailable (os error 11)");
    // The bound lies 50 ms under the 300 ms timeout to tolerate timer rounding, while still
    // proving that the probe waited.
    EXPECT_GE(waited.duration_ms, 250u);
    EXPECT_FALSE(waited.details.contains("bytes_received"));
}

RdpCheck rdp_check(uint16_t port) {
    RdpCheck check;
    check.id = "rdp-1";
    check.target = "127.0.0.1";
    check.port = port;
    check.timeout_ms = 2000;
    return check;
}

// Reads byte by byte so that nothing past count is consumed. It also stops when the peer closes or
// recv fails, so the result can be shorter than count.
std::string read_exactly(int fd, std::size_t count) {
    std::string bytes;
    char c;
    while (bytes.size() < count && ::recv(fd, &c, 1, 0) == 1) bytes += c;
    return bytes;
}

TEST(RdpProbe, SendsTheConnectionRequestAndJudgesTheTpktHeader) {
    // Declared before the peer so that both outlive it: locals are destroyed in reverse order, and
    // the handler holds references to them.
    std::mutex mutex;
    std::string request;
    // A connection confirm as a server sends it: TPKT, X.224 CC, RDP negotiation response.
    const std::string confirm("\x03\x00\x00\x13\x0e\xd0\x00\x00\x12\x34\x00\x02\x00\x08\x00\x01\x00\x00\x00", 19);
    ScriptedTcpPeer server([&](int connection) {
        // The request is stored before the answer goes out, so it is complete by the time
        // probe_rdp returns with that answer. The inner block releases the lock before sending.
        std::string received = read_exactly(connection, 19);
        {
            std::lock_guard lock(mutex);
            request = received;
        }
        testing::send_text(connection, confirm);
    });
    const CheckResult up = probe_rdp(rdp_check(server.port()));
    EXPECT_EQ(up.status, CheckStatus::up) << up.message;
    EXPECT_EQ(up.message, "rdp negotiation response received");
    EXPECT_EQ(up.details.at("bytes_received"), 19);
    std::lock_guard lock(mutex);
    // The whole request is pinned byte for byte. Its TPKT length field, 0013, is 19, the number of
    // bytes the handler reads.
    EXPECT_EQ(hex_lower(request), "030000130ee000000000000100080003000000");
}

TEST(RdpProbe, OtherAnswersAreDown) {
    // Reading the request first matters: on Linux, closing a socket with unread data resets the
    // connection, and the probe would then see a receive error instead of an orderly end with 0
    // bytes.
    ScriptedTcpPeer closing([](int connection) { read_exactly(connection, 19); });  // read, then close
    const CheckResult closed = probe_rdp(rdp_check(closing.port()));
    EXPECT_EQ(closed.status, CheckStatus::down);
    EXPECT_EQ(closed.message, "received data but not a valid rdp negotiation response");
    EXPECT_EQ(closed.details.at("bytes_received"), 0);

    ScriptedTcpPeer http([](int connection) {
        read_exactly(connection, 19);
        testing::send_text(connection, "HTTP/1.1 400 Bad Request\r\n\r\n");
    });
    const CheckResult not_rdp = probe_rdp(rdp_check(http.port()));
    // Any bytes that don't start with a valid header get the same message as no bytes at all;
    // bytes_received tells the two apart.
    EXPECT_EQ(not_rdp.message, "received data but not a valid rdp negotiation response");
    EXPECT_FALSE(not_rdp.latency_ms.has_value());

    const CheckResult refused = probe_rdp(rdp_check(testing::closed_tcp_port()));
    EXPECT_EQ(refused.message, "connect failed: Connection refused (os error 111)");
    EXPECT_TRUE(refused.endpoint.has_value());
    // A refused connect leaves details empty here, unlike probe_tcp, which still records
    // resolved_address.
    EXPECT_TRUE(refused.details.empty());
}

FtpCheck ftp_check(uint16_t port) {
    FtpCheck check;
    check.id = "ftp-1";
    check.target = "127.0.0.1";
    check.port = port;
    check.timeout_ms = 3000;
    return check;
}

TEST(FtpProbe, RealServerWithGoodAndBadCredentials) {
    testing::FtpServer server;
    FtpCheck check = ftp_check(server.port());
    // Without a username the probe stops after the greeting, so this run checks the banner alone.
    const CheckResult banner = probe_ftp(check);
    EXPECT_EQ(banner.status, CheckStatus::up) << banner.message;
    EXPECT_EQ(banner.message, "ftp banner received");
    EXPECT_EQ(banner.details.at("banner"), "220 castellavor test ftp ready");

    check.username = testing::FtpServer::kUser;
    check.password = testing::FtpServer::kPassword;
    const CheckResult login = probe_ftp(check);
    EXPECT_EQ(login.status, CheckStatus::up) << login.message;
    EXPECT_EQ(login.message, "ftp login succeeded");
    // Only the reply codes are compared, since the text after them is pyftpdlib's own wording.
    EXPECT_TRUE(login.details.at("user_response").get<std::string>().starts_with("331"));
    EXPECT_TRUE(login.details.at("pass_response").get<std::string>().starts_with("230"));

    // pyftpdlib delays its answer to a failed login; FtpServer sets that delay to 0.05 s, so the
    // 530 arrives well within the 3000 ms timeout.
    check.password = "wrong";
    const CheckResult rejected = probe_ftp(check);
    EXPECT_EQ(rejected.status, CheckStatus::down);
    EXPECT_TRUE(rejected.message.starts_with("ftp login failed: 530")) << rejected.message;
    EXPECT_FALSE(rejected.latency_ms.has_value());
    EXPECT_TRUE(rejected.details.at("pass_response").get<std::string>().starts_with("530"));
}

TEST(FtpProbe, CredentialsWithLineBreaksAreNeverSent) {
    std::mutex mutex;
    std::vector<std::string> commands;
    ScriptedTcpPeer server([&](int connection) {
        testing::send_text(connection, "220 ready\r\n");
        // An empty line means the probe has gone and ends the loop. Lines keep their CRLF, as the
        // comparison at the end of the test shows.
        for (std::string line; !(line = testing::receive_line(connection)).empty();) {
            std::lock_guard lock(mutex);
            commands.push_back(line);
            testing::send_text(connection, line.starts_with("USER") ? "331 password please\r\n" : "530 no\r\n");
        }
    });
    FtpCheck check = ftp_check(server.port());
    check.username = "bob\r\nDELE important";
    const CheckResult user = probe_ftp(check);
    EXPECT_EQ(user.message, "failed to send ftp USER command: ftp command contains a line break");

    check.username = "bob";
    check.password = "secret\nDELE important";
    const CheckResult pass = probe_ftp(check);
    EXPECT_EQ(pass.message, "failed to send ftp PASS command: ftp command contains a line break");
    // The error names the command but must not repeat its argument, or the password would end up
    // in check results.
    EXPECT_EQ(pass.message.find("secret"), std::string::npos);
    std::lock_guard lock(mutex);
    // The first probe sent nothing after the greeting. The second sent USER, got 331 and then
    // refused to build PASS, so exactly one command arrived over both connections.
    EXPECT_EQ(commands, std::vector<std::string>{"USER bob\r\n"});
}

TEST(FtpProbe, CraftedGreetingsAndReplies) {
    ScriptedTcpPeer busy([](int connection) { testing::send_text(connection, "421 too many users\r\n"); });
    const CheckResult refused = probe_ftp(ftp_check(busy.port()));
    EXPECT_EQ(refused.message, "unexpected ftp banner: 421 too many users");

    // In a multi-line FTP reply "220-" continues and "220 " ends it. The banner keeps the inner
    // line breaks and loses only the last one.
    ScriptedTcpPeer multi([](int connection) {
        testing::send_text(connection, "220-first line\r\n220-second line\r\n220 last line\r\n");
    });
    const CheckResult banner = probe_ftp(ftp_check(multi.port()));
    EXPECT_EQ(banner.status, CheckStatus::up);
    EXPECT_EQ(banner.details.at("banner"), "220-first line\r\n220-second line\r\n220 last line");

    // The block destroys the peer before the count is read. A PASS sent after the 230 would have
    // made it 2.
    std::atomic<int> commands{0};
    {
        ScriptedTcpPeer open_door([&](int connection) {
            testing::send_text(connection, "220 ready\r\n");
            for (std::string line; !(line = testing::receive_line(connection)).empty();) {
                ++commands;
                testing::send_text(connection, "230 welcome\r\n");
            }
        });
        FtpCheck check = ftp_check(open_door.port());
        check.username = "anyone";
        const CheckResult no_password = probe_ftp(check);
        EXPECT_EQ(no_password.status, CheckStatus::up);
        EXPECT_EQ(no_password.message, "ftp login succeeded without password");
        EXPECT_FALSE(no_password.details.contains("pass_response"));
    }
    EXPECT_EQ(commands, 1);  // no PASS after a 230

    // Waiting for a line that never comes keeps the connection open. Returning at once would close
    // it, and the probe would meet an end of stream instead of its timeout.
    ScriptedTcpPeer silent([](int connection) { testing::receive_line(connection); });
    FtpCheck quiet = ftp_check(silent.port());
    quiet.timeout_ms = 200;
    EXPECT_EQ(probe_ftp(quiet).message, "failed to read ftp response: Resource temporarily unavailable (os error 11)");
}

}  // namespace
}  // namespace castellavor
