/*
 * Builds the body of the admin sign-in page as one string, then hands it to render_document, which
 * returns the complete page. From top to bottom it holds the branding, an optional error, the form
 * and the language links. Fixed words come from ui_text in the chosen language, while branding
 * texts and the error are escaped and isolated so that their own direction holds.
 */
#include "views/login_page.hpp"

#include "views/document.hpp"
#include "views/fragments.hpp"
#include "views/html.hpp"
#include "views/texts.hpp"

namespace castellavor {

std::string render_login_page(const PageBranding& branding, UiLanguage language,
                              std::optional<std::string_view> error) {
    // Escapes each fixed text, so its results can be joined straight into markup.
    const auto text = [&](std::string_view key) { return escape_html(ui_text(language, key)); };
    std::string body;
    body += "<section class=\"auth-shell fade-up\">\n";
    body += "  <div class=\"auth-card\">\n";
    body += "    <div class=\"brand-line brand-line--large\">\n";
    // The logo is built once, inside the condition, and its line is left out when no logo is
    // stored.
    if (const std::string logo = render_brand_logo_frame(branding.logo_url, branding.public_title); !logo.empty())
        body += "      " + logo + "\n";
    body += "      <div>\n";
    body += "        <h1>" + isolated_html(branding.public_title) + "</h1>\n";
    body += "        <p>" + isolated_html(branding.public_subtitle) + "</p>\n";
    body += "      </div>\n";
    body += "    </div>\n";
    body += "    <div class=\"section-divider\"></div>\n";
    body += "    <h2>" + text("admin_login") + "</h2>\n";
    body += "    <p class=\"muted\">" + text("login_hint") + "</p>\n";
    if (error) body += "    <div class=\"alert alert--error\" role=\"alert\">" + isolated_html(*error) + "</div>\n";
    // The form carries the page's language, so the failed sign-in's page and the panel it leads to
    // are in the language the operator chose here.
    body += "    <form method=\"post\" action=\"/admin/login?lang=" + std::string(ui_language_code(language)) +
            "\" class=\"stack-form\">\n";
    body += "      <div>\n";
    body += "        <label>" + text("username") + "</label>\n";
    // Neither input has a value attribute, so both fields are empty whenever the page is drawn,
    // also after an error.
    body += "        <input type=\"text\" name=\"username\" autocomplete=\"username\" required>\n";
    body += "      </div>\n";
    body += "      <div>\n";
    body += "        <label>" + text("password") + "</label>\n";
    body += "        <input type=\"password\" name=\"password\" autocomplete=\"current-password\" required>\n";
    body += "      </div>\n";
    body += "      <button type=\"submit\">" + text("sign_in") + "</button>\n";
    body += "    </form>\n";
    body += "    <div class=\"lang-links\">\n";
    // Each language is named in its own script, not through ui_text, so a reader can find it
    // whatever language the page is in.
    body += "      <a href=\"/admin/login?lang=fa\">فارسی</a>\n";
    body += "      <a href=\"/admin/login?lang=en\">English</a>\n";
    body += "    </div>\n";
    body += "  </div>\n";
    body += "</section>\n";
    return render_document(branding, language, ui_text(language, "admin_panel"), body, PageKind::Admin);
}

}  // namespace castellavor
