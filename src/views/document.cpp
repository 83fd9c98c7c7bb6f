#include "views/document.hpp"

#include "views/fragments.hpp"
#include "views/html.hpp"

// The web-font service; a build may point these at another host (-D on the compiler line).
#ifndef CASTELLAVOR_WEB_FONT_CSS_ORIGIN
#define CASTELLAVOR_WEB_FONT_CSS_ORIGIN "https://fonts.googleapis.com"
#endif
#ifndef CASTELLAVOR_WEB_FONT_FILE_ORIGIN
#define CASTELLAVOR_WEB_FONT_FILE_ORIGIN "https://fonts.gstatic.com"
#endif

namespace castellavor {
namespace {

constexpr std::string_view kFontCssOrigin = CASTELLAVOR_WEB_FONT_CSS_ORIGIN;
constexpr std::string_view kFontFileOrigin = CASTELLAVOR_WEB_FONT_FILE_ORIGIN;
constexpr std::string_view kFontQuery =
    "/css2?family=Google+Sans+Code:wght@400;500;700&family=Vazirmatn:wght@400;500;600;700&display=swap";

// The font sheet loads as a print sheet, which never holds up the first paint, and turns into a
// sheet for every medium once it has arrived: a font host that is slow or never answers leaves the
// page in its fallback fonts instead of blank.
std::string font_links() {
    std::string out = "<link rel=\"preconnect\" href=\"" + escape_html(kFontCssOrigin) + "\">\n";
    out += "<link rel=\"preconnect\" href=\"" + escape_html(kFontFileOrigin) + "\" crossorigin>\n";
    out += "<link rel=\"stylesheet\" href=\"" + escape_html(std::string(kFontCssOrigin) + std::string(kFontQuery)) +
           "\" media=\"print\" onload=\"this.media='all'\">\n";
    return out;
}

}  // namespace

std::string render_document_head(const PageBranding& branding, UiLanguage language, std::string_view title,
                                 PageKind kind) {
    const bool english = language != UiLanguage::Persian;
    const bool admin = kind == PageKind::Admin;

    std::string out = "<!DOCTYPE html>\n";
    out += english ? "<html lang=\"en\" dir=\"ltr\">\n" : "<html lang=\"fa\" dir=\"rtl\">\n";
    out += "<head>\n<meta charset=\"utf-8\">\n";
    out += admin ? "<meta name=\"viewport\" content=\"width=1100, initial-scale=1, user-scalable=yes\">\n"
                 : "<meta name=\"viewport\" content=\"width=860, initial-scale=1, user-scalable=yes\">\n";
    out += "<title>" + escape_html(title) + "</title>\n";
    if (const auto favicon = custom_asset_url(branding.favicon_url, "favicon")) {
        out += "<link rel=\"icon\" href=\"" + escape_html(*favicon) + "\">\n";
    }
    out += font_links();
    out += "<style>\n" + render_style_sheet(branding, kind) + "</style>\n</head>\n";
    out += "<body class=\"";
    out += branding.dark_mode_default ? "dark" : "light";
    out += admin ? " admin-page\">\n" : " public-page\">\n";
    out += "<main class=\"frame\">";
    return out;
}

std::string render_document(const PageBranding& branding, UiLanguage language, std::string_view title,
                            std::string_view body_markup, PageKind kind) {
    std::string out = render_document_head(branding, language, title, kind);
    out += body_markup;
    out += kDocumentTail;
    return out;
}

}  // namespace castellavor
