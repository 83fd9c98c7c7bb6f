#pragma once

#include "model/basic_checks.hpp"
#include "model/check_result.hpp"
#include "probes/probe_network.hpp"
#include "util/result.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace castellavor {

// The banner is looked for in the first four lines; each line is at most one buffer long
// (a longer one counts as several lines), so at most 32 KiB are read from the server.
inline constexpr std::size_t kSshBannerBufferBytes = 8192;
inline constexpr int kSshBannerMaxLines = 4;

// The server's identification line, trimmed, or the probe's failure message.
Result<std::string> read_ssh_banner(SocketLineReader& reader);

// Kind "ssh" or "sftp": reads the server's banner and tests its prefix; never logs in.
CheckResult run_ssh_probe(const SshCheck& check, std::string_view kind);

}  // namespace castellavor
