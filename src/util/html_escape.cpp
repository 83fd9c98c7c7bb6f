/*
 * Converts five HTML special characters to character references and back. Each direction makes a
 * single pass and appends to a new string, so its own output is never converted again.
 */
#include "util/html_escape.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace castellavor {

std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string unescape_html(std::string_view markup) {
    static constexpr std::array<std::pair<std::string_view, char>, 5> kReferences{
        {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}}};
    std::string out;
    out.reserve(markup.size());
    for (std::size_t at = 0; at < markup.size(); ++at) {
        // Near the end substr returns a shorter piece, so a cut-off "&am" matches nothing and is
        // copied as it stands.
        const auto reference = std::ranges::find_if(kReferences, [&](const auto& entry) {
            return markup.substr(at, entry.first.size()) == entry.first;
        });
        if (reference == kReferences.end()) {
            out += markup[at];
            continue;
        }
        out += reference->second;
        // The loop's own increment takes the last step. "&amp;lt;" becomes "&lt;" and is not
        // decoded further.
        at += reference->first.size() - 1;
    }
    return out;
}

}  // namespace castellavor
