#include "views/document.hpp"

#include "views/fragments.hpp"
#include "views/html.hpp"

namespace castellavor {

// The document's frame: language and direction, viewport, title, favicon, theme and page-kind
// classes. The themed style sheet and web fonts are not part of it yet.
std::string render_document(const PageBranding& branding, UiLanguage language, std::string_view title,
                            std::string_view body_markup, PageKind kind) {
    const bool persian = language == UiLanguage::Persian;
    const bool admin = kind == PageKind::Admin;
    std::string html = "<!DOCTYPE html>\n<html lang=\"";
    html += persian ? "fa\" dir=\"rtl\">\n" : "en\" dir=\"ltr\">\n";
    html += "<head>\n<meta charset=\"utf-8\">\n<meta name=\"viewport\" content=\"width=";
    html += admin ? "1100" : "860";
    html += ", initial-scale=1, user-scalable=yes\">\n<title>" + escape_html(title) + "</title>\n";
    if (const auto favicon = custom_asset_url(branding.favicon_url, "favicon"))
        html += "<link rel=\"icon\" href=\"" + escape_html(*favicon) + "\">\n";
    html += "</head>\n<body class=\"";
    html += branding.dark_mode_default ? "dark" : "light";
    html += admin ? " admin-page\">\n" : " public-page\">\n";
    html += "<main class=\"frame\">";
    html += body_markup;
    html += "</main>\n</body>\n</html>\n";
    return html;
}

}  // namespace castellavor
