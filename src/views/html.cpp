#include "views/html.hpp"

#include "util/text.hpp"

#include <array>

namespace castellavor {
namespace {

// The text of a piece of markup: its tags dropped, its character references kept (they stand as
// they are inside an attribute value).
std::string markup_text(std::string_view markup) {
    std::string out;
    bool in_tag = false;
    for (const char c : markup) {
        if (c == '<') in_tag = true;
        else if (c == '>') in_tag = false;
        else if (!in_tag) out += c == '"' ? ' ' : c;
    }
    return std::string(trim(out));
}

bool is_form_control_tag(std::string_view markup, std::size_t at, std::size_t& name_end) {
    static constexpr std::array<std::string_view, 3> kTags = {"<input", "<select", "<textarea"};
    for (std::string_view tag : kTags) {
        if (markup.substr(at, tag.size()) != tag) continue;
        const std::size_t after = at + tag.size();
        if (after < markup.size() && (markup[after] == ' ' || markup[after] == '>')) {
            name_end = after;
            return true;
        }
    }
    return false;
}

}  // namespace

std::string isolated_html(std::string_view text) { return "<bdi>" + escape_html(text) + "</bdi>"; }

std::string isolated_text(std::string_view text) { return "\u2068" + std::string(text) + "\u2069"; }

// A line may end after a run of separators only, and only in a value longer than an IPv4 address
// with its port. A group too long for any column (a host name's label of more than twenty letters)
// is cut short with an ellipsis by the style sheet, and the whole value is then the title.
std::string isolated_address_html(std::string_view text) {
    constexpr std::string_view kSeparators = ".:/-";
    constexpr std::size_t kLongestUncutGroup = 20;
    if (text.size() <= std::string_view("255.255.255.255:65535").size()) return "<bdi class=\"address\">" + escape_html(text) + "</bdi>";
    std::string groups;
    bool cut = false;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find_first_of(kSeparators, start);
        if (end != std::string_view::npos) end = text.find_first_not_of(kSeparators, end);
        if (end == std::string_view::npos) end = text.size();
        const std::string group = escape_html(text.substr(start, end - start));
        if (end - start > kLongestUncutGroup) {
            groups += "<span class=\"address__long\">" + group + "</span>";
            cut = true;
        } else {
            groups += group;
        }
        if (end < text.size()) groups += "<wbr>";
        start = end;
    }
    return "<bdi class=\"address address--wraps\"" + (cut ? " title=\"" + escape_html(text) + "\"" : std::string()) + ">" + groups +
           "</bdi>";
}

std::string with_accessible_name(std::string_view control, std::string_view label_markup) {
    const std::string name = markup_text(label_markup);
    if (name.empty()) return std::string(control);
    std::string out;
    std::size_t copied = 0;
    for (std::size_t at = control.find('<'); at != std::string_view::npos; at = control.find('<', at + 1)) {
        std::size_t name_end = 0;
        if (!is_form_control_tag(control, at, name_end)) continue;
        const std::size_t tag_end = control.find('>', name_end);
        const std::string_view tag = control.substr(at, tag_end == std::string_view::npos ? std::string_view::npos
                                                                                        : tag_end - at);
        if (tag.find("aria-label") != std::string_view::npos || tag.find("type=\"hidden\"") != std::string_view::npos)
            continue;
        out += control.substr(copied, name_end - copied);
        out += " aria-label=\"" + name + "\"";
        copied = name_end;
    }
    out += control.substr(copied);
    return out;
}

std::string labelled_control(std::string_view label_markup, std::string_view control) {
    return "<label>" + std::string(label_markup) + "</label>" + with_accessible_name(control, label_markup);
}

}  // namespace castellavor
