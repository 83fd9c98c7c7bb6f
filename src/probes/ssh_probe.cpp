/*
 * Judges an SSH server by the identification line it sends on its own after the connection opens;
 * nothing is written to it. The probe connects, lets the banner reader pick that line out and then
 * compares its prefix.
 */
#include "probes/ssh_probe.hpp"

#include "probes/probe_run.hpp"
#include "util/text.hpp"

namespace castellavor {

Result<std::string> read_ssh_banner(SocketLineReader& reader) {
    // A server may send other lines before its identification, so up to three are passed over.
    for (int line_number = 0; line_number < kSshBannerMaxLines; ++line_number) {
        auto line = reader.read_line();
        if (!line) return fail("failed to read ssh banner: " + line.error());
        // Empty means the end of the stream; a blank line still carries its line feed and does not
        // stop the search.
        if (line->empty()) break;
        const std::string text = sanitize_utf8(*line);
        const std::string_view trimmed = trim(text);
        if (trimmed.starts_with("SSH-")) return std::string(trimmed);
    }
    return fail("ssh service did not send a valid banner");
}

CheckResult run_ssh_probe(const SshCheck& check, std::string_view kind) {
    ProbeRun run(check.id, kind, check.ip_version);
    // With the default prefix the later comparison cannot fail, as read_ssh_banner returns just
    // lines that start with "SSH-".
    const std::string prefix = check.expect_banner_prefix.value_or("SSH-");
    auto address = resolve_probe_address(check.target, check.port, check.ip_version);
    if (!address) return run.down(address.error());
    run.reached(*address);
    auto connected = connect_tcp_with_timeout(*address, check.timeout_ms);
    if (!connected) return run.down(connected.error());
    SocketLineReader reader(connected->get(), kSshBannerBufferBytes, kSshBannerBufferBytes);
    auto banner = read_ssh_banner(reader);
    if (!banner) return run.down(banner.error());
    run.details()["banner"] = *banner;
    if (!banner->starts_with(prefix)) return run.down("received unexpected ssh banner: " + *banner);
    return run.up(kind == "sftp" ? "ssh transport is reachable for sftp" : "ssh banner received");
}

}  // namespace castellavor
