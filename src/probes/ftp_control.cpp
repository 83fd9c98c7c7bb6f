/*
 * Reads replies and sends commands on an FTP control connection. A reply is gathered line by line
 * through the caller's SocketLineReader, and each line passes the same length and UTF-8 checks
 * before it joins the text. The reader holds on to bytes received past the line it returns, so one
 * reader has to serve the whole connection.
 */
#include "probes/ftp_control.hpp"

#include "util/text.hpp"

namespace castellavor {
namespace {

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

bool cut_at_cap(const std::string& line, const SocketLineReader& reader) {
    return line.size() == reader.max_line_bytes() && line.back() != '\n';
}

// A line of the reply, refused when it is not UTF-8 or longer than the line cap.
Result<std::string> read_reply_line(SocketLineReader& reader) {
    auto line = reader.read_line();
    if (!line) return fail(line.error());
    // Tested before UTF-8, because a cut can fall inside a multi-byte character and would then be
    // reported as bad encoding.
    if (cut_at_cap(*line, reader)) return fail("reply line longer than " + std::to_string(reader.max_line_bytes()) + " bytes");
    if (!is_valid_utf8(*line)) return fail(std::string(kNotUtf8));
    return line;
}

// After a first line "220-Hello", the line "220 Ready" ends the reply, while "220-More" and "221
// Bye" do not.
bool ends_multiline_reply(std::string_view line, std::string_view first) {
    return line.size() >= 4 && line.substr(0, 3) == first.substr(0, 3) && line[3] == ' ';
}

}  // namespace

Result<std::string> read_ftp_reply(SocketLineReader& reader) {
    auto first = read_reply_line(reader);
    if (!first) return fail("failed to read ftp response: " + first.error());
    if (first->empty()) return fail("ftp server closed the connection");
    std::string reply = *first;
    if (first->size() >= 4 && (*first)[3] == '-') {
        for (;;) {
            auto line = read_reply_line(reader);
            if (!line) return fail("failed to read ftp multiline response: " + line.error());
            if (line->empty()) break;
            if (reply.size() + line->size() > kFtpReplyCap)
                return fail("failed to read ftp multiline response: reply longer than " + std::to_string(kFtpReplyCap) +
                            " bytes");
            reply += *line;
            if (ends_multiline_reply(*line, *first)) break;
        }
    }
    return std::string(trim(reply));
}

Status send_ftp_command(int fd, std::string_view command) {
    if (command.find_first_of("\r\n") != std::string_view::npos)
        return fail("ftp command contains a line break");
    return write_all(fd, std::string(command) + "\r\n");
}

}  // namespace castellavor
