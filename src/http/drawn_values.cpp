/*
 * Packs the names and values a form was drawn with into one urlencoded string, reads them back
 * from a post, and builds the flash codes that name what a save kept.
 */
#include "http/drawn_values.hpp"

#include <algorithm>

namespace castellavor {

std::string encode_drawn_values(const std::vector<std::pair<std::string, std::string>>& values) {
    std::string encoded;
    for (const auto& [name, value] : values) {
        if (!encoded.empty()) encoded += '&';
        encoded += form_url_encode(name) + "=" + form_url_encode(value);
    }
    return encoded;
}

std::optional<TextMap> posted_drawn_values(const TextMap& form) {
    const auto drawn = form.find(kDrawnValuesField);
    if (drawn == form.end()) return std::nullopt;
    // The value is itself an urlencoded form, so it needs this second parse after the post's own.
    return parse_urlencoded_form(drawn->second);
}

bool DrawnPost::changed(std::string_view name) const { return std::ranges::find(changed_, name) != changed_.end(); }

std::string grouped_flash(std::string_view code, const std::vector<std::vector<std::string>>& groups) {
    std::string flash(code);
    flash += ":";
    for (std::size_t group = 0; group < groups.size(); ++group) {
        if (group > 0) flash += ";";
        // An empty group adds no name but keeps its ";": {a,b},{},{c} give "code:a,b;;c", so each
        // later group stays in its place.
        for (std::size_t i = 0; i < groups[group].size(); ++i) flash += (i == 0 ? "" : ",") + groups[group][i];
    }
    return flash;
}

std::string kept_values_flash(const std::vector<std::string>& labels, const std::vector<std::string>& secrets_cleared) {
    if (secrets_cleared.empty()) return grouped_flash("kept_newer_values", {labels});
    return grouped_flash("kept_newer_values_secret_cleared", {labels, secrets_cleared});
}

}  // namespace castellavor
