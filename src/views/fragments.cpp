#include "views/fragments.hpp"

#include "util/text.hpp"
#include "views/html.hpp"

namespace castellavor {

std::optional<std::string> custom_asset_url(std::string_view value, std::string_view kind) {
    const std::string_view trimmed = trim(value);
    if (trimmed.empty()) return std::nullopt;
    if (trimmed.starts_with("http://") || trimmed.starts_with("https://") || trimmed.starts_with("data:"))
        return std::string(trimmed);
    return "/assets/custom?kind=" + std::string(kind);
}

std::string render_brand_logo_frame(std::string_view logo_value, std::string_view alternative_text) {
    const auto url = custom_asset_url(logo_value, "logo");
    if (!url) return "";
    return "<span class=\"brand-logo-frame\" data-auto-aspect-frame><img src=\"" + escape_html(*url) + "\" alt=\"" +
           escape_html(alternative_text) + "\" loading=\"lazy\" data-auto-aspect></span>";
}

std::string render_section_header(std::string_view title, std::string_view subtitle, std::string_view side_markup) {
    std::string html = "<div class=\"section-header\">\n  <div>\n    <h2>" + escape_html(title) + "</h2>\n";
    if (!is_blank(subtitle)) html += "    <p>" + escape_html(subtitle) + "</p>\n";
    html += "  </div>\n  <div class=\"section-header__side\">" + std::string(side_markup) + "</div>\n</div>";
    return html;
}

}  // namespace castellavor
