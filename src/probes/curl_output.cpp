/*
 * Builds curl invocations and turns their output into a body and a status. Arguments and quoted
 * config lines go into a process request; the answer is then either gathered in a BoundedOutput
 * and split at the status marker, or read by run_curl_capped, which gives up once a size limit is
 * passed.
 */
#include "probes/curl_output.hpp"

#include "util/text.hpp"
#include "util/url_coding.hpp"

namespace castellavor {

ProcessRequest curl_process_request(std::vector<std::string> args, std::optional<std::string> config,
                                    std::string program) {
    args.insert(args.begin(), "--globoff");
    if (config) args.insert(args.end(), {"--config", "-"});
    ProcessRequest request{std::move(program), std::move(args), std::move(config), {}};
    request.stdin_is_text = true;
    return request;
}

std::string curl_config_quote(std::string_view text) {
    std::string quoted = "\"";
    for (char c : text) {
        switch (c) {
            case '\\': quoted += "\\\\"; break;
            case '"': quoted += "\\\""; break;
            case '\n': quoted += "\\n"; break;
            case '\r': quoted += "\\r"; break;
            case '\t': quoted += "\\t"; break;
            case '\v': quoted += "\\v"; break;
            default: quoted += c;
        }
    }
    return quoted + "\"";
}

std::string curl_config_line(std::string_view option, std::string_view value) {
    return std::string(option) + " = " + curl_config_quote(value) + "\n";
}

std::string curl_proxy_user_line(std::string_view user, std::string_view password) {
    return curl_config_line("proxy-user", percent_encode(user) + ":" + percent_encode(password));
}

void BoundedOutput::append(std::string_view piece) {
    // head_ never grows past head_cap_, so the subtraction cannot wrap. With caps 4 and 3,
    // "abcdef" then "ghi" leaves the head "abcd"; the tail grows to "efghi" and is cut to "ghi",
    // which sets dropped_.
    const std::size_t to_head = std::min(piece.size(), head_cap_ - head_.size());
    head_.append(piece.substr(0, to_head));
    piece.remove_prefix(to_head);
    if (piece.empty()) return;
    tail_.append(piece);
    if (tail_.size() > tail_cap_) {
        tail_.erase(0, tail_.size() - tail_cap_);
        dropped_ = true;
    }
}

std::optional<CurlReply> split_curl_output(const BoundedOutput& output, std::string_view status_marker) {
    if (!output.overflowed()) {
        // Head and tail are joined before cleaning and searching because a marker or a multi-byte
        // character may lie across their boundary.
        const std::string text = sanitize_utf8(output.head() + output.tail());
        const std::size_t marker = text.rfind(status_marker);
        if (marker == std::string::npos) return std::nullopt;
        return CurlReply{text.substr(0, marker), text.substr(marker + status_marker.size())};
    }
    // The marker has to fit in the tail together with the status. Tail text before it is left out,
    // as it does not follow on from the head.
    const std::string tail = sanitize_utf8(output.tail());
    const std::size_t marker = tail.rfind(status_marker);
    if (marker == std::string::npos) return std::nullopt;
    return CurlReply{sanitize_utf8(output.head()), tail.substr(marker + status_marker.size())};
}

Result<CappedCurlRun> run_curl_capped(ProcessRequest request, std::size_t limit, std::chrono::milliseconds time_limit,
                                      const std::function<bool(std::string_view)>& sink) {
    constexpr std::size_t kStderrKept = 64 * 1024;
    request.args.insert(request.args.begin(), {"--max-filesize", std::to_string(limit)});
    CappedCurlRun capped;
    std::string kept;
    std::size_t read = 0;
    auto run = run_process_watched(
        request,
        [&](std::string_view piece) {
            // read stays at or below limit, so the subtraction cannot wrap. A piece that would
            // pass the limit is dropped whole: with limit 10 and 8 bytes read, 3 more end the run
            // and 8 are kept.
            if (piece.size() > limit - read) {
                capped.too_large = true;
                return false;
            }
            read += piece.size();
            if (sink) return sink(piece);
            kept.append(piece);
            return true;
        },
        WatchLimits{time_limit, kStderrKept});
    if (!run) return fail(run.error());
    capped.outcome = std::move(*run);
    capped.outcome.stdout_bytes = std::move(kept);
    // curl can refuse an announced length before the callback sees any data, so its exit code has
    // to set the flag too.
    if (capped.outcome.exited_normally && capped.outcome.exit_code == kCurlFileSizeExceeded) capped.too_large = true;
    return capped;
}

std::string answer_too_large_text(std::string_view what, std::size_t limit) {
    constexpr std::size_t kKiB = 1024;
    constexpr std::size_t kMiB = 1024 * kKiB;
    std::string size = std::to_string(limit) + " bytes";
    // 2097152 gives "2 MiB", 1572864 gives "1536 KiB" and 1500 stays in bytes.
    if (limit >= kMiB && limit % kMiB == 0) size = std::to_string(limit / kMiB) + " MiB";
    else if (limit >= kKiB && limit % kKiB == 0) size = std::to_string(limit / kKiB) + " KiB";
    return std::string(what) + " is larger than " + size;
}

Result<uint16_t> parse_curl_status_code(std::string_view status_text) {
    return parse_unsigned_text<uint16_t>(trim(status_text));
}

}  // namespace castellavor
