#pragma once

#include "model/page_branding.hpp"
#include "model/ui_language.hpp"
#include "views/theme.hpp"

#include <string>
#include <string_view>

namespace castellavor {

// The whole HTML document around a page's body markup: head, favicon, fonts, the inline style
// sheet, and the body with its theme and page-kind classes. The title is plain text and is
// escaped here; the body is finished markup and goes in unchanged.
std::string render_document(const PageBranding& branding, UiLanguage language, std::string_view title,
                            std::string_view body_markup, PageKind kind);

// The document up to where the body markup goes; render_document is this, the markup, then
// kDocumentTail. For pages kept in parts.
std::string render_document_head(const PageBranding& branding, UiLanguage language, std::string_view title,
                                 PageKind kind);

inline constexpr std::string_view kDocumentTail = "</main>\n</body>\n</html>\n";

}  // namespace castellavor
