#pragma once

// A form of a rendered page read as a browser submits it: every named control that is not
// disabled, a checkbox or radio only when checked, a select's selected option (the last one marked,
// else its first), a text area's text with CR LF line ends, values unescaped.

#include "util/html_escape.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace castellavor::testing {

struct PageForm {
    std::vector<std::pair<std::string, std::string>> fields;  // in document order

    // The first value of `name`; nothing when the form has no such field.
    std::optional<std::string> value(std::string_view name) const {
        for (const auto& [field, text] : fields)
            if (field == name) return text;
        return std::nullopt;
    }
    // What typing into (or choosing in) the control `name` does: its value becomes `text`.
    void set(const std::string& name, std::string text) {
        for (auto& [field, value] : fields)
            if (field == name) {
                value = std::move(text);
                return;
            }
        fields.emplace_back(name, std::move(text));
    }
};

// The attribute's unescaped value; "" for a boolean attribute; nothing when the tag lacks it.
inline std::optional<std::string> tag_attribute(std::string_view tag, std::string_view name) {
    for (std::size_t at = tag.find(name); at != std::string_view::npos; at = tag.find(name, at + 1)) {
        const std::size_t after = at + name.size();
        if (at == 0 || tag[at - 1] != ' ' || after >= tag.size()) continue;
        if (tag.substr(after, 2) == "=\"") {
            const std::size_t close = tag.find('"', after + 2);
            return unescape_html(tag.substr(after + 2, close - after - 2));
        }
        if (tag[after] == ' ' || tag[after] == '>' || tag[after] == '/') return std::string();
    }
    return std::nullopt;
}

inline std::string with_crlf_line_ends(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// The fields of the first form of `page` posting to `action` whose markup holds `marker` (any
// form of that action when `marker` is empty); nothing when there is none.
inline std::optional<PageForm> read_page_form(std::string_view source, std::string_view action, std::string_view marker = {}) {
    // The HTML parser reads every line end as a line feed.
    std::string page;
    for (std::size_t at = 0; at < source.size(); ++at) {
        page += source[at] == '\r' ? '\n' : source[at];
        if (source[at] == '\r' && at + 1 < source.size() && source[at + 1] == '\n') ++at;
    }
    for (std::size_t start = page.find("<form"); start != std::string_view::npos; start = page.find("<form", start + 1)) {
        const std::size_t end = page.find("</form>", start);
        const std::string_view form = std::string_view(page).substr(start, end - start);
        if (tag_attribute(form.substr(0, form.find('>') + 1), "action") != action) continue;
        if (!marker.empty() && form.find(marker) == std::string_view::npos) continue;
        PageForm read;
        const auto tag_at = [&](std::size_t at) { return form.substr(at, form.find('>', at) - at + 1); };
        for (std::size_t at = form.find('<', 1); at != std::string_view::npos; at = form.find('<', at + 1)) {
            const std::string_view tag = tag_at(at);
            const auto name = tag_attribute(tag, "name");
            if (!name || tag_attribute(tag, "disabled")) continue;
            if (tag.starts_with("<input ")) {
                const std::string type = tag_attribute(tag, "type").value_or("text");
                if (type == "submit" || type == "button" || type == "reset" || type == "image" || type == "file") continue;
                if ((type == "checkbox" || type == "radio") && !tag_attribute(tag, "checked")) continue;
                read.fields.emplace_back(*name, tag_attribute(tag, "value").value_or(type == "checkbox" ? "on" : ""));
            } else if (tag.starts_with("<select ")) {
                const std::size_t close = form.find("</select>", at);
                std::optional<std::string> first, chosen;
                for (std::size_t option = form.find("<option", at); option < close; option = form.find("<option", option + 1)) {
                    const std::string_view option_tag = tag_at(option);
                    const std::string value = tag_attribute(option_tag, "value").value_or("");
                    if (!first) first = value;
                    if (tag_attribute(option_tag, "selected")) chosen = value;
                }
                read.fields.emplace_back(*name, chosen.value_or(first.value_or("")));
            } else if (tag.starts_with("<textarea ")) {
                std::string_view text = form.substr(at + tag.size(), form.find("</textarea>", at) - at - tag.size());
                if (text.starts_with('\n')) text.remove_prefix(1);  // as the HTML parser drops it
                read.fields.emplace_back(*name, with_crlf_line_ends(unescape_html(text)));
            }
        }
        return read;
    }
    return std::nullopt;
}

}  // namespace castellavor::testing
