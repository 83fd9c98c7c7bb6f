/*
 * Looks for the server's SSH identification line, skipping other lines sent before it; an empty
 * line, a read error or kSshBannerMaxLines lines without it end the search in failure.
 */
#include "runner/ssh_probe.hpp"

#include "util/text.hpp"

namespace castellavor {

Result<std::string> read_ssh_banner(SocketLineReader& reader) {
    for (int line_number = 0; line_number < kSshBannerMaxLines; ++line_number) {
        auto line = reader.read_line();
        if (!line) return fail("failed to read ssh banner: " + line.error());
        if (line->empty()) break;
        const std::string text = sanitize_utf8(*line);
        const std::string_view trimmed = trim(text);
        if (trimmed.starts_with("SSH-")) return std::string(trimmed);
    }
    return fail("ssh service did not send a valid banner");
}

}  // namespace castellavor
