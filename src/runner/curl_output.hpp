#pragma once

#include "util/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace castellavor {

// Written by curl after the body ("--write-out"), so the probe can tell body and status apart.
inline constexpr std::string_view kCurlStatusMarker = "\n__CASTELLAVOR_STATUS__:";
inline constexpr std::string_view kCurlStatusWriteOut = "\n__CASTELLAVOR_STATUS__:%{http_code}";

// A curl config-file value in double quotes: backslash, quote, LF, CR, tab and vertical tab
// escaped, so that curl reads back exactly the text.
std::string curl_config_quote(std::string_view text);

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

// Reads the status text as an unsigned 16-bit decimal (one leading "+" allowed), with the
// integer parser's messages.
Result<uint16_t> parse_curl_status_code(std::string_view status_text);

}  // namespace castellavor
