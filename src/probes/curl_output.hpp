#pragma once

#include "util/process.hpp"
#include "util/result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace castellavor {

// Written by curl after the body ("--write-out"), so the probe can tell body and status apart.
inline constexpr std::string_view kCurlStatusMarker = "\n__CASTELLAVOR_STATUS__:";
inline constexpr std::string_view kCurlStatusWriteOut = "\n__CASTELLAVOR_STATUS__:%{http_code}";

// The one way the node starts curl: `args` after "--globoff", so every URL, upload target and path
// it hands curl (the operator's, a peer's, a service's) is one literal URL: "[...]" and "{...}" in it
// are never read as a pattern of several requests. With a `config` (lines of curl_config_line),
// curl reads it on its standard input ("--config -" after `args`): every value the operator typed
// or a peer sent (URLs, headers, accounts, bodies, paths) goes there, never on the command line,
// which every local account can read. `program` is curl itself but for tests.
ProcessRequest curl_process_request(std::vector<std::string> args, std::optional<std::string> config = std::nullopt,
                                    std::string program = "curl");

// A curl config-file value in double quotes: backslash, quote, LF, CR, tab and vertical tab
// escaped, so that curl reads back exactly the text.
std::string curl_config_quote(std::string_view text);

// One line of curl's configuration: the long option's name, " = ", the quoted value.
std::string curl_config_line(std::string_view option, std::string_view value);

// The "proxy-user" line of an account. curl splits that value at its first ":" and percent-decodes
// both parts, so each part goes percent-encoded: the proxy gets the account byte for byte, ":",
// "@" and "%" in it included.
std::string curl_proxy_user_line(std::string_view user, std::string_view password);

// Keeps what the web probe needs of curl's standard output, however long it is: the first
// `head_cap` bytes (the body that is judged) and the last `tail_cap` bytes after them (where
// the status marker is). Bytes between the two are dropped.
class BoundedOutput {
public:
    BoundedOutput(std::size_t head_cap, std::size_t tail_cap) : head_cap_(head_cap), tail_cap_(tail_cap) {}
    void append(std::string_view piece);
    // True when bytes between head and tail were dropped.
    bool overflowed() const { return dropped_; }
    const std::string& head() const { return head_; }
    const std::string& tail() const { return tail_; }

private:
    std::size_t head_cap_;
    std::size_t tail_cap_;
    std::string head_;
    std::string tail_;
    bool dropped_ = false;
};

struct CurlReply {
    std::string body;         // UTF-8 with replacement
    std::string status_text;  // what followed the last marker
};

// Splits curl's output at the last status marker (a body cannot fake the status that way); nothing when the marker is absent. When
// bytes were dropped, the marker is looked for in the tail and the body is the head alone.
std::optional<CurlReply> split_curl_output(const BoundedOutput& output,
                                          std::string_view status_marker = kCurlStatusMarker);

// curl's exit status when an answer announced itself larger than "--max-filesize".
inline constexpr int kCurlFileSizeExceeded = 63;

// One run of curl whose answer (its standard output) may be at most `limit` bytes: curl is
// told so with "--max-filesize", which stops answers that announce their length, and the reader
// keeps no more than that either, ending the run as soon as an answer of unannounced length
// passes it. Standard error is kept up to 64 KiB. `time_limit` (0: none) ends the run as well.
// With a `sink`, the answer goes to it piece by piece instead of into the outcome; a sink that
// returns false ends the run.
struct CappedCurlRun {
    ProcessOutcome outcome;  // stdout_bytes holds what was read (without a sink), at most `limit` bytes
    bool too_large = false;  // the answer passed the limit; the outcome is not to be judged
};
Result<CappedCurlRun> run_curl_capped(ProcessRequest request, std::size_t limit,
                                      std::chrono::milliseconds time_limit = std::chrono::milliseconds(0),
                                      const std::function<bool(std::string_view)>& sink = {});

// "<what> is larger than <limit>", the limit in whole MiB or KiB where it is one, else in bytes.
std::string answer_too_large_text(std::string_view what, std::size_t limit);

// Reads the status text as an unsigned 16-bit decimal (one leading "+" allowed), with the
// integer parser's messages.
Result<uint16_t> parse_curl_status_code(std::string_view status_text);

}  // namespace castellavor
