/*
 * Puts the values of a refused post back into freshly rendered form markup, and finds labels and
 * places in such markup. It works on the text itself: a scan goes from one "<" to the next ">",
 * and the tags of form controls are rewritten while the rest is copied. This relies on
 * double-quoted attributes, each after a space, with no raw ">" in their values. Names and values
 * are compared in escaped form, as they stand in the markup. A refilled form is marked in its
 * start tag, and place_in_refilled_form later looks for that mark.
 */
#include "views/form_refill.hpp"

#include "http/drawn_values.hpp"
#include "util/html_escape.hpp"

#include <algorithm>
#include <array>

namespace castellavor {
namespace {

// The raw (escaped) value of `name="..."` in a tag; nothing when the tag has no such attribute.
std::optional<std::string_view> raw_attribute(std::string_view tag, std::string_view name) {
    // The leading space keeps a longer name from matching: looking for "name" passes over
    // data-name="...".
    const std::string needle = " " + std::string(name) + "=\"";
    const std::size_t at = tag.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t start = at + needle.size();
    const std::size_t end = tag.find('"', start);
    if (end == std::string_view::npos) return std::nullopt;
    return tag.substr(start, end - start);
}

// The tag without its `name` attribute, valued (name="...") or boolean (name alone).
std::string without_attribute(std::string_view tag, std::string_view name) {
    std::string out(tag);
    const std::string needle = " " + std::string(name);
    // A hit that only begins a longer name is passed over: for "value", the text " values=" is
    // followed by "s", so the search goes on from the next character.
    for (std::size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) {
        const std::size_t after = at + needle.size();
        if (after >= out.size()) break;
        if (out[after] == '=' && after + 1 < out.size() && out[after + 1] == '"') {
            const std::size_t close = out.find('"', after + 2);
            if (close == std::string::npos) break;
            out.erase(at, close + 1 - at);
            return out;
        }
        if (out[after] == ' ' || out[after] == '>' || out[after] == '/') {
            out.erase(at, needle.size());
            return out;
        }
    }
    return out;
}

// `tag` (ending in '>') with `attribute` added before its end.
std::string with_attribute(std::string tag, std::string_view attribute) {
    // Inserts before the last character, so the tag must not be empty.
    tag.insert(tag.size() - 1, " " + std::string(attribute));
    return tag;
}

// Looks up posted fields by the names found in markup, escaping the posted side for each
// comparison. It keeps a reference, so the form must outlive it.
class TypedValues {
public:
    explicit TypedValues(const TypedForm& form) : form_(form) {}

