#include "views/notice_pages.hpp"

#include "views/document.hpp"
#include "views/fragments.hpp"
#include "views/html.hpp"
#include "views/texts.hpp"

namespace castellavor {

std::string render_error_page(const PageBranding& branding, UiLanguage language, std::string_view message) {
    const std::string_view title = ui_text(language, "error");
    const std::string_view paragraph = language == UiLanguage::Persian
                                           ? "در این مرحله پاسخ مورد انتظار تولید نشد."
                                           : "The requested response could not be produced at this step.";
    const std::string body = "<section class=\"card narrow fade-up\">\n" + render_section_header(title, paragraph, "") +
                             "\n<p>" + escape_html(message) + "</p>\n</section>";
    return render_document(branding, language, title, body, PageKind::Public);
}

}  // namespace castellavor
