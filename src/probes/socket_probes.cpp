/*
 * Checks TCP, UDP, RDP and FTP services by resolving the target, opening a socket to it and
 * judging what comes back. Each probe creates its ProbeRun first, so the latency taken from it
 * includes name resolution and an early return can still build a result. The address is recorded
 * before connecting, which lets a failed connection name its endpoint. Details are added as they
 * arrive, so a probe that goes down late keeps what it had learned.
 */
#include "probes/socket_probes.hpp"

#include "probes/ftp_control.hpp"
#include "probes/probe_run.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace castellavor {
namespace {

// A reply code test on the first three bytes of an FTP reply.
bool reply_has_code(std::string_view reply, std::string_view code) { return reply.starts_with(code); }

}  // namespace

// A completed handshake is the whole test: no bytes are exchanged, so a service that accepts and
// then stays silent is up.
CheckResult probe_tcp(const SocketCheck& check) {
    ProbeRun run(check.id, "tcp", check.ip_version);
    auto address = resolve_probe_address(check.target, check.port, check.ip_version);
    if (!address) return run.down(address.error());
    run.reached(*address);
    run.details()["resolved_address"] = probe_address_text(*address);
    auto connected = connect_tcp_within(*address, probe_timeout_ms(check.timeout_ms));
    if (!connected) return run.down("tcp connect failed: " + connected.error());
    // Measured before the socket is closed, so that closing does not count.
    const uint64_t latency = run.elapsed_ms();
    connected->reset();
    return run.up_after("tcp connect succeeded", latency);
}