    // The first typed value of the (escaped) name, still escaped for comparing with markup.
    std::optional<std::string> first(std::string_view raw_name) const {
        for (const auto& [name, value] : form_.fields)
            if (escape_html(name) == raw_name) return escape_html(value);
        return std::nullopt;
    }
    // Looks at every field of that name, since a group of checkboxes posts one name several times.
    bool has(std::string_view raw_name, std::string_view raw_value) const {
        return std::ranges::any_of(form_.fields, [&](const auto& field) {
            return escape_html(field.first) == raw_name && escape_html(field.second) == raw_value;
        });
    }

private:
    const TypedForm& form_;
};

// Types whose drawn value stays. A typed password is therefore not written back into the page, and
// hidden fields such as row keys keep their fresh values. The comparison is exact, so types must
// be written in lower case.
bool keeps_own_value(std::string_view type) {
    constexpr std::array<std::string_view, 7> kKept = {"hidden", "password", "file", "submit", "button", "reset", "image"};
    return std::ranges::find(kKept, type) != kKept.end();
}

std::string refilled_input(std::string_view tag, const TypedValues& typed) {
    const auto name = raw_attribute(tag, "name");
    const std::string_view type = raw_attribute(tag, "type").value_or("text");
    // The drawn values go back as they were posted: drawn afresh, they would make the typed values
    // that were only shown (stale ones included) count as the operator's changes.
    const bool drawn_values = name == kDrawnValuesField;
    if (!name || (keeps_own_value(type) && !drawn_values)) return std::string(tag);
    // Browsers do not post an unticked box, so a missing value means unticked and the drawn
    // "checked" has to go. A box without a value attribute posts "on".
    if (type == "checkbox" || type == "radio") {
        const std::string plain = without_attribute(tag, "checked");
        return typed.has(*name, raw_attribute(tag, "value").value_or("on")) ? with_attribute(plain, "checked") : plain;
    }
    const auto value = typed.first(*name);
    // A field that was not posted stays as drawn, while one posted empty is emptied.
    if (!value) return std::string(tag);
    return with_attribute(without_attribute(tag, "value"), "value=\"" + *value + "\"");
}

// Expects `at` to be the position of a "<". The character after the name must be a space or ">",
// so a longer tag name does not match.
bool tag_is(std::string_view markup, std::size_t at, std::string_view name) {
    if (markup.compare(at + 1, name.size(), name) != 0) return false;
    const std::size_t after = at + 1 + name.size();
    return after < markup.size() && (markup[after] == ' ' || markup[after] == '>');
}

// Whether the options markup holds an option of that (escaped) value.
bool offers_value(std::string_view options, std::string_view raw_value) {
    for (std::size_t at = options.find("<option"); at != std::string_view::npos; at = options.find("<option", at + 1)) {
        const std::size_t end = options.find('>', at);
        if (end == std::string_view::npos) break;
        if (raw_attribute(options.substr(at, end + 1 - at), "value") == raw_value) return true;
    }
    return false;
}

}  // namespace

// Returns the markup unchanged without a typed form, without a form tag or when the actions
// differ. The scan does not stop at "</form>", so the markup should hold one form only.
std::string refill_typed_form(std::string_view form_markup, const std::optional<TypedForm>& typed) {
    if (!typed || form_markup.find("<form") == std::string_view::npos) return std::string(form_markup);
    const std::size_t form_start = form_markup.find("<form");
    const std::string_view form_tag = form_markup.substr(form_start, form_markup.find('>', form_start) - form_start + 1);
    if (raw_attribute(form_tag, "action") != escape_html(typed->action)) return std::string(form_markup);
    const std::size_t form_tag_end = form_start + form_tag.size() - 1;

    const TypedValues values(*typed);
    // The copy stops just before the ">" of the form tag, so the mark lands inside it; the ">"
    // itself follows with the next copied stretch.
    std::string out(form_markup.substr(0, form_tag_end));
    out += " ";
    out += kRefilledMark;
    std::optional<std::string> select_value;  // the typed value of the open select, when it was posted
    // Everything before this position is already in the output or was replaced. Branches that
    // continue without moving it leave their tag to be copied later, unchanged.
    std::size_t copied = form_tag_end;
    for (std::size_t at = form_markup.find('<', form_tag_end); at != std::string_view::npos; at = form_markup.find('<', at + 1)) {
        const std::size_t end = form_markup.find('>', at);
        if (end == std::string_view::npos) break;
        const std::string_view tag = form_markup.substr(at, end + 1 - at);
        std::string replaced;
        if (tag_is(form_markup, at, "input")) {
            replaced = refilled_input(tag, values);
        } else if (tag_is(form_markup, at, "select")) {
            const auto name = raw_attribute(tag, "name");
            select_value = name ? values.first(*name) : std::nullopt;
            // A value the select no longer offers (a folder renamed since, say) leaves it as drawn now.
            if (select_value && !offers_value(form_markup.substr(end, form_markup.find("</select", end) - end), *select_value))
                select_value.reset();
            continue;
        } else if (tag.starts_with("</select")) {
            select_value.reset();
            continue;
        } else if (tag_is(form_markup, at, "option") && select_value) {
            // Each option of the open select loses its drawn selection and only those with the
            // typed value get it, so the old choice does not remain beside the new one.
            const std::string plain = without_attribute(tag, "selected");
            replaced = raw_attribute(tag, "value") == *select_value ? with_attribute(plain, "selected") : plain;
        } else if (tag_is(form_markup, at, "textarea")) {
            const auto name = raw_attribute(tag, "name");
            const auto value = name ? values.first(*name) : std::nullopt;
            const std::size_t close = form_markup.find("</textarea>", end);
            if (!value || close == std::string_view::npos) continue;
            out += form_markup.substr(copied, end + 1 - copied);
            out += "\n" + *value;  // a browser drops one newline right after the tag
            // Skips the drawn text, so the typed text takes its place, and moves the scan on to
            // the closing tag.
            copied = close;
            at = close;
            continue;
        } else {
            continue;
        }
        out += form_markup.substr(copied, at - copied);
        out += replaced;
        copied = end + 1;
        at = end;
    }
    out += form_markup.substr(copied);
    return out;
}

// Returns the unescaped aria-label of the first control with that name that has one; a control of
// that name without a label does not end the search.
std::optional<std::string> form_field_label(std::string_view markup, std::string_view field) {
    const std::string wanted = escape_html(field);
    for (std::size_t at = markup.find('<'); at != std::string_view::npos; at = markup.find('<', at + 1)) {
        if (!tag_is(markup, at, "input") && !tag_is(markup, at, "select") && !tag_is(markup, at, "textarea")) continue;
        const std::size_t end = markup.find('>', at);
        if (end == std::string_view::npos) break;
        const std::string_view tag = markup.substr(at, end + 1 - at);
        if (raw_attribute(tag, "name") != wanted) continue;
        if (const auto label = raw_attribute(tag, "aria-label")) return unescape_html(*label);
    }
    return std::nullopt;
}

// The pairs are encoded into one string first and escaped second, so that the result fits a quoted
// attribute.
std::string drawn_values_input(const std::vector<std::pair<std::string, std::string>>& values) {
    return "<input type=\"hidden\" name=\"" + std::string(kDrawnValuesField) + "\" value=\"" +
           escape_html(encode_drawn_values(values)) + "\">";
}

// Inserts the markup as the first content of the first marked form. Only the start tag is
// searched, so the mark elsewhere in the page does not count. Returns false and leaves the page
// unchanged when no form bears it.
bool place_in_refilled_form(std::string& page_markup, std::string_view markup) {
    for (std::size_t at = page_markup.find("<form"); at != std::string::npos; at = page_markup.find("<form", at + 1)) {
        const std::size_t end = page_markup.find('>', at);
        if (end == std::string::npos) return false;
        if (std::string_view(page_markup).substr(at, end - at).find(kRefilledMark) == std::string_view::npos) continue;
        page_markup.insert(end + 1, markup);
        return true;
    }
    return false;
}

}  // namespace castellavor
