#pragma once

#include "probes/probe_network.hpp"
#include "util/result.hpp"

#include <string>
#include <string_view>

namespace castellavor {

// A whole FTP reply is at most this long, so a server that never ends a multi-line reply
// cannot exhaust memory; one line is at most kFtpLineCap bytes.
inline constexpr std::size_t kFtpLineCap = 8192;
inline constexpr std::size_t kFtpReplyCap = 65536;

// One reply, single- or multi-line, trimmed of white space at both ends.
Result<std::string> read_ftp_reply(SocketLineReader& reader);

// Writes the command and "\r\n". A command holding CR or LF is refused: it would smuggle a
// second command onto the control connection.
Status send_ftp_command(int fd, std::string_view command);

}  // namespace castellavor
