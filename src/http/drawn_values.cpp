#include "http/drawn_values.hpp"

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
    return parse_urlencoded_form(drawn->second);
}

}  // namespace castellavor