// Without expect_response, up means just that the local system took the datagram: UDP itself
// confirms no delivery.
CheckResult probe_udp(const UdpCheck& check) {
    ProbeRun run(check.id, "udp", check.ip_version);
    auto address = resolve_probe_address(check.target, check.port, check.ip_version);
    if (!address) return run.down(address.error());
    run.reached(*address);
    run.details()["resolved_address"] = probe_address_text(*address);

    auto socket_fd = bind_udp_socket_for(*address);
    if (!socket_fd) return run.down("failed to bind udp socket: " + socket_fd.error());
    const uint64_t timeout = probe_timeout_ms(check.timeout_ms);
    // Without a limit, a lost datagram or reply would leave the receive below waiting forever.
    if (auto set = set_read_timeout(socket_fd->get(), timeout); !set)
        return run.down("failed to set udp read timeout: " + set.error());
    if (auto set = set_write_timeout(socket_fd->get(), timeout); !set)
        return run.down("failed to set udp write timeout: " + set.error());
    // A connected UDP socket also gets the peer's "port unreachable" answer as an error on a later
    // send or receive, which an unconnected one would not report.
    if (auto connected = connect_socket(socket_fd->get(), *address); !connected)
        return run.down("udp connect failed: " + connected.error());

    // A missing payload sends an empty datagram, which is valid in UDP. The send then returns 0,
    // so just a negative result is a failure.
    const std::string payload = check.payload.value_or("");
    ssize_t sent;
    // A signal may interrupt the call before anything is sent, hence the repeat on EINTR.
    do sent = ::send(socket_fd->get(), payload.data(), payload.size(), MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    if (sent < 0) return run.down("udp send failed: " + os_error_text(errno));
    run.details()["bytes_sent"] = sent;

    if (!check.expect_response)
        return run.up(sent == 0 ? "udp socket reached remote peer without requiring a reply" : "udp datagram sent successfully");

    // UDP has no end of stream, so an empty text here is an empty datagram and counts as a reply.
    auto reply = receive_once(socket_fd->get(), kUdpReplyBytes);  // a longer datagram is cut
    if (!reply) return run.down("udp response wait failed: " + reply.error());
    const std::string text = sanitize_utf8(*reply);
    // Counts the raw bytes, while the preview and the search use the sanitized text. The search
    // covers that whole text, not just the 180 characters shown.
    run.details()["bytes_received"] = reply->size();
    run.details()["response_preview"] = truncate_chars(text, 180);
    if (check.response_contains && text.find(*check.response_contains) == std::string::npos)
        return run.down("udp response arrived but did not contain expected text: " + *check.response_contains);
    return run.up("udp response received");
}

CheckResult probe_rdp(const RdpCheck& check) {
    ProbeRun run(check.id, "rdp", check.ip_version);
    auto address = resolve_probe_address(check.target, check.port, check.ip_version);
    if (!address) return run.down(address.error());
    run.reached(*address);
    auto connected = connect_tcp_with_timeout(*address, check.timeout_ms);
    if (!connected) return run.down(connected.error());
    if (auto written = write_all(connected->get(), kRdpConnectionRequest); !written)
        return run.down("failed to write rdp negotiation packet: " + written.error());
    auto reply = receive_once(connected->get(), kRdpReplyBytes);
    if (!reply) return run.down("failed to read rdp response: " + reply.error());
    run.details()["bytes_received"] = reply->size();
    // The size test comes first and keeps the indexing in range; a peer that closed without
    // answering fails it with 0 bytes. After that just the TPKT start is compared, version 3 and a
    // zero byte: 03 00 00 13 0e d0 passes, "HTTP/1" does not.
    if (reply->size() >= 6 && (*reply)[0] == 3 && (*reply)[1] == 0) return run.up("rdp negotiation response received");
    return run.down("received data but not a valid rdp negotiation response");
}

// Follows the login dialogue as far as the check asks: the greeting alone without a username,
// otherwise USER and, if the server wants it, PASS. Each reply is read before the next command,
// since FTP replies carry no mark of the command they answer.
CheckResult probe_ftp(const FtpCheck& check) {
    ProbeRun run(check.id, "ftp", check.ip_version);
    auto address = resolve_probe_address(check.target, check.port, check.ip_version);
    if (!address) return run.down(address.error());
    run.reached(*address);
    auto connected = connect_tcp_with_timeout(*address, check.timeout_ms);
    if (!connected) return run.down(connected.error());
    // The reader gets a duplicate descriptor while commands go out on the original. Both refer to
    // the same socket, so the time limits set on connecting hold for both. The CLOEXEC form keeps
    // the duplicate out of programs started by exec.
    UniqueFd reading(::fcntl(connected->get(), F_DUPFD_CLOEXEC, 0));
    if (!reading.valid()) return run.down("failed to clone ftp stream: " + os_error_text(errno));
    // One reader serves the whole dialogue, because its buffer may already hold bytes that follow
    // the reply just read.
    SocketLineReader reader(reading.get(), kFtpReadBufferBytes, kFtpLineCap);

    auto greeting = read_ftp_reply(reader);
    if (!greeting) return run.down(greeting.error());
    run.details()["banner"] = *greeting;
    if (!reply_has_code(*greeting, "220")) return run.down("unexpected ftp banner: " + *greeting);
    if (!check.username) return run.up("ftp banner received");

    if (auto sent = send_ftp_command(connected->get(), "USER " + *check.username); !sent)
        return run.down("failed to send ftp USER command: " + sent.error());
    auto user_reply = read_ftp_reply(reader);
    if (!user_reply) return run.down("failed to read ftp USER response: " + user_reply.error());
    run.details()["user_response"] = *user_reply;
    // 230 means logged in already, and 331 asks for a password; another code ends the probe as
    // down.
    if (reply_has_code(*user_reply, "230")) return run.up("ftp login succeeded without password");
    if (!reply_has_code(*user_reply, "331")) return run.down("ftp server rejected USER command: " + *user_reply);

    // Without a configured password, PASS still goes out with nothing after the blank, and the
    // server decides.
    if (auto sent = send_ftp_command(connected->get(), "PASS " + check.password.value_or("")); !sent)
        return run.down("failed to send ftp PASS command: " + sent.error());
    auto pass_reply = read_ftp_reply(reader);
    if (!pass_reply) return run.down("failed to read ftp PASS response: " + pass_reply.error());
    run.details()["pass_response"] = *pass_reply;
    if (reply_has_code(*pass_reply, "230")) return run.up("ftp login succeeded");
    return run.down("ftp login failed: " + *pass_reply);
}

}  // namespace castellavor
