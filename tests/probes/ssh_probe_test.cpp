/*
 * Checks how run_ssh_probe judges the banner a server sends, first with a real sshd and then with
 * scripted peers that send a short, late or no banner. The probe's second argument becomes the
 * result's kind and changes the success message; both kinds read the same banner. No test logs in,
 * so the sshd needs no account.
 */
#include "probes/ssh_probe.hpp"

#include "probes/loopback_peers.hpp"
#include "probes/real_peers.hpp"

#include <gtest/gtest.h>

namespace castellavor {
namespace {

SshCheck ssh_check(uint16_t port) {
    SshCheck check;
    check.id = "ssh-1";
    check.target = "127.0.0.1";
    check.port = port;
    check.timeout_ms = 3000;
    return check;
}

TEST(SshProbe, RealSshdBannerForSshAndSftp) {
    testing::SshServer server;
    SshCheck check = ssh_check(server.port());
    const CheckResult ssh = run_ssh_probe(check, "ssh");
    EXPECT_EQ(ssh.status, CheckStatus::up) << ssh.message;
    EXPECT_EQ(ssh.kind, "ssh");
    EXPECT_EQ(ssh.message, "ssh banner received");
    EXPECT_TRUE(ssh.latency_ms.has_value());
    EXPECT_EQ(ssh.endpoint, "127.0.0.1:" + std::to_string(server.port()));
    const std::string banner = ssh.details.at("banner").get<std::string>();
    // Only the start is compared, because the rest depends on the OpenSSH version installed on the
    // host.
    EXPECT_TRUE(banner.starts_with("SSH-2.0-OpenSSH")) << banner;
    EXPECT_FALSE(banner.ends_with("\r")) << "the line end is trimmed";

    const CheckResult sftp = run_ssh_probe(check, "sftp");
    EXPECT_EQ(sftp.kind, "sftp");
    EXPECT_EQ(sftp.message, "ssh transport is reachable for sftp");

    // A mismatch is down and has no latency, but the banner stays in details for diagnosis.
    check.expect_banner_prefix = "SSH-2.0-dropbear";
    const CheckResult wrong = run_ssh_probe(check, "ssh");
    EXPECT_EQ(wrong.status, CheckStatus::down);
    EXPECT_EQ(wrong.message, "received unexpected ssh banner: " + banner);
    EXPECT_FALSE(wrong.latency_ms.has_value());
    EXPECT_EQ(wrong.details.at("banner"), banner);

    check.expect_banner_prefix = "";
    EXPECT_EQ(run_ssh_probe(check, "ssh").status, CheckStatus::up);
}

TEST(SshProbe, PeersWithoutABanner) {
    // The banner is one character shorter than the expected prefix and agrees with it as far as it
    // goes, which must still count as a mismatch.
    testing::ScriptedTcpPeer short_banner([](int connection) { testing::send_text(connection, "SSH-2.0-X\r\n"); });
    SshCheck check = ssh_check(short_banner.port());
    check.expect_banner_prefix = "SSH-2.0-XY";
    EXPECT_EQ(run_ssh_probe(check, "ssh").message, "received unexpected ssh banner: SSH-2.0-X");

    // SSH lets a server send other lines before its identification, but the probe's patience is
    // bounded: with four lines ahead, the valid fifth one no longer counts.
    testing::ScriptedTcpPeer chatty([](int connection) { testing::send_text(connection, "a\r\nb\r\nc\r\nd\r\nSSH-2.0-X\r\n"); });
    const CheckResult late = run_ssh_probe(ssh_check(chatty.port()), "ssh");
    EXPECT_EQ(late.message, "ssh service did not send a valid banner");
    EXPECT_TRUE(late.details.empty());

    // The peer holds the connection open without sending, so the probe runs into its 200 ms
    // timeout; the 150 ms bound below leaves room for timer rounding.
    testing::ScriptedTcpPeer silent([](int connection) { testing::receive_line(connection); });
    SshCheck quiet = ssh_check(silent.port());
    quiet.timeout_ms = 200;
    const CheckResult timed_out = run_ssh_probe(quiet, "ssh");
    EXPECT_EQ(timed_out.message, "failed to read ssh banner: Resource temporarily unavailable (os error 11)");
    EXPECT_GE(timed_out.duration_ms, 150u);

    const CheckResult refused = run_ssh_probe(ssh_check(testing::closed_tcp_port()), "sftp");
    EXPECT_EQ(refused.message, "connect failed: Connection refused (os error 111)");
    EXPECT_EQ(refused.ip_version, "ipv4");
}

}  // namespace
}  // namespace castellavor
